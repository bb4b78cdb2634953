/*
 * Runs prepared statements on one libpq connection, singly through run() or as a pipelined batch
 * through runBatch(), and replaces the connection when it has ended. Parameters are gathered in
 * PostgresParams and turned into libpq's arrays just before sending; results come back in binary
 * form and are read through PostgresRows, which owns them. prepared_ holds the statement names
 * known to the current server session, so it is cleared whenever the connection goes. Failures
 * become a PostgresError with a one-line reason and the SQLSTATE, which is empty when the server
 * gave none.
 */
#include "stores/PostgresConnection.h"

#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <poll.h>

#include <libpq-fe.h>

#include "stores/ConninfoMask.h"

namespace Velmora::Net::VmQuorvane::Stores {

namespace {

// libpq's texts end with a line end and may run over several lines: one line for a log.
std::string oneLine(const char* text) {
    // A null text counts as empty. "a\nb\n" becomes "a; b": the line end at the back is dropped
    // first, so that it leaves no trailing separator.
    std::string line = text != nullptr ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
        line.pop_back();
    }
    for (std::size_t at; (at = line.find('\n')) != std::string::npos;) {
        line.replace(at, 1, "; ");
    }
    return line;
}

} // namespace

PostgresParams& PostgresParams::integer(std::int64_t value) {
    return text(std::to_string(value));
}

// owned_, values_ and formats_ grow together, one element per parameter, so that one index serves
// all three. A view of the text taken here could dangle once owned_ grows and moves its strings.
PostgresParams& PostgresParams::text(std::string value) {
    owned_.push_back(std::move(value));
    values_.emplace_back(); // pointed at the owned texts when the statement runs
    formats_.push_back(0);
    return *this;
}

// Keeps a view, not a copy: the caller's bytes must stay in place until the statement has been
// sent. The empty owned_ element keeps the three vectors aligned.
PostgresParams& PostgresParams::bytes(std::string_view value) {
    values_.push_back(value);
    formats_.push_back(1);
    owned_.emplace_back();
    return *this;
}

PostgresRows::PostgresRows(pg_result* result) : result_(result) {}

PostgresRows::~PostgresRows() {
    PQclear(result_);
}

PostgresRows::PostgresRows(PostgresRows&& other) noexcept : result_(other.result_) {
    // The source must let go of the result, or both destructors would clear it; PQclear accepts
    // the null left behind.
    other.result_ = nullptr;
}

int PostgresRows::size() const {
    return PQntuples(result_);
}

// Reads a binary int4 or int8 column; the branch below assumes 8 bytes for whatever is not 4 long.
// SQL null reads as 0, so a caller cannot tell the two apart.
std::int64_t PostgresRows::integer(int row, int column) const {
    if (PQgetisnull(result_, row, column) != 0) {
        return 0;
    }
    const char* value = PQgetvalue(result_, row, column);
    if (PQgetlength(result_, row, column) == 4) {
        std::uint32_t word = 0;
        std::memcpy(&word, value, sizeof word);
        // The value arrives in network byte order. The step through int32_t keeps the sign when
        // widened: FF FF FF FF gives -1, not 4294967295.
        return static_cast<std::int32_t>(be32toh(word));
    }
    std::uint64_t word = 0;
    std::memcpy(&word, value, sizeof word);
    return static_cast<std::int64_t>(be64toh(word));
}

// The explicit length keeps zero bytes inside the value. SQL null gives an empty string.
std::string PostgresRows::bytes(int row, int column) const {
    return std::string(PQgetvalue(result_, row, column),
                       static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

PostgresConnection::PostgresConnection(const std::string& conninfo, const std::string& name,
                                       const std::string& setup)
    : conninfo_(conninfo), name_(name), setup_(setup) {
    connect();
}

PostgresConnection::~PostgresConnection() {
    PQfinish(connection_);
}

// A connection string without its own connect_timeout gets 5 s: a store that cannot be reached
// fails the request instead of holding it for the system's TCP timeout.
void PostgresConnection::connect() {
    // Also the way to reconnect: the old session is closed first (PQfinish accepts null), and its
    // prepared statements end with it, so their names must be forgotten too.
    PQfinish(connection_);
    prepared_.clear();
    const char* const keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* const values[] = {"5", conninfo_.c_str(), nullptr};
    // The final 1 lets dbname hold a whole connection string. libpq takes the last value of a
    // repeated keyword, so a connect_timeout within conninfo_ overrides the "5" listed before it.
    connection_ = PQconnectdbParams(keywords, values, 1);
    if (connection_ == nullptr) {
        throw PostgresError(name_ + ": cannot connect: out of memory", "");
    }
    if (PQstatus(connection_) != CONNECTION_OK) {
        const std::string reason = oneLine(PQerrorMessage(connection_));
        PQfinish(connection_);
        connection_ = nullptr;
        throw PostgresError(name_ + ": cannot connect: " + reason, "");
    }
    // Session settings do not survive a reconnect, so the setup runs on each new connection.
    if (!setup_.empty()) {
        execute(setup_.c_str());
    }
}

// An idle connection has nothing to read unless the server ended it (a restart of the database
// sends a termination notice and closes): such a connection is replaced before it is used.
void PostgresConnection::ensureOpen() {
    // PQstatus() reports what libpq noticed at its last I/O and does not ask the server, hence the
    // poll with timeout 0. A reconnect loses the session's state, so call this between
    // transactions, not within one.
    if (!broken()) {
        pollfd idle{PQsocket(connection_), POLLIN, 0};
        if (poll(&idle, 1, 0) == 0) {
            return;
        }
    }
    connect();
}

bool PostgresConnection::broken() const {
    return connection_ == nullptr || PQstatus(connection_) != CONNECTION_OK;
}

PostgresError PostgresConnection::failureOf(pg_result* result) const {
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string reason = oneLine(result != nullptr ? PQresultErrorMessage(result) : nullptr);
    // A null result means libpq could not send the statement or ran out of memory; the reason is
    // then in the connection, and there is no SQLSTATE.
    if (reason.empty()) {
        reason = oneLine(PQerrorMessage(connection_));
    }
    return PostgresError(name_ + ": " + reason, state != nullptr ? state : "");
}

// Takes over the result and does not return. The failure is built first because its texts are read
// from the result's memory.
void PostgresConnection::raise(pg_result* result) {
    PostgresError failure = failureOf(result);
    PQclear(result);
    throw failure;
}

void PostgresConnection::execute(const char* sql) {
    pg_result* result = PQexec(connection_, sql);
    const ExecStatusType status = PQresultStatus(result);
    // A null result has the status PGRES_FATAL_ERROR, so it is raised here as well.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        raise(result);
    }
    PQclear(result);
}

// Prepares the statement at its first use in a session and afterwards looks at the name alone: one
// name must stand for one SQL text, in runBatch() too, which shares prepared_.
PostgresRows PostgresConnection::run(const char* name, const char* sql,
                                     const PostgresParams& params) {
    const int count = static_cast<int>(params.values_.size());
    if (prepared_.count(name) == 0) {
        pg_result* result = PQprepare(connection_, name, sql, count, nullptr);
        if (PQresultStatus(result) != PGRES_COMMAND_OK) {
            raise(result);
        }
        PQclear(result);
        // Noted after the success, so that a statement that failed to prepare is prepared again
        // next time.
        prepared_.insert(name);
    }
    std::vector<const char*> values(params.values_.size());
    std::vector<int> lengths(params.values_.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string_view value =
            params.formats_[i] == 0 ? std::string_view(params.owned_[i]) : params.values_[i];
        // libpq ignores the length of a text parameter and reads to its terminating zero, which
        // std::string supplies; the length matters for the binary ones.
        values[i] = value.data();
        lengths[i] = static_cast<int>(value.size());
    }
    pg_result* result = PQexecPrepared(connection_, name, count, values.data(), lengths.data(),
                                       params.formats_.data(), 1);
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        raise(result);
    }
    return PostgresRows(result);
}

// Sends what libpq still buffers. While the socket takes no more, input is read as well: the
// server may itself be stuck writing results nobody reads, and then both sides would wait for
// ever.
void PostgresConnection::flushBatch() {
    for (;;) {
        const int left = PQflush(connection_);
        if (left == 0) {
            return;
        }
        if (left < 0) {
            raise(nullptr);
        }
        pollfd socket{PQsocket(connection_), POLLIN | POLLOUT, 0};
        if (poll(&socket, 1, -1) < 0) {
            raise(nullptr);
        }
        if ((socket.revents & POLLIN) != 0 && PQconsumeInput(connection_) == 0) {
            raise(nullptr);
        }
    }
}

// In pipeline mode the statements up to the sync are one implicit transaction: the first that
// fails aborts it, the rest answer "aborted", and the sync ends it with a rollback.
PostgresBatch PostgresConnection::runBatch(const std::vector<PostgresStatement>& statements) {
    // A statement the server rejects is reported in batch.failure, and the connection stays
    // usable. Trouble with the connection or the protocol throws; once the sync has been sent,
    // such a throw does not tell whether the server committed.
    PostgresBatch batch;
    try {
        if (PQenterPipelineMode(connection_) != 1 || PQsetnonblocking(connection_, 1) != 0) {
            raise(nullptr);
        }
        std::vector<bool> preparing(statements.size());
        std::unordered_set<std::string> sent;
        for (std::size_t at = 0; at < statements.size(); ++at) {
            const PostgresStatement& statement = statements[at];
            const PostgresParams& params = statement.params;
            const int count = static_cast<int>(params.values_.size());
            // sent covers names repeated within this batch, whose prepare has no result yet. For
            // A, B, A on a new session the results are: prepare A, A, prepare B, B, A, sync;
            // preparing marks where the extra ones are due.
            if (prepared_.count(statement.name) == 0 && sent.insert(statement.name).second) {
                if (PQsendPrepare(connection_, statement.name, statement.sql, count, nullptr) !=
                    1) {
                    raise(nullptr);
                }
                preparing[at] = true;
            }
            std::vector<const char*> values(params.values_.size());
            std::vector<int> lengths(params.values_.size());
            for (std::size_t i = 0; i < values.size(); ++i) {
                const std::string_view value = params.formats_[i] == 0
                                                   ? std::string_view(params.owned_[i])
                                                   : params.values_[i];
                values[i] = value.data();
                lengths[i] = static_cast<int>(value.size());
            }
            // libpq copies the parameters into its output buffer, so values and lengths may end
            // with this round of the loop.
            if (PQsendQueryPrepared(connection_, statement.name, count, values.data(),
                                    lengths.data(), params.formats_.data(), 1) != 1) {
                raise(nullptr);
            }
        }
        if (PQpipelineSync(connection_) != 1) {
            raise(nullptr);
        }
        flushBatch();
        // One result per statement (and per prepare), each followed by a null.
        const auto next = [&]() -> pg_result* {
            pg_result* result = PQgetResult(connection_);
            if (result == nullptr || PQstatus(connection_) != CONNECTION_OK) {
                raise(result);
            }
            // The null must be consumed here, or the following call would take it for the next
            // statement's result. A second result in its place means the count no longer matches.
            pg_result* end = PQgetResult(connection_);
            if (end != nullptr) {
                PQclear(end);
                PQclear(result);
                raise(nullptr);
            }
            return result;
        };
        const auto failed = [&](pg_result* result) {
            const ExecStatusType status = PQresultStatus(result);
            // Keeps the statement that caused the abort and not the "aborted" answers that follow
            // it.
            if (!batch.failure && status != PGRES_PIPELINE_ABORTED) {
                batch.failure = failureOf(result);
            }
            PQclear(result);
        };
        for (std::size_t at = 0; at < statements.size(); ++at) {
            if (preparing[at]) {
                pg_result* result = next();
                if (PQresultStatus(result) == PGRES_COMMAND_OK) {
                    // Kept even if a later statement fails: a rollback does not undo a prepare in
                    // the server's session.
                    prepared_.insert(statements[at].name);
                    PQclear(result);
                } else {
                    failed(result);
                }
            }
            pg_result* result = next();
            const ExecStatusType status = PQresultStatus(result);
            if (!batch.failure && (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)) {
                // If the second of three statements fails, rows holds the first one's result
                // although its work was rolled back: look at failure before using rows.
                batch.rows.emplace_back(result);
            } else {
                failed(result);
            }
        }
        // The sync gives a single result with no null after it, so it does not go through next().
        pg_result* sync = PQgetResult(connection_);
        if (PQresultStatus(sync) != PGRES_PIPELINE_SYNC) {
            raise(sync);
        }
        PQclear(sync);
        if (PQexitPipelineMode(connection_) != 1 || PQsetnonblocking(connection_, 0) != 0) {
            raise(nullptr);
        }
    } catch (const PostgresError&) {
        // The pipeline may be half sent or half read, and no later statement could tell its own
        // results from the leftovers. With connection_ null, broken() is true and ensureOpen()
        // connects anew.
        PQfinish(connection_);
        connection_ = nullptr;
        prepared_.clear();
        throw;
    }
    return batch;
}

// Parses the string without connecting and describes the store by host and database name; a
// password that is not allowed is refused, an empty one does not count.
std::string describePostgresStore(const std::string& conninfo, bool passwordAllowed) {
    char* fault = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &fault);
    if (options == nullptr) {
        // libpq's reason may quote the string, password and all.
        const std::string reason =
            fault != nullptr ? maskConninfoPasswords(oneLine(fault), conninfo) : "out of memory";
        PQfreemem(fault);
        throw std::invalid_argument("postgresql: cannot read the connection string: " + reason);
    }
    std::string host;
    std::string dbname;
    bool password = false;
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (option->val == nullptr) {
            continue;
        }
        const std::string keyword = option->keyword;
        if (keyword == "password" && *option->val != '\0') {
            password = true;
        } else if (keyword == "host" || (keyword == "hostaddr" && host.empty())) {
            host = option->val;
        } else if (keyword == "dbname") {
            dbname = option->val;
        }
    }
    // The values were copied above, so the options can be freed before the throw below.
    PQconninfoFree(options);
    if (password && !passwordAllowed) {
        throw std::invalid_argument(
            "postgresql: the connection string holds a password, which would show in the "
            "process list: put it in the password file (~/.pgpass, or the file PGPASSFILE "
            "names), in PGPASSWORD, or give --store in the --config file");
    }
    // An environment variable set to nothing counts as unset. With host=db alone and no PGDATABASE
    // the result is "postgresql store host=db dbname=default".
    const auto fallback = [](std::string& value, const char* variable) {
        const char* set = std::getenv(variable);
        if (value.empty()) {
            value = set != nullptr && *set != '\0' ? set : "default";
        }
    };
    fallback(host, "PGHOST");
    fallback(dbname, "PGDATABASE");
    return "postgresql store host=" + host + " dbname=" + dbname;
}

} // namespace Velmora::Net::VmQuorvane::Stores
