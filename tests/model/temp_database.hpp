#pragma once
// A database file in a fresh temporary directory, made from db/schema.sql
// (or left without tables), removed with its directory afterwards.

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>

#include "model/database.hpp"

namespace torvaline::testing {

class TempDatabase {
public:
    enum class Schema { Shipped, None };

    explicit TempDatabase(Schema schema = Schema::Shipped) {
        std::string pattern = (std::filesystem::temp_directory_path() / "torvaline-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        path_ = (dir_ / "torvaline.db").string();
        if (schema == Schema::Shipped) exec(shippedSchema());
    }
    ~TempDatabase() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TempDatabase(const TempDatabase&) = delete;
    TempDatabase& operator=(const TempDatabase&) = delete;

    const std::string& path() const { return path_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Runs SQL text on a connection of its own.
    void exec(const std::string& sql) const {
        sqlite3* db = nullptr;
        sqlite3_open(path_.c_str(), &db);
        char* error = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        const std::string message = error ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        if (rc != SQLITE_OK) throw std::runtime_error("test SQL failed: " + message);
    }

    static std::string shippedSchema() {
        std::ifstream in(std::string(TORVALINE_SOURCE_DIR) + "/db/schema.sql");
        if (!in) throw std::runtime_error("cannot read db/schema.sql");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path dir_;
    std::string path_;
};

// A raw connection that holds a lock for as long as it lives.
class LockHolder {
public:
    // "BEGIN IMMEDIATE" takes the write lock; "BEGIN; SELECT ..." a read lock.
    LockHolder(const std::string& path, const std::string& sql) {
        sqlite3_open(path.c_str(), &db_);
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error("could not take the lock");
    }
    ~LockHolder() { sqlite3_close(db_); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

private:
    sqlite3* db_ = nullptr;
};

// A LockHolder that lets go after `hold` (on a thread of its own) or when it
// is destroyed, whichever comes first; the lock is taken before the
// constructor returns.
class TimedLock {
public:
    TimedLock(const std::string& path, const std::string& sql, std::chrono::milliseconds hold)
        : holder_(std::make_unique<LockHolder>(path, sql)),
          releaser_([this, hold] {
              std::unique_lock lock(mutex_);
              done_.wait_for(lock, hold, [this] { return ending_; });
              holder_.reset();
          }) {}
    ~TimedLock() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        done_.notify_one();
        releaser_.join();
    }
    TimedLock(const TimedLock&) = delete;
    TimedLock& operator=(const TimedLock&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool ending_ = false;
    std::unique_ptr<LockHolder> holder_;
    std::thread releaser_;
};

// Sets how long requests wait for locks, for as long as it lives.
class BusyTimeout {
public:
    explicit BusyTimeout(std::chrono::milliseconds timeout) : saved_(busyTimeout()) { setBusyTimeout(timeout); }
    ~BusyTimeout() { setBusyTimeout(saved_); }
    BusyTimeout(const BusyTimeout&) = delete;
    BusyTimeout& operator=(const BusyTimeout&) = delete;

private:
    std::chrono::milliseconds saved_;
};

}  // namespace torvaline::testing
