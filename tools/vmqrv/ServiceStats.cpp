/*
 * Fetches the metrics page of a running service over HTTP, parses its text exposition into
 * samples, sorts those into figures and prints them as a table or as one JSON object.
 * runServiceStats drives the whole path: it checks and splits the URL, does one GET, then passes
 * the body through parseExposition and collect to either table or asJson. Each stage takes the
 * result of the one before and keeps no state between calls. Failures of the URL, the connection,
 * the HTTP status or the content end early through reportFailure, with an exit code that tells
 * usage from failure.
 */
#include "ServiceStats.h"

#include <cstdio>
#include <map>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "ExitCode.h"
#include "Output.h"

namespace Velmora::Net::VmQuorvane::Cli {

namespace {

using nlohmann::json;

// Bounds the connection attempt and each wait for data separately; unanswered() quotes it, so the
// message follows a change here.
constexpr int ioTimeoutSeconds = 10;

// One sample: its name, its labels as they stand between the braces, its value.
struct Sample {
    std::string name;
    std::string labels;
    double value = 0;
};

std::vector<Sample> parseExposition(const std::string& text) {
    std::vector<Sample> samples;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The value follows the last space, so spaces inside label values stay in the key. Blank
        // lines, # comment lines and lines without a space carry no sample.
        const std::size_t space = line.rfind(' ');
        if (line.empty() || line[0] == '#' || space == std::string::npos) {
            continue;
        }
        Sample sample;
        const std::string key = line.substr(0, space);
        const std::size_t brace = key.find('{');
        sample.name = key.substr(0, brace);
        if (brace != std::string::npos && key.back() == '}') {
            // Strips the name and both braces: for m{a="x"} the brace is at 1 and the size is 8,
            // so 8 - 1 - 2 = 5 characters from 2 give a="x". The brace test comes first, which
            // also keeps back() from being called on an empty key.
            sample.labels = key.substr(brace + 1, key.size() - brace - 2);
        }
        try {
            sample.value = std::stod(line.substr(space + 1));
        } catch (const std::exception&) {
            // A value that is no number, or is out of range for a double, costs only its own line;
            // the other samples are still read.
            continue;
        }
        samples.push_back(std::move(sample));
    }
    return samples;
}

// The value of label @p name in "a=\"x\",b=\"y\"" (the server's labels need no escapes).
std::string labelValue(const std::string& labels, const std::string& name) {
    const std::string start = name + "=\"";
    const std::size_t at = labels.find(start);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t from = at + start.size();
    // With code="7",a="x" and the name code, from is 6 and the closing quote is at 7, so one
    // character is returned. An absent label gives an empty string, the same as an empty value.
    return labels.substr(from, labels.find('"', from) - from);
}

// The vectors keep the order in which the service lists its operations and codes, which the table
// shows; the maps are only looked up by key. A repeated operation stays twice in requests, but its
// latency entries hold the last value.
struct Figures {
    std::map<std::string, double> gauges;                   // by metric name
    std::vector<std::pair<std::string, double>> requests;   // by operation, in order
    std::map<std::string, double> latencySum, latencyCount; // by operation
    std::vector<std::pair<std::string, double>> failures;   // by code, in order
};

struct GaugeRow {
    const char* metric;
    const char* title; // in the table
    const char* key;   // in the JSON object
};

// Sets the order of the gauges in the table. In JSON the keys come out sorted, because
// nlohmann::json keeps its objects in a sorted map. A metric the service does not send is left out
// of both outputs, not shown as zero.
const std::vector<GaugeRow> gaugeRows = {
    {"quorvane_connections", "connections", "connections"},
    {"quorvane_connections_accepted_total", "connections accepted", "connectionsAccepted"},
    {"quorvane_server_ids", "server IDs", "serverIds"},
    {"quorvane_clients", "clients", "clients"},
    {"quorvane_queued_events", "queued events", "queuedEvents"},
    {"quorvane_queued_event_bytes", "queued event bytes", "queuedEventBytes"},
    {"quorvane_held_bytes", "held bytes", "heldBytes"},
    {"quorvane_held_bytes_peak", "held bytes, peak", "heldBytesPeak"},
    {"quorvane_held_bytes_limit", "held bytes, limit", "heldBytesLimit"},
    {"quorvane_connection_buffer_bytes", "connection buffer bytes", "connectionBufferBytes"},
};

Figures collect(const std::vector<Sample>& samples) {
    Figures figures;
    for (const Sample& sample : samples) {
        const std::string operation = labelValue(sample.labels, "operation");
        if (sample.name == "quorvane_requests_total") {
            figures.requests.emplace_back(operation, sample.value);
        } else if (sample.name == "quorvane_failures_total") {
            figures.failures.emplace_back(labelValue(sample.labels, "code"), sample.value);
        } else if (sample.name == "quorvane_request_duration_seconds_sum") {
            figures.latencySum[operation] = sample.value;
        } else if (sample.name == "quorvane_request_duration_seconds_count") {
            figures.latencyCount[operation] = sample.value;
        } else if (sample.labels.empty()) {
            // Labelled samples of other names, such as histogram buckets, are dropped: stored by
            // name alone they would overwrite each other.
            figures.gauges[sample.name] = sample.value;
        }
    }
    return figures;
}

std::string number(double value) {
    char text[64];
    // Whole numbers without an exponent: 1234567 stays 1234567, where a stream's default format
    // would give 1.23457e+06.
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

std::string table(const Figures& figures) {
    std::string out;
    char line[160];
    for (const GaugeRow& row : gaugeRows) {
        const auto found = figures.gauges.find(row.metric);
        if (found != figures.gauges.end()) {
            std::snprintf(line, sizeof line, "%-26s %14s\n", row.title,
                          number(found->second).c_str());
            out += line;
        }
    }
    std::snprintf(line, sizeof line, "\n%-26s %14s %16s\n", "operation", "requests",
                  "mean latency");
    out += line;
    for (const auto& [operation, count] : figures.requests) {
        const auto sum = figures.latencySum.find(operation);
        const auto timed = figures.latencyCount.find(operation);
        std::string mean = "-";
        // The mean needs both halves of the histogram and a count above zero; otherwise the dash
        // stands, and nothing is divided by zero.
        if (sum != figures.latencySum.end() && timed != figures.latencyCount.end() &&
            timed->second > 0) {
            char text[32];
            // The sum is in seconds: 0.5 s over 200 timed requests gives 1000 * 0.5 / 200 = 2.500
            // ms.
            std::snprintf(text, sizeof text, "%.3f ms", 1000 * sum->second / timed->second);
            mean = text;
        }
        std::snprintf(line, sizeof line, "%-26s %14s %16s\n", operation.c_str(),
                      number(count).c_str(), mean.c_str());
        out += line;
    }
    std::snprintf(line, sizeof line, "\n%-26s %14s\n", "failure code", "failures");
    out += line;
    for (const auto& [code, count] : figures.failures) {
        std::snprintf(line, sizeof line, "%-26s %14s\n", code.c_str(), number(count).c_str());
        out += line;
    }
    return out;
}

json asJson(const Figures& figures) {
    // Makes JSON integers, as a double of 12 would be written 12.0. The cast drops a fraction,
    // where number() rounds it.
    const auto integer = [](double value) { return static_cast<std::uint64_t>(value); };
    json object = json::object();
    for (const GaugeRow& row : gaugeRows) {
        const auto found = figures.gauges.find(row.metric);
        if (found != figures.gauges.end()) {
            object[row.key] = integer(found->second);
        }
    }
    json requests = json::object();
    for (const auto& [operation, count] : figures.requests) {
        json entry{{"count", integer(count)}};
        const auto sum = figures.latencySum.find(operation);
        const auto timed = figures.latencyCount.find(operation);
        // The sum and the count go out undivided, so a zero count needs no special case here and a
        // reader can combine several results.
        if (sum != figures.latencySum.end() && timed != figures.latencyCount.end()) {
            entry["timed"] = integer(timed->second);
            entry["latencySecondsTotal"] = sum->second;
        }
        requests[operation] = entry;
    }
    object["requests"] = requests;
    json failures = json::object();
    for (const auto& [code, count] : figures.failures) {
        failures[code] = integer(count);
    }
    object["failures"] = failures;
    return object;
}

// Why a GET brought no HTTP answer, in the words of what was probably wrong.
std::string unanswered(httplib::Error error) {
    switch (error) {
    case httplib::Error::Connection:
        return "cannot connect: nothing listens there";
    case httplib::Error::Read:
        return "what answers there is no HTTP server (is it the service's socket rather than its "
               "--metrics address?)";
    case httplib::Error::ConnectionTimeout:
        return "no connection within " + std::to_string(ioTimeoutSeconds) + " s";
    default:
        return httplib::to_string(error);
    }
}

} // namespace

int runServiceStats(const Options& options) {
    const auto failed = [&](int exitCode, const std::string& message) {
        return reportFailure(options.json, exitCode, toolFailure, std::nullopt, message);
    };
    const std::string& url = options.metricsUrl;
    const std::size_t hostStart = url.rfind("http://", 0) == 0 ? 7 : std::string::npos;
    if (hostStart == std::string::npos || url.size() == hostStart) {
        return failed(exitUsage, "--metrics-url: \"" + url +
                                     "\": expected http://HOST:PORT or http://HOST:PORT/PATH");
    }
    const std::size_t pathStart = url.find('/', hostStart);
    const std::string origin = url.substr(0, pathStart);
    const std::string path = pathStart == std::string::npos ? "/metrics" : url.substr(pathStart);
    httplib::Client http(origin);
    http.set_connection_timeout(ioTimeoutSeconds, 0);
    http.set_read_timeout(ioTimeoutSeconds, 0);
    const httplib::Result result = http.Get(path.c_str());
    // No result means that no HTTP answer came at all; an answer with an error status is handled
    // separately below.
    if (!result) {
        return failed(exitFailure,
                      "cannot read " + origin + path + ": " + unanswered(result.error()));
    }
    if (result->status != 200) {
        return failed(exitFailure,
                      origin + path + " answered HTTP " + std::to_string(result->status));
    }
    const Figures figures = collect(parseExposition(result->body));
    // Another program's metrics page can also answer 200 and parse well, so the request counters
    // serve as the mark of the right service.
    if (figures.requests.empty()) {
        return failed(exitFailure, origin + path +
                                       " has no figures of a quorvane-service "
                                       "(quorvane_requests_total)");
    }
    // writeOut has already put its note on standard error when it fails, so only the exit code is
    // left to set.
    return writeOut(options.json ? jsonLine(asJson(figures)) : table(figures)) ? exitSuccess
                                                                               : exitFailure;
}

} // namespace Velmora::Net::VmQuorvane::Cli
