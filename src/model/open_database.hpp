#pragma once
// An open connection as the pool of database.cpp keeps it, and the way the
// checkpoint thread (checkpoint.cpp) borrows one. Internal to the model.

#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace torvaline::detail {

// An open connection, the identity of the file it opened, and the statements
// it keeps prepared between requests.
struct OpenDatabase {
    sqlite3* db = nullptr;
    dev_t device = 0;
    ino_t inode = 0;
    std::map<std::string, sqlite3_stmt*, std::less<>> statements;
    // The frames in the write-ahead log after this connection's last
    // commit, as SQLite's WAL hook reports them; 0 once acted upon.
    int logFrames = 0;

    OpenDatabase() = default;
    OpenDatabase(const OpenDatabase&) = delete;
    OpenDatabase& operator=(const OpenDatabase&) = delete;
    ~OpenDatabase() {
        for (auto& entry : statements) sqlite3_finalize(entry.second);
        sqlite3_close_v2(db);
    }

    bool opened(const struct stat& file) const { return file.st_dev == device && file.st_ino == inode; }

    // Ended cleanly: no transaction open, and no statement but the kept ones,
    // none of them running.
    bool clean() const {
        if (!sqlite3_get_autocommit(db)) return false;
        std::size_t count = 0;
        for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
            if (sqlite3_stmt_busy(s)) return false;
            ++count;
        }
        return count == statements.size();
    }
};

// The pool of idle connections (database.cpp), as the checkpoint thread
// uses it. makeConnectionPool makes the pool now if it is not made yet: a
// singleton that makes it first is destroyed before it.
void makeConnectionPool();
// For a checkpoint: an idle connection on the file now at `path`, or a new
// one that has read the file once; none when the file is missing. Throws
// when the file cannot be opened or read.
std::unique_ptr<OpenDatabase> takeExistingConnection(const std::string& path);
// Keeps a connection that ended cleanly while the path has room for it;
// closes it otherwise.
void giveBackConnection(const std::string& path, std::unique_ptr<OpenDatabase> open);

}  // namespace torvaline::detail
