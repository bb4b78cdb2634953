// Requests per second of K producer/consumer pairs (each pair its own server ID, 100-byte
// events, through VmQRVConnection as an application uses it) over plain loopback TCP, over TLS,
// and over TLS with client certificates, against quorvane-service processes started here with
// certificates made here. A thread is one client: a producer puts, a consumer gets, one request
// per iteration; the time is wall-clock, so the TLS rows next to the TCP row of the same K show
// what TLS costs at that load. Connections (and their hand-shakes) are made before the timing.
#include "tests/support/TestCertificates.h"

#include <vmqrv/VmQRVConnection.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Velmora::Net::VmQuorvane::Client::VmQRVConnection;
using Velmora::Net::VmQuorvane::Testing::TestCertificates;

constexpr std::size_t eventBytes = 100;

// A quorvane-service with these arguments; the endpoint its ready line names.
class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> args) {
        int out[2];
        if (::pipe(out) != 0) {
            throw std::runtime_error("pipe failed");
        }
        args.insert(args.begin(), QUORVANE_SERVICE_PATH);
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // The server ends with this process, even when it dies without stopping it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() == parent && ::dup2(out[1], STDOUT_FILENO) >= 0) {
                ::execv(argv[0], argv.data());
            }
            ::_exit(127);
        }
        const bool failed = pid_ < 0;
        ::close(out[1]);
        std::string line;
        char c = 0;
        pollfd waiting{out[0], POLLIN, 0};
        while (!failed && line.size() < 4096 && ::poll(&waiting, 1, 10000) > 0 &&
               ::read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        ::close(out[0]);
        const std::string ready = "listening on ";
        if (failed || line.rfind(ready, 0) != 0) {
            stop();
            throw std::runtime_error("quorvane-service did not start: " + line);
        }
        endpoint_ = line.substr(ready.size());
    }
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The port of the endpoint.
    std::string port() const { return endpoint_.substr(endpoint_.rfind(':') + 1); }

private:
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    std::string endpoint_;
};

// What the channel of one row is given.
struct Row {
    std::string name;
    std::string endpoint;
    std::string ca;
    std::string certificate;
    std::string key;
};

std::vector<Row> rows;

void setOrUnset(const char* name, const std::string& value) {
    if (value.empty()) {
        unsetenv(name);
    } else {
        setenv(name, value.c_str(), 1);
    }
}

// Before the threads of a run connect: the channel reads these when a connection initialises it.
void useRow(const benchmark::State& state) {
    const Row& row = rows[static_cast<std::size_t>(state.range(0))];
    setenv("VMQRV_ENDPOINT", row.endpoint.c_str(), 1);
    setOrUnset("VMQRV_TLS_CA", row.ca);
    setOrUnset("VMQRV_TLS_CERT", row.certificate);
    setOrUnset("VMQRV_TLS_KEY", row.key);
}

// Thread 2p is the producer of pair p, thread 2p + 1 its consumer.
void pairs(benchmark::State& state) {
    std::string serverId = "load-" + std::to_string(state.range(0)) + "-" +
                           std::to_string(state.threads()) + "-" +
                           std::to_string(state.thread_index() / 2);
    std::string clientId = state.thread_index() % 2 == 0 ? "producer" : "consumer";
    const bool producer = state.thread_index() % 2 == 0;
    std::string locale;
    std::string correlation = "load";
    std::vector<std::string> shared;
    std::string events(eventBytes, 'e');
    std::string received;
    VmQRVConnection connection;
    try {
        connection.registerClient(serverId, clientId, locale, shared);
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
        return;
    }
    for (auto _ : state) {
        if (producer) {
            shared.clear();
            connection.putEvents(events, shared, correlation);
        } else {
            connection.getEvents(received, shared, correlation);
        }
    }
    state.counters["requests_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    connection.unregisterClient(shared);
}

} // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/vmqrv-bench-tls-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        return 1;
    }
    int result = 0;
    try {
        const TestCertificates pki(dir);
        const ServerProcess tcp({"--listen", "tcp:127.0.0.1:0"});
        const std::vector<std::string> tlsFiles = {"--tls-cert", pki.service.certificate,
                                                   "--tls-key", pki.service.key};
        std::vector<std::string> tlsArgs = {"--listen", "tls:127.0.0.1:0"};
        tlsArgs.insert(tlsArgs.end(), tlsFiles.begin(), tlsFiles.end());
        const ServerProcess tls(tlsArgs);
        tlsArgs.insert(tlsArgs.end(), {"--tls-client-ca", pki.caFile});
        const ServerProcess tlsClients(tlsArgs);
        rows = {
            {"tcp", "tcp:127.0.0.1:" + tcp.port(), "", "", ""},
            {"tls", "tls:localhost:" + tls.port(), pki.caFile, "", ""},
            {"tls_client_cert", "tls:localhost:" + tlsClients.port(), pki.caFile,
             pki.client.certificate, pki.client.key},
        };
        setenv("VMQRV_TIMEOUT_MS", "30000", 1);
        for (const int pairCount : {1, 16}) {
            for (std::size_t row = 0; row < rows.size(); ++row) {
                benchmark::RegisterBenchmark(("pairs/" + rows[row].name).c_str(), pairs)
                    ->Arg(static_cast<std::int64_t>(row))
                    ->Setup(useRow)
                    ->Threads(2 * pairCount)
                    ->UseRealTime();
            }
        }
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
            result = 1;
        } else {
            benchmark::RunSpecifiedBenchmarks();
        }
        benchmark::Shutdown();
    } catch (const std::exception& failure) {
        // Caught here so that the server processes are stopped on the way out.
        std::fprintf(stderr, "vmqrv_bench_tls: %s\n", failure.what());
        result = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return result;
}
