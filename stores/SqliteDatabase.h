#ifndef VMQRV_STORES_SQLITEDATABASE_H
#define VMQRV_STORES_SQLITEDATABASE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace Velmora::Net::VmQuorvane::Stores {

// One SQLite connection. Failures throw std::runtime_error naming the file and SQLite's reason.
class SqliteDatabase {
public:
    // A prepared statement, kept for the life of the connection and reset after each use.
    class Statement {
    public:
        Statement(SqliteDatabase& database, const char* sql);
        ~Statement();
        Statement(const Statement&) = delete;
        Statement& operator=(const Statement&) = delete;

        // Resets the statement for a new use: call before binding.
        Statement& fresh();
        // Texts and blobs are bound without a copy: their bytes must stay until the statement
        // has run (or its rows are read) and is fresh again.
        Statement& bind(int index, std::int64_t value);
        Statement& bind(int index, std::string_view text);
        Statement& blob(int index, std::string_view bytes);
        // Steps once: true while a row is there.
        bool step();
        // Runs a statement that yields no row.
        void run();
        std::int64_t integer(int column) const;
        std::string text(int column) const;

    private:
        SqliteDatabase& database_;
        sqlite3_stmt* statement_ = nullptr;
    };

    explicit SqliteDatabase(const std::string& path);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    void execute(const char* sql);
    // The rows inserted, changed or deleted on the connection since it was opened.
    std::int64_t changes() const;
    // The row ID of the latest insert on the connection.
    std::int64_t lastRowId() const;
    // Called after each commit with the frames the WAL journal holds; takes the place of
    // SQLite's own checkpoints at commit, which then no longer run.
    void onCommit(std::function<void(int frames)> hook);
    // A passive checkpoint: copies what no reader needs from the journal into the file without
    // holding up the writer. True when every frame of the journal is in the file (the next
    // write transaction then starts the journal over); false when it could not copy them all.
    bool checkpoint();
    [[noreturn]] void raise(int status) const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    sqlite3* handle_ = nullptr;
    std::function<void(int)> commitHook_;
};

} // namespace Velmora::Net::VmQuorvane::Stores

#endif
