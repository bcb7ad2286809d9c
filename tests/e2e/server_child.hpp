#pragma once
// The whole server in a child process on the real routes, over a database
// file made from db/schema.sql that holds the subgraph "stop" with one
// line; and what a test reads back from that file once the child has gone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "handlers/handlers.hpp"
#include "model/temp_database.hpp"
#include "server/routing/router.hpp"
#include "server/transport/server_process.hpp"

namespace torvaline::testing {

// Every value of the first column, as text, read on a connection of its own.
inline std::set<std::string> column(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::set<std::string> out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            db, sql.c_str(),
            [](void* values, int, char** row, char**) {
                static_cast<std::set<std::string>*>(values)->insert(row[0] ? row[0] : "NULL");
                return 0;
            },
            &out, nullptr);
    }
    sqlite3_close(db);
    return out;
}

class ServerChild : public ::testing::Test {
protected:
    void SetUp() override {
        db.exec("INSERT INTO domains (iden, name) VALUES (1, 'stop');"
                "INSERT INTO lines (iden, domain_iden, txt, color) VALUES (1, 1, 'first', '3a7bd5');");
    }

    // The server in a child process. Nothing here has the file open while it
    // forks, so the child shares no SQLite connection with this process.
    // Each blocking work item tells awaitBlockingWork when it starts.
    void start(ChildOptions options = {}) {
        namespace fs = std::filesystem;
        using namespace std::chrono_literals;
        started_.reset();
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        // The child never waits for this process to read.
        ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
        started_.emplace(ends[0]);
        server = std::make_unique<ServerProcess>(
            port,
            [path = db.path(), told = ends[1]] {
                // Lives as long as the child, which ends by a signal.
                auto* router =
                    new Router(makeRouteHandlers(path, (fs::path(TORVALINE_SOURCE_DIR) / "static").string() + "/"));
                return Dispatcher([router, told](Request r) {
                    Dispatch dispatch = router->route(std::move(r));
                    if (auto* work = std::get_if<BlockingWork>(&dispatch))
                        dispatch = BlockingWork([work = std::move(*work), told] {
                            [[maybe_unused]] auto n = ::write(told, "w", 1);
                            return work();
                        });
                    return dispatch;
                });
            },
            options);
        ::close(ends[1]);
        ASSERT_TRUE(connectsWithin(port, 5s));
    }

    // Waits until a blocking work item has started in the child: from
    // then on the stop waits for it.
    bool awaitBlockingWork(std::chrono::milliseconds timeout) {
        pollfd p{started_->get(), POLLIN, 0};
        char byte;
        return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::read(started_->get(), &byte, 1) == 1;
    }

    static std::string form(const std::string& text) { return "src=1&txt=" + text + "&color=%233a7bd5"; }

    static std::string newLine(const std::string& text) {
        return "POST /torvaline/g/stop/write-submit HTTP/1.1\r\nHost: t\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(form(text).size()) + "\r\n\r\n" + form(text);
    }

    // The id of the line a 302 acknowledged; nothing for any other answer.
    static std::optional<std::string> acknowledged(const Answer& a) {
        static const std::regex lineId("line=([0-9]+)$");
        std::smatch m;
        const std::string location(a.header("location").value_or(""));
        if (a.status != 302 || !std::regex_search(location, m, lineId)) return std::nullopt;
        return m[1];
    }

    // The file alone, as a backup copies it while the server is stopped.
    std::string copyOfTheFileAlone() {
        namespace fs = std::filesystem;
        const fs::path copy = db.dir() / "copy";
        fs::create_directories(copy);
        fs::copy_file(db.path(), copy / "torvaline.db", fs::copy_options::overwrite_existing);
        return (copy / "torvaline.db").string();
    }

    std::uintmax_t walBytes() const {
        std::error_code missing;
        const auto size = std::filesystem::file_size(db.path() + "-wal", missing);
        return missing ? 0 : size;
    }

    // The acknowledged ids that `stored` lacks.
    static std::vector<std::string> notIn(const std::set<std::string>& acked, const std::set<std::string>& stored) {
        std::vector<std::string> missing;
        for (const auto& id : acked)
            if (!stored.count(id)) missing.push_back(id);
        return missing;
    }

    TempDatabase db;
    const std::uint16_t port = freePort();
    std::unique_ptr<ServerProcess> server;

private:
    struct Descriptor {
        explicit Descriptor(int fd) : fd_(fd) {}
        ~Descriptor() { ::close(fd_); }
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        int get() const { return fd_; }

    private:
        int fd_;
    };
    std::optional<Descriptor> started_;
};

}  // namespace torvaline::testing
