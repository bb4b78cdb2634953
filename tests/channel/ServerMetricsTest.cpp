// The metrics and health endpoint of quorvane-service, read over HTTP while clients load the
// server through the channel: the figures agree with what the clients did, and name no client.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include <vmqrv/VmQrvBinding.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/ServiceProcess.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

using namespace std::chrono_literals;
using Samples = std::map<std::string, double>; // "name{labels}" -> value

// Starts quorvane-service with an HTTP metrics port, loads it through the channel, and compares
// the scraped figures with counts the test itself knows. scrape() fetches /metrics, keeps the raw
// body in text and turns it into Samples through parseMetrics; scrapeUntil repeats that until a
// condition holds or time runs out. The tests that use the channel put the service's endpoint into
// the environment before initChannel. They look figures up with at(), which throws for an absent
// series, so a missing figure fails a test just as a wrong one does. The remaining tests send
// plain HTTP requests for the health paths and the refused methods.
constexpr int groupCount = 4;
constexpr int groupSize = 3;
constexpr int putsPerClient = 50;
// The fixed length turns byte counts into event counts: an answer of 48 bytes holds two events.
const std::string event = "an event of 24 bytes....";

// "http://HOST:PORT/metrics" -> "http://HOST:PORT".
std::string origin(const std::string& url) {
    return url.substr(0, url.find('/', url.find("//") + 2));
}

Samples parseMetrics(const std::string& text) {
    Samples samples;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // The value is taken to be the last field of the line. Splitting at the last space rather
        // than the first keeps label values that contain spaces inside the name.
        const std::size_t space = line.rfind(' ');
        // std::stod throws when the value is not a number, so a malformed line is not skipped
        // silently. It reads "+Inf" and "NaN" too.
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

// One HTTP client and the body of its last scrape. scrape() overwrites text without a lock, so
// each thread needs a MetricsClient of its own.
class MetricsClient {
public:
    explicit MetricsClient(const std::string& url) : http_(origin(url)) {
        http_.set_connection_timeout(5, 0);
        http_.set_read_timeout(5, 0);
    }
    // Status and body of a GET; status 0 when the request failed.
    std::pair<int, std::string> get(const std::string& path) {
        const httplib::Result result = http_.Get(path.c_str());
        return result ? std::pair{result->status, result->body} : std::pair{0, std::string()};
    }
    Samples scrape() {
        const auto [status, body] = get("/metrics");
        // EXPECT lets a failed scrape go on: it then yields an empty map, and a later at() on it
        // throws.
        EXPECT_EQ(status, 200);
        text = body;
        return parseMetrics(body);
    }
    // The unparsed body of the last scrape, for checks on what the parsed samples drop, such as "#
    // TYPE" lines, or on names that must appear nowhere.
    std::string text;

private:
    httplib::Client http_;
};

// Waits until the scraped figures satisfy the condition (counts of the server's threads land a
// moment after the answers they count); gives the last scrape.
template <typename Condition> Samples scrapeUntil(MetricsClient& client, Condition condition) {
    // When the deadline passes, the last scrape is returned all the same, so the caller's own
    // expectations report which figure is off. The condition is tried on the first scrape already,
    // so a series it reads with at() must exist from then on.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    Samples samples = client.scrape();
    while (!condition(samples) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        samples = client.scrape();
    }
    return samples;
}

std::string clientId(int group, int member) {
    return "member-" + std::to_string(group) + "-" + std::to_string(member);
}

std::string serverId(int group) {
    return "metrics-group-" + std::to_string(group);
}

TEST(ServerMetricsTest, FiguresReadWhileALoadRunsAgreeWithWhatItDid) {
    const TempDir dir;
    ServiceProcess service("unix:" + dir.path() + "/m.sock",
                           {"--threads", "3", "--metrics", "tcp:127.0.0.1:0"});
    ASSERT_NE(service.metricsUrl(), "");
    // The environment is set before any thread starts, because setenv must not run while other
    // threads read the environment.
    setenv("VMQRV_ENDPOINT", service.endpoint().c_str(), 1);
    setenv("VMQRV_TIMEOUT_MS", "10000", 1);

    // Scrapes all along the load: every one parses, and no counter goes back.
    std::atomic<bool> loadDone{false};
    // scrapeFailure and scrapes are plain variables: the scraper thread alone touches them until
    // join(), after which the test may read them.
    std::string scrapeFailure;
    int scrapes = 0;
    std::thread scraper([&] {
        MetricsClient client(service.metricsUrl());
        Samples previous;
        // At least two scrapes are made even if the load ends first, otherwise nothing would be
        // compared with an earlier figure.
        while (!loadDone.load() || scrapes < 2) {
            const Samples now = client.scrape();
            for (const auto& [name, value] : now) {
                // Counters are told from gauges by their names. A gauge such as
                // quorvane_queued_events may fall at any time and is left out.
                const bool counter = name.find("_total") != std::string::npos ||
                                     name.find("_bucket") != std::string::npos ||
                                     name.find("_count") != std::string::npos;
                // The count() test comes before previous[name], which would insert a 0 for a
                // series seen for the first time. Only the first failure is kept.
                if (counter && previous.count(name) != 0 && value < previous[name] &&
                    scrapeFailure.empty()) {
                    scrapeFailure = name + " went back";
                }
            }
            previous = now;
            ++scrapes;
        }
    });
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    for (int g = 0; g < groupCount; ++g) {
        for (int m = 0; m < groupSize; ++m) {
            clients.emplace_back([&, g, m] {
                const ChannelClient self{serverId(g), clientId(g, m)};
                // The channel is opened and closed within each thread, so every client runs its
                // own session. A client that cannot start counts as one failure and makes no puts.
                if (initChannel() != 0 || self.call("registerClient").code != 0) {
                    ++failures;
                    return;
                }
                for (int n = 0; n < putsPerClient; ++n) {
                    failures += self.call("putEvents", event).code != 0 ? 1 : 0;
                }
                VmQrv_Term();
            });
        }
    }
    for (std::thread& thread : clients) {
        thread.join();
    }
    // Set only once all clients are joined, so that the scrapes span the whole load.
    loadDone = true;
    scraper.join();
    // A failed ASSERT returns from the test, and destroying a thread that is still joinable ends
    // the process. All threads are therefore joined before this line.
    ASSERT_EQ(failures.load(), 0);
    EXPECT_EQ(scrapeFailure, "");

    // A put is answered only after every member of the group has registered or not: whether the
    // later members got the earlier puts depends on the order, so the figures are compared with
    // the queues as they are, fetched below.
    MetricsClient client(service.metricsUrl());
    constexpr int clientCount = groupCount * groupSize;
    constexpr double puts = clientCount * putsPerClient;
    // The duration count is the figure waited for: it must reach 4 * 3 * 50 = 600 before the
    // others are compared.
    Samples samples = scrapeUntil(client, [&](const Samples& s) {
        return s.at("quorvane_request_duration_seconds_count{operation=\"putEvents\"}") == puts;
    });
    EXPECT_EQ(samples.at("quorvane_requests_total{operation=\"putEvents\"}"), puts);
    EXPECT_EQ(samples.at("quorvane_requests_total{operation=\"registerClient\"}"), clientCount);
    EXPECT_EQ(samples.at("quorvane_request_duration_seconds_count{operation=\"putEvents\"}"), puts);
    // Histogram buckets are cumulative, so the one without an upper limit must equal the count.
    EXPECT_EQ(samples.at("quorvane_request_duration_seconds_bucket{operation=\"putEvents\","
                         "le=\"+Inf\"}"),
              puts);
    EXPECT_GT(samples.at("quorvane_request_duration_seconds_sum{operation=\"putEvents\"}"), 0);
    EXPECT_EQ(samples.at("quorvane_clients"), clientCount);
    EXPECT_EQ(samples.at("quorvane_server_ids"), groupCount);
    EXPECT_GE(samples.at("quorvane_connections_accepted_total"), clientCount);
    for (const auto& [name, value] : samples) {
        // rfind with position 0 is a prefix test, so this covers the series of every failure code.
        if (name.rfind("quorvane_failures_total", 0) == 0) {
            EXPECT_EQ(value, 0) << name;
        }
    }
    for (int g = 0; g < groupCount; ++g) {
        // client.text belongs to the same scrape as samples, since scrapeUntil returns the last
        // one it made.
        EXPECT_EQ(client.text.find(serverId(g)), std::string::npos) << "no server ID as a label";
        for (int m = 0; m < groupSize; ++m) {
            EXPECT_EQ(client.text.find(clientId(g, m)), std::string::npos) << "no client ID";
        }
    }

    // What the queues hold, fetched: the figures said as much; once acknowledged, nothing.
    const double queuedEvents = samples.at("quorvane_queued_events");
    EXPECT_EQ(samples.at("quorvane_queued_event_bytes"), queuedEvents * event.size());
    // A put goes to at most the two other members of its group. If one stored copy serves both
    // queues, the bytes held may be half the bytes queued, but not less: 1200 queued events are
    // 28800 bytes, held in at least 14400.
    EXPECT_GE(samples.at("quorvane_held_bytes"),
              samples.at("quorvane_queued_event_bytes") / (groupSize - 1));
    // The limit is 600 * 2 = 1200, reached only if both other members had registered before every
    // put.
    EXPECT_LE(queuedEvents, puts * (groupSize - 1));
    ASSERT_EQ(initChannel(), 0);
    double fetched = 0;
    for (int g = 0; g < groupCount; ++g) {
        for (int m = 0; m < groupSize; ++m) {
            const ExchangeResult got = ChannelClient{serverId(g), clientId(g, m)}.call("getEvents");
            ASSERT_EQ(got.code, 0);
            // One getEvents returns the queue as events joined end to end, so the length divided
            // by 24 is their number.
            fetched += static_cast<double>(got.answer.size() / event.size());
        }
    }
    // The one deliberate failure of this test. It must show up both as a request, making 12 + 1 =
    // 13 getEvents, and as the single count under its code.
    const ExchangeResult refused = ChannelClient{serverId(0), "nobody"}.call("getEvents");
    EXPECT_EQ(refused.code, -3017);
    VmQrv_Term();
    EXPECT_EQ(fetched, queuedEvents);
    // The connections are gone only some time after VmQrv_Term, so this is waited for too. The
    // scrape's own HTTP connection must not count in quorvane_connections, or it could never reach
    // 0.
    samples = scrapeUntil(client, [](const Samples& s) {
        return s.at("quorvane_queued_events") == 0 && s.at("quorvane_connections") == 0;
    });
    EXPECT_EQ(samples.at("quorvane_queued_events"), 0);
    EXPECT_EQ(samples.at("quorvane_queued_event_bytes"), 0);
    EXPECT_EQ(samples.at("quorvane_held_bytes"), 0);
    EXPECT_EQ(samples.at("quorvane_connections"), 0);
    EXPECT_EQ(samples.at("quorvane_requests_total{operation=\"getEvents\"}"), clientCount + 1);
    EXPECT_EQ(samples.at("quorvane_failures_total{code=\"-3017\"}"), 1);
}

// A connection waits for its next request once: a request answered at once must not leave a
// second wait behind, or every later byte wakes one more, each with a receive that finds nothing.
TEST(ServerMetricsTest, ARequestCostsAReceiveOrTwoAndOneSendHoweverManyCameBefore) {
    const TempDir dir;
    ServiceProcess service("unix:" + dir.path() + "/m.sock", {"--metrics", "tcp:127.0.0.1:0"});
    setenv("VMQRV_ENDPOINT", service.endpoint().c_str(), 1);
    setenv("VMQRV_TIMEOUT_MS", "10000", 1);
    ASSERT_EQ(initChannel(), 0);
    // All requests run between one initChannel and one VmQrv_Term, so that waits left behind would
    // pile up. If request n woke n of them, 400 requests would cost about 80000 receives, far over
    // the limit of 1200 below.
    const ChannelClient self{"calls-group", "calls-member"};
    ASSERT_EQ(self.call("registerClient").code, 0);
    constexpr int requests = 400;
    for (int n = 0; n < requests; ++n) {
        ASSERT_EQ(self.call("putEvents", event).code, 0);
    }
    VmQrv_Term();
    MetricsClient client(service.metricsUrl());
    const Samples samples = scrapeUntil(client, [](const Samples& s) {
        return s.at("quorvane_request_duration_seconds_count{operation=\"putEvents\"}") == requests;
    });
    // A request may arrive in a few pieces (header block and body are sent apart), never in
    // more pieces the longer the connection lives.
    EXPECT_LE(samples.at("quorvane_connection_calls_total{call=\"receive\"}"), 3 * requests);
    // The registration makes 401 answers in all, and one more send is tolerated.
    EXPECT_GE(samples.at("quorvane_connection_calls_total{call=\"send\"}"), requests + 1);
    EXPECT_LE(samples.at("quorvane_connection_calls_total{call=\"send\"}"), requests + 2);
}

TEST(ServerMetricsTest, HealthAndReadinessAnswerOverHttp) {
    const TempDir dir;
    ServiceProcess service("unix:" + dir.path() + "/m.sock", {"--metrics", "tcp:127.0.0.1:0"});
    MetricsClient client(service.metricsUrl());
    EXPECT_EQ(client.get("/healthz"), std::pair(200, std::string("ok\n")));
    EXPECT_EQ(client.get("/readyz"), std::pair(200, std::string("ready\n")));
    EXPECT_EQ(client.get("/nothing").first, 404);
    const auto [status, body] = client.get("/metrics");
    EXPECT_EQ(status, 200);
    // The newline is part of the text looked for, so the type must be exactly "histogram".
    EXPECT_NE(body.find("# TYPE quorvane_request_duration_seconds histogram\n"), std::string::npos);
    const auto [landingStatus, landing] = client.get("/");
    EXPECT_EQ(landingStatus, 200);
    for (const char* link : {"href=\"/metrics\"", "href=\"/healthz\"", "href=\"/readyz\""}) {
        EXPECT_NE(landing.find(link), std::string::npos) << landing;
    }
}

// GET and HEAD are answered; every other method, with a body or without, gets 405 and the
// methods it may use.
TEST(ServerMetricsTest, MethodsOtherThanGetAndHeadAreRefusedWithTheAllowedOnes) {
    const TempDir dir;
    ServiceProcess service("unix:" + dir.path() + "/m.sock", {"--metrics", "tcp:127.0.0.1:0"});
    httplib::Client http(origin(service.metricsUrl()));
    http.set_read_timeout(5, 0);
    const httplib::Result head = http.Head("/metrics");
    // A failed request leaves the Result without a response, and it must not be dereferenced then;
    // hence ASSERT here and in the loop below.
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
    // The requests are stored as lambdas and sent only in the loop, so that SCOPED_TRACE names the
    // one that fails.
    const struct {
        const char* method;
        std::function<httplib::Result()> send;
    } cases[] = {
        {"POST with a body", [&] { return http.Post("/metrics", "x=1", "text/plain"); }},
        {"POST without one", [&] { return http.Post("/"); }},
        {"PUT", [&] { return http.Put("/readyz", "", "text/plain"); }},
        {"DELETE", [&] { return http.Delete("/metrics"); }},
        {"OPTIONS", [&] { return http.Options("/"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const httplib::Result result = c.send();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 405);
        EXPECT_EQ(result->get_header_value("Allow"), "GET, HEAD");
    }
}

// The process_* figures of Prometheus clients, read from the system, and the operator's
// requests counted by name.
TEST(ServerMetricsTest, ProcessFiguresAndTheOperatorsRequestsAreThere) {
    const TempDir dir;
    ServiceProcess service("unix:" + dir.path() + "/m.sock", {"--metrics", "tcp:127.0.0.1:0"});
    setenv("VMQRV_ENDPOINT", service.endpoint().c_str(), 1);
    ASSERT_EQ(initChannel(), 0);
    // The header block is spelled out: one "Name=value" per line, each ended by CRLF, and an empty
    // line to close it.
    const std::string listClients = "Operation-Name=listClients\r\nService-Name=VmQRVAdmin\r\n\r\n";
    for (int n = 0; n < 2; ++n) {
        EXPECT_EQ(runExchange(listClients, "").code, 0);
    }
    VmQrv_Term();
    MetricsClient client(service.metricsUrl());
    const Samples samples = scrapeUntil(client, [](const Samples& s) {
        return s.at("quorvane_requests_total{operation=\"listClients\"}") == 2;
    });
    EXPECT_EQ(samples.at("quorvane_requests_total{operation=\"listClients\"}"), 2);
    // An operation nobody called must still be listed, at 0: at() would throw if its series
    // appeared only with the first request.
    EXPECT_EQ(samples.at("quorvane_requests_total{operation=\"removeClient\"}"), 0);
    EXPECT_EQ(samples.at("quorvane_requests_total{operation=\"other\"}"), 0);
    EXPECT_NE(client.text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
    EXPECT_GE(samples.at("process_cpu_seconds_total"), 0);
    const double now = static_cast<double>(std::time(nullptr));
    // The clock is read after the scrape, so the start lies before it; the extra second absorbs
    // rounding. The lower limit of 300 s would expose a time counted from boot instead of from the
    // epoch.
    EXPECT_LE(samples.at("process_start_time_seconds"), now + 1);
    EXPECT_GE(samples.at("process_start_time_seconds"), now - 300);
    EXPECT_GT(samples.at("process_resident_memory_bytes"), 1e6);
    EXPECT_GE(samples.at("process_virtual_memory_bytes"),
              samples.at("process_resident_memory_bytes"));
    EXPECT_GE(samples.at("process_open_fds"), 3) << "standard streams, sockets";
    EXPECT_GE(samples.at("process_max_fds"), samples.at("process_open_fds"));
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
