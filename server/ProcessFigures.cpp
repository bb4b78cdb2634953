#include "server/ProcessFigures.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace Velmora::Net::VmQuorvane::Server {

namespace {

// The fields of /proc/self/stat after the command's name, which may hold spaces and ")": the
// first of them is field 3 of proc(5), the state.
std::vector<std::string> statFields() {
    std::ifstream in("/proc/self/stat");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) {
        return {};
    }
    std::istringstream rest(text.substr(nameEnd + 1));
    return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// The seconds since 1970 at which the system booted ("btime" of /proc/stat), or 0.
double bootTime() {
    std::ifstream in("/proc/stat");
    for (std::string key; in >> key;) {
        if (key == "btime") {
            double seconds = 0;
            in >> seconds;
            return seconds;
        }
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

} // namespace

std::optional<ProcessFigures> readProcessFigures() {
    const std::vector<std::string> fields = statFields();
    const auto field = [&fields](std::size_t number) { return std::stod(fields.at(number - 3)); };
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (fields.size() < 22 || ticks <= 0 || pageSize <= 0) {
        return std::nullopt;
    }
    ProcessFigures figures;
    // utime, stime, starttime (clock ticks), vsize (bytes), rss (pages): fields 14, 15, 22, 23, 24.
    figures.cpuSeconds = (field(14) + field(15)) / static_cast<double>(ticks);
    figures.startTimeSeconds = bootTime() + field(22) / static_cast<double>(ticks);
    figures.virtualBytes = static_cast<std::uint64_t>(field(23));
    figures.residentBytes =
        static_cast<std::uint64_t>(field(24)) * static_cast<std::uint64_t>(pageSize);
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end;
         !error && entry != end; entry.increment(error)) {
        ++figures.openDescriptors;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        figures.maxDescriptors = static_cast<std::uint64_t>(limit.rlim_cur);
    }
    return figures;
}

} // namespace Velmora::Net::VmQuorvane::Server
