// One writer alone, two ways, for bench/load:
//
//   writer http SECONDS NAME SRC            new lines through the server on
//                                           127.0.0.1:8080, one connection each
//   writer bare SECONDS NAME SRC FILE BEGIN [cold|warm]
//                                           the same statements on the file
//                                           directly, a connection each
//
// Each prints the number of lines stored per second. The bare loop runs what
// the server runs for a new line after a previous one: open, BEGIN, the
// subgraph lookup, the previous line, the new line, its edge, COMMIT, close.
// Like the server it keeps one idle connection open on the file meanwhile,
// so that neither pays for tearing down and rebuilding the WAL each time;
// "cold" leaves that out, as a server that closes every connection would;
// "warm" instead runs every line on one connection that stays open, with
// its statements prepared once and reset after each use: the fastest the
// server's database work could be.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "writer: %s\n", what.c_str());
    std::exit(1);
}

bool postLine(const std::string& name, long src, long n) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8080);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect failed");
    const std::string body = "src=" + std::to_string(src) + "&txt=alone+" + std::to_string(n) + "&color=%233a7bd5";
    const std::string request = "POST /torvaline/g/" + name +
                                "/write-submit HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) die("send failed");
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(got));
    close(fd);
    return answer.compare(0, 12, "HTTP/1.1 302") == 0;
}

void check(sqlite3* db, int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) die(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Set for "warm": statements by text, prepared once on the one connection.
std::map<std::string, sqlite3_stmt*>* kept = nullptr;

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    if (kept) {
        if (auto it = kept->find(sql); it != kept->end()) return it->second;
    }
    sqlite3_stmt* stmt = nullptr;
    check(db, sqlite3_prepare_v3(db, sql, -1, kept ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr), sql);
    if (kept) kept->emplace(sql, stmt);
    return stmt;
}

void done(sqlite3_stmt* stmt) {
    if (kept) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    } else {
        sqlite3_finalize(stmt);
    }
}

void run(sqlite3* db, const char* sql, const std::string& text, long a, long b, long c, int kind) {
    sqlite3_stmt* stmt = prepare(db, sql);
    // kind 0: no parameter; 1: one text; 2: two integers; 3: integer, text,
    // text; 4: three integers.
    switch (kind) {
        case 1: sqlite3_bind_text(stmt, 1, text.c_str(), -1, SQLITE_TRANSIENT); break;
        case 2: sqlite3_bind_int64(stmt, 1, a); sqlite3_bind_int64(stmt, 2, b); break;
        case 3:
            sqlite3_bind_int64(stmt, 1, a);
            sqlite3_bind_text(stmt, 2, text.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 3, "3a7bd5", -1, SQLITE_STATIC);
            break;
        case 4: sqlite3_bind_int64(stmt, 1, a); sqlite3_bind_int64(stmt, 2, b); sqlite3_bind_int64(stmt, 3, c); break;
        default: break;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    check(db, rc, sql);
    done(stmt);
}

// On `open` when given, else on a connection of its own.
void bareLine(sqlite3* open, const char* file, const std::string& begin, const std::string& name, long src, long n) {
    sqlite3* db = open;
    if (!db && sqlite3_open_v2(file, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) die("open");
    run(db, begin.c_str(), "", 0, 0, 0, 0);
    sqlite3_stmt* lookup = prepare(db, "SELECT iden FROM domains WHERE name=?");
    sqlite3_bind_text(lookup, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(lookup) != SQLITE_ROW) die("no subgraph " + name);
    const long domain = static_cast<long>(sqlite3_column_int64(lookup, 0));
    while (sqlite3_step(lookup) == SQLITE_ROW) {
    }
    done(lookup);
    run(db, "SELECT lines.iden, color, txt FROM lines WHERE domain_iden=? AND lines.iden=?", "", domain, src, 0, 2);
    run(db, "INSERT INTO lines (domain_iden, txt, color) VALUES(?, ?, ?)", "alone " + std::to_string(n), domain, 0, 0,
        3);
    const long line = static_cast<long>(sqlite3_last_insert_rowid(db));
    run(db, "INSERT INTO arrows (domain_iden, src, dst) VALUES(?, ?, ?)", "", domain, src, line, 4);
    run(db, "COMMIT TRANSACTION", "", 0, 0, 0, 0);
    if (!open) sqlite3_close_v2(db);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) die("usage: writer http|bare SECONDS NAME SRC [FILE BEGIN]");
    const std::string mode = argv[1];
    const auto seconds = std::chrono::duration<double>(std::atof(argv[2]));
    const std::string name = argv[3];
    const long src = std::atol(argv[4]);
    if (mode == "bare" && argc < 7) die("bare needs FILE and BEGIN");
    const std::string variant = argc > 7 ? argv[7] : "";
    std::map<std::string, sqlite3_stmt*> statements;
    if (variant == "warm") kept = &statements;
    sqlite3* idle = nullptr;
    if (mode == "bare" && variant != "cold") {
        if (sqlite3_open_v2(argv[5], &idle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("open");
        run(idle, "SELECT COUNT(*) FROM domains", "", 0, 0, 0, 0);
    }
    const auto start = Clock::now();
    long stored = 0, refused = 0;
    while (Clock::now() - start < seconds) {
        if (mode == "http") {
            if (postLine(name, src, stored + refused))
                ++stored;
            else
                ++refused;
        } else {
            bareLine(kept ? idle : nullptr, argv[5], argv[6], name, src, stored);
            ++stored;
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& entry : statements) sqlite3_finalize(entry.second);
    sqlite3_close_v2(idle);
    std::printf("%.1f %ld\n", stored / elapsed, refused);
    return 0;
}
