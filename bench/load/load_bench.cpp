// The service under load: K producer/consumer pairs, each pair its own server ID, one connection
// per producer and per consumer, each on its own thread, no pipelining. Producers put one event
// per request, consumers fetch everything queued for them. The same load runs against
// quorvane-service, against redis-server (RPUSH and LPOP of everything, hiredis, one command per
// request) and against a raw Unix-socket request/response floor (single- and multi-threaded,
// frames of the same sizes), each server started and stopped here for every case. Servers run
// on one CPU set, the load clients on another. quorvane-service also runs on loopback TCP, on TLS
// and on TLS with client certificates (made here), to show what TLS costs next to plain TCP.
//
// Measured per case: requests and events per second, p50 and p99 of put and get, the server's
// CPU (cores busy and CPU per request), the client's CPU per operation (the client threads' user
// and system time), and the server's peak resident memory next to the bytes it held queued.
//
// The durable stores run the same load, next to redis-server with every write synced
// (appendonly yes, appendfsync always): quorvane-service on an SQLite file, and 1, 2 and 4
// instances of it on one PostgreSQL database, each pair of clients given one instance. The
// PostgreSQL server is started here too, in a temporary directory, commits synced as in
// production; its CPU, its write transactions and its WAL syncs are measured with the case. The
// channel has one endpoint per process, so the clients of those cases run in client processes
// (this executable again), one per instance.
//
// Writes one JSON document; bench/report.py shows it as a table. Reported, never asserted.
//
// Usage: vmqrv_load_bench [--quick] [--seconds S] [--systems A,B,...] [--pairs K,L,...]
//                         [--sizes BYTES,...] [--wrap-service "COMMAND ARGS"] [--out FILE]
//        (--systems, --pairs, --sizes: only the cases of those systems, pair counts and event
//        sizes, e.g. a profile of one shape; --wrap-service: quorvane-service on a Unix socket,
//        TCP or TLS runs under a command that execs it in place, valgrind --tool=callgrind ...)
//        vmqrv_load_bench --raw-server SOCKET THREADS (the floor's server process)
//        vmqrv_load_bench --clients FIRST-PAIR PAIRS EVENT-BYTES (a client process: VMQRV_ENDPOINT
//        names its service; "ready" once prepared, then "go" and "stop" on its standard input,
//        then one result line per client)
#include "LoadRun.h"
#include "Processes.h"
#include "RawFloor.h"
#ifdef VMQRV_WITH_POSTGRES
#include "PostgresMeter.h"
#include "tests/support/PostgresServer.h"
#endif
#ifdef VMQRV_WITH_TLS
#include "tests/support/TestCertificates.h"
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <hiredis/hiredis.h>

#include <vmqrv/VmQRVConnection.h>

namespace Velmora::Net::VmQuorvane::Bench {
namespace {

using Clock = std::chrono::steady_clock;
using Client::VmQRVConnection;

// The raw floor's replies to a put and its requests for a get: a frame header.
constexpr std::uint32_t smallFrame = 16;

struct Case {
    // quorvane, redis, raw-1, raw-N, quorvane-tcp, quorvane-tls(-cert); durable: redis-aof,
    // quorvane-sqlite, quorvane-pg (one instance), quorvane-pg-x2, quorvane-pg-x4
    std::string system;
    int pairs;
    std::size_t eventBytes;
};

// --- quorvane-service through VmQRVConnection ---

class QuorvaneClient : public LoadClient {
public:
    QuorvaneClient(VmQRVConnection& connection, int pair, bool producer, std::size_t eventBytes)
        : connection_(connection), serverId_("load-" + std::to_string(pair)),
          clientId_(producer ? "producer" : "consumer"), producer_(producer),
          eventBytes_(eventBytes), events_(producer ? eventBytes : 0, 'e') {}

    void prepare() override {
        std::string locale;
        connection_.registerClient(serverId_, clientId_, locale, shared_);
    }
    std::uint64_t request() override {
        if (producer_) {
            shared_.clear();
            connection_.putEvents(events_, shared_, correlation_);
            return 0;
        }
        connection_.getEvents(events_, shared_, correlation_);
        return events_.size() / eventBytes_;
    }

private:
    VmQRVConnection& connection_;
    std::string serverId_;
    std::string clientId_;
    bool producer_;
    std::size_t eventBytes_;
    std::string events_;
    std::vector<std::string> shared_;
    std::string correlation_ = "load";
};

// --- redis-server through hiredis ---

class RedisClient : public LoadClient {
public:
    RedisClient(std::string socketPath, int pair, bool producer, std::size_t eventBytes)
        : socketPath_(std::move(socketPath)), key_("load:" + std::to_string(pair)),
          producer_(producer), event_(eventBytes, 'e') {}
    ~RedisClient() override {
        if (context_ != nullptr) {
            redisFree(context_);
        }
    }

    void prepare() override {
        context_ = redisConnectUnix(socketPath_.c_str());
        if (context_ == nullptr || context_->err != 0) {
            throw std::runtime_error("cannot connect to redis-server");
        }
    }
    std::uint64_t request() override {
        auto* reply = static_cast<redisReply*>(
            producer_
                ? redisCommand(context_, "RPUSH %s %b", key_.c_str(), event_.data(), event_.size())
                : redisCommand(context_, "LPOP %s %d", key_.c_str(), 1 << 30));
        if (reply == nullptr || reply->type == REDIS_REPLY_ERROR) {
            const std::string what = reply != nullptr ? reply->str : context_->errstr;
            freeReplyObject(reply);
            throw std::runtime_error("redis: " + what);
        }
        const std::uint64_t events = reply->type == REDIS_REPLY_ARRAY ? reply->elements : 0;
        freeReplyObject(reply);
        return events;
    }

private:
    std::string socketPath_;
    std::string key_;
    bool producer_;
    std::string event_;
    redisContext* context_ = nullptr;
};

// --- the raw floor ---

class RawClient : public LoadClient {
public:
    RawClient(std::string socketPath, bool producer, std::size_t eventBytes)
        : socketPath_(std::move(socketPath)), producer_(producer),
          eventBytes_(static_cast<std::uint32_t>(eventBytes)) {}

    void prepare() override { client_ = std::make_unique<RawFloorClient>(socketPath_); }
    std::uint64_t request() override {
        const bool done = producer_ ? client_->exchange(smallFrame + eventBytes_, smallFrame)
                                    : client_->exchange(smallFrame, smallFrame + eventBytes_);
        if (!done) {
            throw std::runtime_error("the raw floor server went away");
        }
        return producer_ ? 0 : 1;
    }

private:
    std::string socketPath_;
    bool producer_;
    std::uint32_t eventBytes_;
    std::unique_ptr<RawFloorClient> client_;
};

// --- one case ---

struct CaseResult {
    Case shape;
    double seconds = 0;
    std::uint64_t requests = 0;
    std::uint64_t events = 0;
    double putP50 = 0, putP99 = 0, getP50 = 0, getP99 = 0; // microseconds
    double serverCpuSeconds = 0;
    double clientCpuSeconds = 0;
    std::size_t serverRssStart = 0;
    std::size_t serverRssPeak = 0;
    std::size_t peakQueuedBytes = 0; // quorvane-service's own accounting
    // quorvane-service's receives from and sends to its connections in the window.
    std::size_t serverReceives = 0;
    std::size_t serverSends = 0;
    int instances = 1;             // of quorvane-service, on one PostgreSQL database
    double databaseCpuSeconds = 0; // PostgreSQL: all its processes
    std::int64_t databaseTransactions = 0;
    std::int64_t databaseWalSyncs = 0;
    std::string failure;
};

double percentile(std::vector<std::uint32_t>& values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at),
                     values.end());
    return values[at] / 1000.0;
}

struct Settings {
    double seconds = 2;
    CpuSet servers;
    CpuSet clients;
    std::string self;                 // this executable, for the raw floor's server
    std::string quorvane;             // quorvane-service
    std::vector<std::string> wrapper; // runs quorvane-service (empty: none)
    std::string directory;            // sockets and server output
    // With TLS: the CA, the service's certificate and a client certificate (made in directory).
    std::string caFile;
    std::string serviceCertificate, serviceKey;
    std::string clientCertificate, clientKey;
#ifdef VMQRV_WITH_POSTGRES
    Testing::PostgresServer* postgres = nullptr; // null: none could be started (postgresFailure)
#endif
    std::string postgresFailure;
};

// Threads of each quorvane-service on a durable store: a thread waits for the commit of its
// request, so that the commits group only as many requests as threads wait together. As many
// as the client connections of the largest case (two per pair at K = 64), so that no
// connection waits for a thread.
constexpr int durableThreads = 128;
// Database connections of each instance on PostgreSQL: one transaction each at a time.
constexpr int postgresConnections = 32;

int instancesOf(const std::string& system) {
    if (system.rfind("quorvane-pg", 0) != 0) {
        return 0;
    }
    return system == "quorvane-pg" ? 1 : std::stoi(system.substr(system.size() - 1));
}

bool isQuorvane(const Case& shape) {
    return shape.system.rfind("quorvane", 0) == 0;
}

// A loopback TCP port that is free now.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("no free TCP port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

void setOrUnset(const char* name, const std::string& value) {
    if (value.empty()) {
        unsetenv(name);
    } else {
        setenv(name, value.c_str(), 1);
    }
}

// Points the channel of the case's connections at its server (read when each initialises).
void useEndpoint(const Case& shape, const Settings& settings, const std::string& endpoint) {
    const bool tls = shape.system.rfind("quorvane-tls", 0) == 0;
    const bool certificate = shape.system == "quorvane-tls-cert";
    setenv("VMQRV_ENDPOINT", endpoint.c_str(), 1);
    setOrUnset("VMQRV_TLS_CA", tls ? settings.caFile : "");
    setOrUnset("VMQRV_TLS_CERT", certificate ? settings.clientCertificate : "");
    setOrUnset("VMQRV_TLS_KEY", certificate ? settings.clientKey : "");
}

// The figures of quorvane-service's next stats line (SIGUSR1, on its standard error, after the
// line's time), by name.
std::map<std::string, std::size_t> serverStats(const ServerProcess& server,
                                               const std::string& outputFile) {
    const auto lines = [&outputFile] {
        std::ifstream in(outputFile);
        std::vector<std::string> found;
        for (std::string line; std::getline(in, line);) {
            const std::size_t afterTime = line.find(' ') + 1;
            if (line.compare(afterTime, 6, "stats ") == 0) {
                found.push_back(line.substr(afterTime));
            }
        }
        return found;
    };
    const std::size_t before = lines().size();
    ::kill(server.pid(), SIGUSR1);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        const std::vector<std::string> now = lines();
        if (now.size() > before) {
            std::map<std::string, std::size_t> figures;
            std::istringstream words(now.back().substr(6));
            for (std::string word; words >> word;) {
                const std::size_t equals = word.find('=');
                if (equals != std::string::npos) {
                    figures[word.substr(0, equals)] = std::stoull(word.substr(equals + 1));
                }
            }
            return figures;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
}

// Starts the case's server; @p endpoint is where the channel reaches a quorvane-service.
std::unique_ptr<ServerProcess> startServer(const Case& shape, const Settings& settings,
                                           const std::string& socketPath,
                                           const std::string& outputFile, std::string& endpoint) {
    std::vector<std::string> argv = settings.wrapper;
    const std::string threads = std::to_string(settings.servers.cpus.size());
    if (shape.system == "quorvane") {
        argv.insert(argv.end(),
                    {settings.quorvane, "--listen", "unix:" + socketPath, "--threads", threads});
        endpoint = "unix:" + socketPath;
    } else if (shape.system == "quorvane-sqlite") {
        const std::string file = settings.directory + "/" + shape.system + "-" +
                                 std::to_string(shape.pairs) + "-" +
                                 std::to_string(shape.eventBytes) + ".db";
        argv = {settings.quorvane,
                "--listen",
                "unix:" + socketPath,
                "--threads",
                std::to_string(durableThreads),
                "--store",
                "sqlite:" + file};
        endpoint = "unix:" + socketPath;
    } else if (isQuorvane(shape)) {
        const std::string port = std::to_string(freePort());
        const bool tls = shape.system != "quorvane-tcp";
        endpoint = (tls ? "tls:127.0.0.1:" : "tcp:127.0.0.1:") + port;
        argv.insert(argv.end(), {settings.quorvane, "--listen", endpoint, "--threads", threads});
        if (tls) {
            argv.insert(argv.end(), {"--tls-cert", settings.serviceCertificate, "--tls-key",
                                     settings.serviceKey});
        }
        if (shape.system == "quorvane-tls-cert") {
            argv.insert(argv.end(), {"--tls-client-ca", settings.caFile});
        }
        return std::make_unique<ServerProcess>(argv, settings.servers, "tcp:" + port, outputFile);
    } else if (shape.system == "redis") {
        argv = {"redis-server", "--port", "0",     "--unixsocket",    socketPath, "--save", "",
                "--appendonly", "no",     "--dir", settings.directory};
    } else if (shape.system == "redis-aof") {
        // A folder of its own: an append-only file of an earlier case is not loaded again.
        const std::string folder = settings.directory + "/" + shape.system + "-" +
                                   std::to_string(shape.pairs) + "-" +
                                   std::to_string(shape.eventBytes);
        std::filesystem::create_directory(folder);
        argv = {"redis-server", "--port",       "0",   "--unixsocket",
                socketPath,     "--save",       "",    "--dir",
                folder,         "--appendonly", "yes", "--appendfsync",
                "always"};
    } else {
        argv = {settings.self, "--raw-server", socketPath, shape.system == "raw-1" ? "1" : threads};
    }
    return std::make_unique<ServerProcess>(argv, settings.servers, socketPath, outputFile);
}

// The threads' results into the case's: client 2p + 1 is a producer (puts), 2p a consumer.
void addUp(std::vector<ThreadResult>& measured, CaseResult& result) {
    std::vector<std::uint32_t> puts;
    std::vector<std::uint32_t> gets;
    for (std::size_t i = 0; i < measured.size(); ++i) {
        ThreadResult& mine = measured[i];
        if (!mine.failure.empty() && result.failure.empty()) {
            result.failure = mine.failure;
        }
        result.requests += mine.requests;
        result.events += mine.events;
        result.clientCpuSeconds += mine.cpuSeconds;
        std::vector<std::uint32_t>& into = i % 2 == 1 ? puts : gets;
        into.insert(into.end(), mine.latencies.begin(), mine.latencies.end());
    }
    result.putP50 = percentile(puts, 0.50);
    result.putP99 = percentile(puts, 0.99);
    result.getP50 = percentile(gets, 0.50);
    result.getP99 = percentile(gets, 0.99);
}

CaseResult runCase(const Case& shape, const Settings& settings) {
    CaseResult result;
    result.shape = shape;
    const std::string socketPath = settings.directory + "/" + shape.system + ".sock";
    const std::string outputFile = settings.directory + "/" + shape.system + ".out";
    std::string endpoint;
    const std::unique_ptr<ServerProcess> server =
        startServer(shape, settings, socketPath, outputFile, endpoint);
    if (isQuorvane(shape)) {
        useEndpoint(shape, settings, endpoint);
    }

    const int threads = 2 * shape.pairs;
    // The library's connections are made and destroyed on this thread only (they initialise and
    // terminate the XML library); the client threads only run operations.
    std::vector<std::unique_ptr<VmQRVConnection>> connections;
    std::vector<std::unique_ptr<LoadClient>> clients;
    for (int i = 0; i < threads; ++i) {
        const int pair = i / 2;
        const bool producer = i % 2 == 1;
        if (isQuorvane(shape)) {
            connections.push_back(std::make_unique<VmQRVConnection>());
            clients.push_back(std::make_unique<QuorvaneClient>(*connections.back(), pair, producer,
                                                               shape.eventBytes));
        } else if (shape.system.rfind("redis", 0) == 0) {
            clients.push_back(
                std::make_unique<RedisClient>(socketPath, pair, producer, shape.eventBytes));
        } else {
            clients.push_back(std::make_unique<RawClient>(socketPath, producer, shape.eventBytes));
        }
    }

    std::vector<ThreadResult> measured;
    std::map<std::string, std::size_t> statsBefore;
    {
        LoadRun run(clients, shape.eventBytes);
        // Every client connected and registered, nothing queued yet: the base of the memory
        // figure.
        result.serverRssStart = server->memoryBytes("VmRSS");
        if (isQuorvane(shape)) {
            statsBefore = serverStats(*server, outputFile);
        }
        const double cpuBefore = server->cpuSeconds();
        const auto start = Clock::now();
        run.go();
        std::this_thread::sleep_for(std::chrono::duration<double>(settings.seconds));
        measured = run.stop();
        result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        result.serverCpuSeconds = server->cpuSeconds() - cpuBefore;
    }
    result.serverRssPeak = server->memoryBytes("VmHWM");
    if (isQuorvane(shape)) {
        std::map<std::string, std::size_t> stats = serverStats(*server, outputFile);
        result.peakQueuedBytes = stats["peak-queued-bytes"];
        result.serverReceives = stats["receives"] - statsBefore["receives"];
        result.serverSends = stats["sends"] - statsBefore["sends"];
    }
    addUp(measured, result);
    clients.clear();
    connections.clear();
    return result;
}

// 1, 2 or 4 instances of quorvane-service on a new database of the benchmark's PostgreSQL
// server, pairs spread over them in equal shares, each share in a client process of its own.
CaseResult runPostgresCase(const Case& shape, const Settings& settings) {
    CaseResult result;
    result.shape = shape;
    result.instances = instancesOf(shape.system);
#ifdef VMQRV_WITH_POSTGRES
    if (settings.postgres == nullptr) {
        result.failure = settings.postgresFailure;
        return result;
    }
    // No TLS settings of an earlier case reach the client processes.
    useEndpoint(shape, settings, "embedded");
    const std::string conninfo = settings.postgres->createDatabase();
    const PostgresMeter meter(settings.postgres->directory() + "/data", conninfo);
    const std::int64_t walSyncsBefore = meter.walSyncs();
    std::vector<std::unique_ptr<ServerProcess>> instances;
    std::vector<std::unique_ptr<ClientProcess>> shares;
    std::vector<int> sharePairs;
    for (int i = 0; i < result.instances; ++i) {
        const std::string name = shape.system + "-" + std::to_string(i);
        const std::string socketPath = settings.directory + "/" + name + ".sock";
        instances.push_back(std::make_unique<ServerProcess>(
            std::vector<std::string>{settings.quorvane, "--listen", "unix:" + socketPath,
                                     "--threads", std::to_string(durableThreads), "--store",
                                     "postgresql:" + conninfo, "--store-connections",
                                     std::to_string(postgresConnections)},
            settings.servers, socketPath, settings.directory + "/" + name + ".out"));
        const int first = i * shape.pairs / result.instances;
        const int pairs = (i + 1) * shape.pairs / result.instances - first;
        if (pairs == 0) {
            continue;
        }
        shares.push_back(std::make_unique<ClientProcess>(
            std::vector<std::string>{settings.self, "--clients", std::to_string(first),
                                     std::to_string(pairs), std::to_string(shape.eventBytes)},
            std::vector<std::pair<std::string, std::string>>{
                {"VMQRV_ENDPOINT", "unix:" + socketPath}}));
        sharePairs.push_back(pairs);
    }
    for (const auto& share : shares) {
        if (share->readLine(std::chrono::seconds(60)) != "ready") {
            throw std::runtime_error("a client process could not prepare");
        }
    }
    double cpuBefore = 0;
    for (const auto& instance : instances) {
        result.serverRssStart += instance->memoryBytes("VmRSS");
        cpuBefore += instance->cpuSeconds();
    }
    const double databaseCpuBefore = meter.cpuSeconds();
    const std::int64_t transactionsBefore = meter.transactions();
    const auto start = Clock::now();
    for (const auto& share : shares) {
        share->writeLine("go");
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.seconds));
    for (const auto& share : shares) {
        share->writeLine("stop");
    }
    std::vector<ThreadResult> measured;
    for (std::size_t i = 0; i < shares.size(); ++i) {
        for (int client = 0; client < 2 * sharePairs[i]; ++client) {
            measured.push_back(fromLine(shares[i]->readLine(std::chrono::seconds(60))));
        }
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const auto& instance : instances) {
        result.serverCpuSeconds += instance->cpuSeconds();
        result.serverRssPeak += instance->memoryBytes("VmHWM");
    }
    result.serverCpuSeconds -= cpuBefore;
    result.databaseCpuSeconds = meter.cpuSeconds() - databaseCpuBefore;
    result.databaseTransactions = meter.transactions() - transactionsBefore;
    shares.clear();
    instances.clear();
    meter.awaitBackendsEnded();
    result.databaseWalSyncs = meter.walSyncs() - walSyncsBefore;
    addUp(measured, result);
#else
    result.failure = settings.postgresFailure;
#endif
    return result;
}

// A client process: the pairs from @p first on, against the service that VMQRV_ENDPOINT names.
int runClientProcess(int first, int pairs, std::size_t eventBytes) {
    std::vector<std::unique_ptr<VmQRVConnection>> connections;
    std::vector<std::unique_ptr<LoadClient>> clients;
    for (int i = 0; i < 2 * pairs; ++i) {
        connections.push_back(std::make_unique<VmQRVConnection>());
        clients.push_back(std::make_unique<QuorvaneClient>(*connections.back(), first + i / 2,
                                                           i % 2 == 1, eventBytes));
    }
    std::vector<ThreadResult> measured;
    {
        LoadRun run(clients, eventBytes);
        std::cout << "ready" << std::endl;
        std::string line;
        if (!std::getline(std::cin, line) || line != "go") {
            return 1;
        }
        run.go();
        std::getline(std::cin, line);
        measured = run.stop();
    }
    for (const ThreadResult& result : measured) {
        std::cout << toLine(result) << '\n';
    }
    std::cout.flush();
    clients.clear();
    connections.clear();
    return 0;
}

std::string json(const CaseResult& r) {
    std::ostringstream out;
    out << "{\"system\": \"" << r.shape.system << "\", \"pairs\": " << r.shape.pairs
        << ", \"event_bytes\": " << r.shape.eventBytes << ", \"seconds\": " << r.seconds
        << ", \"requests\": " << r.requests << ", \"events\": " << r.events
        << ", \"put_p50_us\": " << r.putP50 << ", \"put_p99_us\": " << r.putP99
        << ", \"get_p50_us\": " << r.getP50 << ", \"get_p99_us\": " << r.getP99
        << ", \"server_cpu_seconds\": " << r.serverCpuSeconds
        << ", \"client_cpu_seconds\": " << r.clientCpuSeconds
        << ", \"server_rss_start\": " << r.serverRssStart
        << ", \"server_rss_peak\": " << r.serverRssPeak
        << ", \"peak_queued_bytes\": " << r.peakQueuedBytes << ", \"instances\": " << r.instances
        << ", \"database_cpu_seconds\": " << r.databaseCpuSeconds
        << ", \"database_transactions\": " << r.databaseTransactions
        << ", \"database_wal_syncs\": " << r.databaseWalSyncs
        << ", \"server_receives\": " << r.serverReceives << ", \"server_sends\": " << r.serverSends
        << ", \"failure\": \"";
    for (const char c : r.failure) {
        out << (c == '"' || c == '\\' ? "\\" : "")
            << (static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    }
    out << "\"}";
    return out.str();
}

// The words of a list, split at @p separator.
std::vector<std::string> split(const std::string& list, char separator) {
    std::vector<std::string> words;
    std::istringstream in(list);
    for (std::string word; std::getline(in, word, separator);) {
        if (!word.empty()) {
            words.push_back(word);
        }
    }
    return words;
}

int run(int argc, char** argv) {
    Settings settings;
    bool quick = false;
    std::string outFile;
    std::vector<std::string> only;
    std::vector<int> pairCounts;
    std::vector<std::size_t> sizes = {100, 16384};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            quick = true;
            settings.seconds = 1;
        } else if (arg == "--seconds" && i + 1 < argc) {
            settings.seconds = std::stod(argv[++i]);
        } else if (arg == "--out" && i + 1 < argc) {
            outFile = argv[++i];
        } else if (arg == "--systems" && i + 1 < argc) {
            only = split(argv[++i], ',');
        } else if (arg == "--pairs" && i + 1 < argc) {
            for (const std::string& word : split(argv[++i], ',')) {
                pairCounts.push_back(std::stoi(word));
            }
        } else if (arg == "--sizes" && i + 1 < argc) {
            sizes.clear();
            for (const std::string& word : split(argv[++i], ',')) {
                sizes.push_back(std::stoull(word));
            }
        } else if (arg == "--wrap-service" && i + 1 < argc) {
            settings.wrapper = split(argv[++i], ' ');
        } else {
            std::cerr << "usage: " << argv[0]
                      << " [--quick] [--seconds S] [--systems A,B,...] [--pairs K,L,...]"
                         " [--sizes BYTES,...] [--wrap-service \"COMMAND ARGS\"] [--out FILE]\n";
            return 2;
        }
    }
    settings.self = "/proc/self/exe";
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        settings.self.assign(self, static_cast<std::size_t>(length));
    }
    settings.quorvane = QUORVANE_SERVICE_PATH;
    char directory[] = "/tmp/vmqrv-load-XXXXXX";
    if (::mkdtemp(directory) == nullptr) {
        return 1;
    }
    settings.directory = directory;
#ifdef VMQRV_WITH_TLS
    const Testing::TestCertificates pki(settings.directory);
    settings.caFile = pki.caFile;
    settings.serviceCertificate = pki.service.certificate;
    settings.serviceKey = pki.service.key;
    settings.clientCertificate = pki.client.certificate;
    settings.clientKey = pki.client.key;
#endif
    const CpuSet all = usableCpus();
    splitCpus(all, settings.servers, settings.clients);
#ifdef VMQRV_WITH_POSTGRES
    // Started on the servers' CPUs, its processes stay there.
    std::unique_ptr<Testing::PostgresServer> postgres;
    if (const auto missing = Testing::PostgresServer::missing()) {
        settings.postgresFailure = *missing;
    } else {
        pinTo(settings.servers);
        try {
            postgres = std::make_unique<Testing::PostgresServer>(
                Testing::PostgresServer::Durability::synced);
            settings.postgres = postgres.get();
        } catch (const std::exception& failure) {
            settings.postgresFailure = failure.what();
        }
    }
#else
    settings.postgresFailure = "this build has no durable stores";
#endif
    pinTo(settings.clients);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    std::cerr << "machine: " << online << " cores; servers on CPUs " << settings.servers.text()
              << " (" << settings.servers.cpus.size() << "), load clients on CPUs "
              << settings.clients.text() << " (" << settings.clients.cpus.size() << ")\n";

    if (pairCounts.empty()) {
        pairCounts = quick ? std::vector<int>{1, 16} : std::vector<int>{1, 4, 16, 64};
    }
    const std::vector<std::string> systems = {"quorvane",
                                              "redis",
                                              "raw-1",
                                              "raw-N",
                                              "quorvane-tcp",
#ifdef VMQRV_WITH_TLS
                                              "quorvane-tls",
                                              "quorvane-tls-cert"
#endif
    };
    // The durable stores: at K = 16 with 100-byte events only in the quick run, and one instance
    // on PostgreSQL.
    const std::vector<std::string> durable =
        quick ? std::vector<std::string>{"redis-aof", "quorvane-sqlite", "quorvane-pg"}
              : std::vector<std::string>{"redis-aof", "quorvane-sqlite", "quorvane-pg",
                                         "quorvane-pg-x2", "quorvane-pg-x4"};
    std::vector<std::string> cases;
    for (const std::size_t eventBytes : sizes) {
        for (const int pairs : pairCounts) {
            std::vector<std::string> these = systems;
            if (!quick || (pairs == 16 && eventBytes == 100)) {
                these.insert(these.end(), durable.begin(), durable.end());
            }
            for (const std::string& system : these) {
                if (!only.empty() && std::find(only.begin(), only.end(), system) == only.end()) {
                    continue;
                }
                const Case shape{system, pairs, eventBytes};
                std::cerr << "load: " << system << ", " << pairs << " pairs, " << eventBytes
                          << " B events\n";
                CaseResult result;
                try {
                    result = instancesOf(system) != 0 ? runPostgresCase(shape, settings)
                                                      : runCase(shape, settings);
                } catch (const std::exception& failure) {
                    result.shape = shape;
                    result.failure = failure.what();
                }
                if (!result.failure.empty()) {
                    std::cerr << "  failed: " << result.failure << "\n";
                }
                cases.push_back(json(result));
            }
        }
    }
    std::ostringstream document;
    document << "{\"cores\": " << online << ", \"server_cpus\": \"" << settings.servers.text()
             << "\", \"server_cpu_count\": " << settings.servers.cpus.size()
             << ", \"client_cpus\": \"" << settings.clients.text()
             << "\", \"client_cpu_count\": " << settings.clients.cpus.size() << ", \"cases\": [\n";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        document << "  " << cases[i] << (i + 1 < cases.size() ? ",\n" : "\n");
    }
    document << "]}\n";
    if (outFile.empty()) {
        std::cout << document.str();
    } else {
        std::ofstream(outFile) << document.str();
    }
    std::filesystem::remove_all(settings.directory);
    return 0;
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Bench

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--clients") {
        return Velmora::Net::VmQuorvane::Bench::runClientProcess(
            std::atoi(argv[2]), std::atoi(argv[3]), std::stoul(argv[4]));
    }
    if (argc == 4 && std::string(argv[1]) == "--raw-server") {
        return Velmora::Net::VmQuorvane::Bench::runRawFloorServer(argv[2], std::atoi(argv[3]));
    }
    return Velmora::Net::VmQuorvane::Bench::run(argc, argv);
}
