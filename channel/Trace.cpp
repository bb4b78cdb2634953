/*
 * Appends one line of text per finished exchange to a file chosen through the environment.
 * configure opens, switches or closes that file and then publishes the result in an atomic flag.
 * record tests the flag first, builds its line from the entry outside the lock, and takes the lock
 * only to write.
 */
#include "channel/Trace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace Velmora::Net::VmQuorvane::Channel::Trace {

namespace {

std::mutex traceLock;
std::atomic<bool> tracing{false};
std::FILE* traceFile = nullptr; // under traceLock
std::string tracePath;          // the file open, or the one that could not be opened

// The name of the operation, as the header Operation-Name gives it; a character that could
// hide in a line (a blank, a control character) is written as '?'.
std::string operationOf(std::string_view headerBlock) {
    constexpr std::string_view name = "Operation-Name=";
    // A header line begins the block or follows a line end.
    std::size_t at = headerBlock.find(name);
    // A match inside another name or a value is passed over: in
    // "X-Operation-Name=a\r\nOperation-Name=getStatus\r\n" the match at 2 follows "X-", the one at
    // 20 follows a line end. Testing at < 2 first keeps at - 2 from wrapping round.
    while (at != std::string_view::npos && at != 0 &&
           (at < 2 || headerBlock.substr(at - 2, 2) != "\r\n")) {
        at = headerBlock.find(name, at + 1);
    }
    if (at == std::string_view::npos) {
        return "-";
    }
    const std::size_t begin = at + name.size();
    // Without a closing line end the count is huge and substr stops at the end of the block.
    std::string operation(headerBlock.substr(begin, headerBlock.find("\r\n", begin) - begin));
    constexpr std::size_t longest = 64;
    // The minimum matters: resizing a shorter name to 64 would pad it with zero bytes.
    operation.resize(std::min(operation.size(), longest));
    for (char& character : operation) {
        const auto byte = static_cast<unsigned char>(character);
        if (byte <= ' ' || byte >= 0x7f) {
            character = '?';
        }
    }
    return operation.empty() ? "-" : operation;
}

std::string utcNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    // Filled by the reentrant calls, as record gets here on several threads without the lock.
    std::tm calendar{};
#if defined(_WIN32)
    gmtime_s(&calendar, &seconds);
#else
    gmtime_r(&seconds, &calendar);
#endif
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &calendar);
    // Overwrites the terminator strftime left, so 42 ms ends the text in ".042Z".
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(milliseconds));
    return text;
}

} // namespace

void configure() {
    const char* setting = std::getenv("VMQRV_TRACE");
    const std::string path = setting != nullptr ? setting : "";
    const std::lock_guard<std::mutex> guard(traceLock);
    // A path that failed to open is remembered too, so calling again with the same value neither
    // retries nor repeats the message.
    if (path == tracePath) {
        return;
    }
    if (traceFile != nullptr) {
        std::fclose(traceFile);
        traceFile = nullptr;
    }
    tracePath = path;
    if (!path.empty()) {
#if defined(_WIN32)
        traceFile = std::fopen(path.c_str(), "ab");
#else
        traceFile = std::fopen(path.c_str(), "abe"); // not inherited by programs started later
#endif
        if (traceFile == nullptr) {
            std::cerr << "VmQrvBinding: VMQRV_TRACE: cannot open " << path << ": "
                      << std::strerror(errno) << "; the channel writes no trace\n";
        }
    }
    tracing.store(traceFile != nullptr, std::memory_order_release);
}

void record(const TraceEntry& entry) {
    if (!tracing.load(std::memory_order_acquire)) {
        return;
    }
    std::ostringstream line;
    line << utcNow() << " thread=" << std::this_thread::get_id() << " endpoint=" << entry.endpoint
         << " operation=" << operationOf(entry.headerBlock) << " sent=" << entry.sent
         << " received=" << entry.received << " duration="
         << std::chrono::duration_cast<std::chrono::microseconds>(entry.duration).count() << "us"
         << " code=" << entry.code << '\n';
    const std::string text = line.str();
    const std::lock_guard<std::mutex> guard(traceLock);
    // Checked again because configure may have closed the file after the flag was read.
    if (traceFile != nullptr) {
        std::fwrite(text.data(), 1, text.size(), traceFile);
        std::fflush(traceFile);
    }
}

} // namespace Velmora::Net::VmQuorvane::Channel::Trace
