#ifndef VMQRV_STORES_POSTGRESCONNECTION_H
#define VMQRV_STORES_POSTGRESCONNECTION_H

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct pg_conn;
struct pg_result;

namespace Velmora::Net::VmQuorvane::Stores {

// A failure of the database, its text naming the store (host and database, never a password)
// and the server's reason. sqlState is the five-character SQLSTATE, empty when the connection
// itself failed.
class PostgresError : public std::runtime_error {
public:
    PostgresError(const std::string& text, std::string sqlState)
        : std::runtime_error(text), sqlState_(std::move(sqlState)) {}

    const std::string& sqlState() const { return sqlState_; }
    // A conflict between concurrent transactions that running the transaction again resolves.
    bool retryable() const { return sqlState_ == "40001" || sqlState_ == "40P01"; }

private:
    std::string sqlState_;
};

// The parameters of one statement: integers and texts as text, byte strings as binary (bytea).
class PostgresParams {
public:
    PostgresParams& integer(std::int64_t value);
    PostgresParams& text(std::string value);
    // Refers to the bytes, which must outlive the statement's run.
    PostgresParams& bytes(std::string_view value);

private:
    friend class PostgresConnection;
    std::vector<std::string> owned_;
    std::vector<std::string_view> values_;
    std::vector<int> formats_;
};

// The rows of one statement, in binary form: columns are bigint or bytea.
class PostgresRows {
public:
    explicit PostgresRows(pg_result* result);
    ~PostgresRows();
    PostgresRows(PostgresRows&& other) noexcept;
    PostgresRows& operator=(PostgresRows&&) = delete;
    PostgresRows(const PostgresRows&) = delete;
    PostgresRows& operator=(const PostgresRows&) = delete;

    int size() const;
    bool empty() const { return size() == 0; }
    std::int64_t integer(int row, int column) const;
    std::string bytes(int row, int column) const;

private:
    pg_result* result_;
};

// One statement of a batch: its name and text as for PostgresConnection::run, and its parameters.
struct PostgresStatement {
    const char* name;
    const char* sql;
    PostgresParams params;
};

// What a batch did: the rows of each statement up to the one that failed, and that failure
// (nothing of the batch is then applied).
struct PostgresBatch {
    std::vector<PostgresRows> rows;
    std::optional<PostgresError> failure;
};

// One libpq connection. Statements are prepared on first use and kept for the connection's
// life; a connection that broke opens again at the next use.
class PostgresConnection {
public:
    // Opens the connection and runs the setup statement (none when empty) on it; throws
    // PostgresError when it cannot. The name describes the store in failure texts.
    PostgresConnection(const std::string& conninfo, const std::string& name,
                       const std::string& setup);
    ~PostgresConnection();
    PostgresConnection(const PostgresConnection&) = delete;
    PostgresConnection& operator=(const PostgresConnection&) = delete;

    // Opens the connection again when it broke, or when the server ended it while it was idle
    // (what the server sent meanwhile is read first); throws PostgresError when it cannot.
    void ensureOpen();
    // The connection was lost (the server ended it, or went away).
    bool broken() const;
    // Runs a statement without parameters (several separated by semicolons).
    void execute(const char* sql);
    // Runs the statement known by this name (its text given once per name).
    PostgresRows run(const char* name, const char* sql, const PostgresParams& params = {});
    // Runs the statements in order as one transaction, sent together and answered together (one
    // round trip). A statement that fails rolls the batch back and the rest are not run; a
    // failure of the connection itself throws PostgresError (whether the batch committed is
    // then not known), and the connection opens again at the next use.
    PostgresBatch runBatch(const std::vector<PostgresStatement>& statements);

private:
    [[noreturn]] void raise(pg_result* result);
    PostgresError failureOf(pg_result* result) const;
    void connect();
    // Sends what libpq holds, reading meanwhile so that the server never waits on a full socket.
    void flushBatch();

    const std::string conninfo_;
    const std::string name_;
    const std::string setup_;
    pg_conn* connection_ = nullptr;
    std::unordered_set<std::string> prepared_;
};

// Checks a connection string and describes its store for texts and logs: "postgresql store
// host=H dbname=D". Throws std::invalid_argument for a string libpq cannot read, or one that holds
// a password unless passwordAllowed: a password belongs in the password file, the environment or
// a configuration file, never on a command line.
std::string describePostgresStore(const std::string& conninfo, bool passwordAllowed);

} // namespace Velmora::Net::VmQuorvane::Stores

#endif
