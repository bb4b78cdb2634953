/*
 * Wraps one SQLite connection and its prepared statements, and turns failures to open, prepare,
 * step or checkpoint into exceptions. A statement goes through fresh, its binds, then run, or step
 * with the column readers, and fresh again. Statements work on their database's handle and must be
 * destroyed before it. The connection is opened without SQLite's mutex, so two threads must not
 * use it or its statements at once.
 */
#include "stores/SqliteDatabase.h"

#include <stdexcept>
#include <utility>

#include <sqlite3.h>

#include "stores/SqliteJournalVfs.h"

namespace Velmora::Net::VmQuorvane::Stores {

// SQLite refuses a symbolic link in the file's place (the store made the file, mode 0600, and
// SQLite gives its journal files the same mode).
SqliteDatabase::SqliteDatabase(const std::string& path) : path_(path) {
    const int status = sqlite3_open_v2(path.c_str(), &handle_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                       journalGatheringVfs());
    if (status != SQLITE_OK) {
        // SQLite can hand back a handle even when the open fails, and the message belongs to it:
        // it is copied before the close. The destructor does not run after a constructor that
        // throws, so the handle is closed here.
        const std::string reason =
            handle_ != nullptr ? sqlite3_errmsg(handle_) : sqlite3_errstr(status);
        sqlite3_close(handle_);
        throw std::runtime_error("sqlite store " + path + ": " + reason);
    }
    sqlite3_extended_result_codes(handle_, 1);
}

SqliteDatabase::~SqliteDatabase() {
    sqlite3_close(handle_);
}

void SqliteDatabase::execute(const char* sql) {
    char* message = nullptr;
    // Runs the statements of the text in turn up to the first failure; those before it stay
    // applied unless the caller opened a transaction, as SqliteStore::openSchema does.
    if (sqlite3_exec(handle_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string reason = message != nullptr ? message : sqlite3_errmsg(handle_);
        sqlite3_free(message);
        throw std::runtime_error("sqlite store " + path_ + ": " + reason);
    }
}

// A running total: SqliteStore::transaction compares the readings before and after a write to tell
// whether one that refused had changed rows.
std::int64_t SqliteDatabase::changes() const {
    return sqlite3_total_changes64(handle_);
}

std::int64_t SqliteDatabase::lastRowId() const {
    return sqlite3_last_insert_rowid(handle_);
}

void SqliteDatabase::onCommit(std::function<void(int frames)> hook) {
    commitHook_ = std::move(hook);
    // SQLite keeps the raw pointer to this object and calls the hook on the committing thread. An
    // error returned from it would make COMMIT report a failure although the commit stands.
    sqlite3_wal_hook(
        handle_,
        [](void* self, sqlite3* /*handle*/, const char* /*database*/, int frames) {
            static_cast<SqliteDatabase*>(self)->commitHook_(frames);
            return SQLITE_OK;
        },
        this);
}

bool SqliteDatabase::checkpoint() {
    int frames = 0;
    int copied = 0;
    const int status =
        sqlite3_wal_checkpoint_v2(handle_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    if (status == SQLITE_BUSY) {
        return false;
    }
    if (status != SQLITE_OK) {
        raise(status);
    }
    // With 4000 frames in the journal and 3990 of them copied this is false.
    return copied == frames;
}

void SqliteDatabase::raise(int status) const {
    throw std::runtime_error(
        "sqlite store " + path_ + ": " +
        (handle_ != nullptr ? sqlite3_errmsg(handle_) : sqlite3_errstr(status)));
}

SqliteDatabase::Statement::Statement(SqliteDatabase& database, const char* sql)
    : database_(database) {
    const int status = sqlite3_prepare_v3(database.handle_, sql, -1, SQLITE_PREPARE_PERSISTENT,
                                          &statement_, nullptr);
    if (status != SQLITE_OK) {
        database.raise(status);
    }
}

SqliteDatabase::Statement::~Statement() {
    sqlite3_finalize(statement_);
}

SqliteDatabase::Statement& SqliteDatabase::Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
}

SqliteDatabase::Statement& SqliteDatabase::Statement::bind(int index, std::string_view text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    return *this;
}

SqliteDatabase::Statement& SqliteDatabase::Statement::blob(int index, std::string_view bytes) {
    sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_STATIC);
    return *this;
}

bool SqliteDatabase::Statement::step() {
    const int status = sqlite3_step(statement_);
    if (status == SQLITE_ROW) {
        return true;
    }
    if (status == SQLITE_DONE) {
        return false;
    }
    // The reset ends the failed statement, so that it holds no lock; the step's error message is
    // still there for raise.
    sqlite3_reset(statement_);
    database_.raise(status);
}

void SqliteDatabase::Statement::run() {
    step();
    sqlite3_reset(statement_);
}

std::int64_t SqliteDatabase::Statement::integer(int column) const {
    return sqlite3_column_int64(statement_, column);
}

std::string SqliteDatabase::Statement::text(int column) const {
    // Read as a blob, a text or blob column comes back byte for byte, zeros included; SQL NULL
    // gives a null pointer and so an empty string.
    const void* bytes = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return bytes != nullptr
               ? std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size))
               : std::string();
}

SqliteDatabase::Statement& SqliteDatabase::Statement::fresh() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    return *this;
}

} // namespace Velmora::Net::VmQuorvane::Stores
