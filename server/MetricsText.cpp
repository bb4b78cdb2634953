/*
 * Turns one snapshot of server figures into the text that a Prometheus scrape reads. metricsText()
 * walks the snapshot in a fixed order and appends to an Exposition, which collects the lines in
 * one string and hands it over at the end. A family's HELP and TYPE lines have to come before its
 * samples, so family() is called first and sample() follows for each label set. Histogram buckets
 * are summed while they are written, because the format wants running totals. Nothing is kept
 * between calls.
 */
#include "server/MetricsText.h"

#include <cstdio>

#include <vmqrv/version.h>

namespace Velmora::Net::VmQuorvane::Server {

namespace {

// Appends to a single string in call order and checks nothing: keeping a family's samples together
// and right after its header is up to the caller.
class Exposition {
public:
    void family(const char* name, const char* type, const char* help) {
        text_ +=
            std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // With empty labels the braces are left out: the line is "name 7", and with labels call="send"
    // it is "name{call="send"} 7".
    void sample(const std::string& name, const std::string& labels, std::uint64_t value) {
        text_ +=
            name + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(value) + "\n";
    }
    void sample(const std::string& name, const std::string& labels, double value) {
        char number[64];
        // Fifteen significant digits keep fractions of large values such as 1700000000.25, where
        // std::to_string would give a fixed six decimals. The longest result is far shorter than
        // the buffer.
        std::snprintf(number, sizeof number, "%.15g", value);
        text_ += name + (labels.empty() ? "" : "{" + labels + "}") + " " + number + "\n";
    }
    // For a family with one unlabelled sample. The type of value picks the sample() overload, so
    // integers are written exactly and doubles through %.15g.
    template <typename Value> void gauge(const char* name, const char* help, Value value) {
        family(name, "gauge", help);
        sample(name, "", value);
    }
    // Moves the text out, so it has to be the last call on the object.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

// The value is written as it is, without escaping, so it must hold no quote, backslash or line
// feed.
std::string label(const char* name, std::string_view value) {
    return std::string(name) + "=\"" + std::string(value) + "\"";
}

} // namespace

std::string metricsText(const ServerFigures& figures) {
    Exposition out;
    out.family("quorvane_build_info", "gauge", "The release of this quorvane-service.");
    // The value is a constant 1; the information is in the version label.
    out.sample("quorvane_build_info", label("version", VMQRV_VERSION_STRING), std::uint64_t{1});
    out.gauge("quorvane_connections", "Connections open.", figures.connections);
    out.family("quorvane_connections_accepted_total", "counter", "Connections accepted.");
    out.sample("quorvane_connections_accepted_total", "", figures.totals.connectionsAccepted);
    out.gauge("quorvane_server_ids", "Server IDs with registered clients.",
              figures.census.serverIds);
    out.gauge("quorvane_clients", "Registered clients.", figures.census.clients);
    out.gauge("quorvane_queued_events",
              "Events queued, once per client they are queued for (leased ones included).",
              figures.census.queuedEvents);
    out.gauge("quorvane_queued_event_bytes", "Bytes of the queued events, counted the same way.",
              figures.census.queuedEventBytes);
    out.gauge("quorvane_held_bytes",
              "Bytes held for clients (event texts once each, queue entries, requests arriving), "
              "against --max-total-queued-bytes.",
              figures.heldBytes);
    out.gauge("quorvane_held_bytes_peak", "The most bytes ever held at once.",
              figures.heldBytesPeak);
    out.gauge("quorvane_held_bytes_limit", "--max-total-queued-bytes.", figures.heldBytesLimit);
    out.gauge("quorvane_connection_buffer_bytes", "Bytes of the connections' buffers.",
              figures.connectionBufferBytes);

    out.family("quorvane_connection_calls_total", "counter",
               "Calls that received from or sent to client connections (over TLS: of the TLS "
               "layer), by direction.");
    out.sample("quorvane_connection_calls_total", label("call", "receive"),
               figures.totals.receives);
    out.sample("quorvane_connection_calls_total", label("call", "send"), figures.totals.sends);
    out.family("quorvane_requests_total", "counter", "Requests answered, by operation.");
    // countedOperations and totals.requests run in parallel: the same index names an operation and
    // finds its count. An operation with no requests is still written, as 0.
    for (std::size_t op = 0; op < countedOperations.size(); ++op) {
        out.sample("quorvane_requests_total", label("operation", countedOperations[op]),
                   figures.totals.requests[op]);
    }
    out.family("quorvane_failures_total", "counter",
               "Failure answers and refused connections, by failure code.");
    // Runs one step past the list of codes on purpose: failures has one more slot than
    // countedFailureCodes, and that last slot is written as "other".
    for (std::size_t code = 0; code <= countedFailureCodes.size(); ++code) {
        out.sample("quorvane_failures_total",
                   label("code", code < countedFailureCodes.size()
                                     ? std::to_string(countedFailureCodes[code])
                                     : std::string("other")),
                   figures.totals.failures[code]);
    }
    const char* duration = "quorvane_request_duration_seconds";
    out.family(duration, "histogram",
               "Seconds from a request's arrival whole to its answer written whole, by "
               "operation.");
    for (std::size_t op = 0; op < countedOperations.size(); ++op) {
        const std::string operation = label("operation", countedOperations[op]);
        // Starts again at 0 for each operation, as each has a histogram of its own.
        std::uint64_t cumulative = 0;
        // One step more than there are bounds: the last bucket takes what exceeded the highest
        // bound and is labelled +Inf.
        for (std::size_t b = 0; b <= latencyBoundsMicros.size(); ++b) {
            // The snapshot counts a request in one bucket, while the format wants each bucket to
            // include those below it. Stored counts of 3, 2 and 1 are written as 3, 5 and 6.
            cumulative += figures.totals.latencyBuckets[op][b];
            char bound[32] = "+Inf";
            if (b < latencyBoundsMicros.size()) {
                // Bounds are kept in microseconds and written in seconds: 2500 becomes 0.0025. %g
                // drops trailing zeros, so 1000000 becomes 1.
                std::snprintf(bound, sizeof bound, "%g",
                              static_cast<double>(latencyBoundsMicros[b]) / 1e6);
            }
            out.sample(std::string(duration) + "_bucket", operation + "," + label("le", bound),
                       cumulative);
        }
        // The sum is kept in nanoseconds: 1500000000 is written as 1.5.
        out.sample(std::string(duration) + "_sum", operation,
                   static_cast<double>(figures.totals.latencyNanos[op]) / 1e9);
        // Reusing the running total makes _count equal to the +Inf bucket, as the format demands.
        out.sample(std::string(duration) + "_count", operation, cumulative);
    }
    // An empty optional leaves these families out altogether instead of writing zeros that would
    // look like measurements.
    if (const std::optional<ProcessFigures>& process = figures.process) {
        out.family("process_cpu_seconds_total", "counter",
                   "Total user and system CPU time spent in seconds.");
        out.sample("process_cpu_seconds_total", "", process->cpuSeconds);
        out.gauge("process_start_time_seconds",
                  "Start time of the process since unix epoch in seconds.",
                  process->startTimeSeconds);
        out.gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                  process->residentBytes);
        out.gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                  process->virtualBytes);
        out.gauge("process_open_fds", "Number of open file descriptors.", process->openDescriptors);
        out.gauge("process_max_fds", "Maximum number of open file descriptors.",
                  process->maxDescriptors);
    }
    return out.take();
}

} // namespace Velmora::Net::VmQuorvane::Server
