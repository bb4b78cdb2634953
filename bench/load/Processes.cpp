/*
 * Starts, watches and ends the processes of a load run, and reads CPU times from /proc and the
 * thread clock. A ServerProcess is constructed once its socket accepts a connection; a
 * ClientProcess exchanges lines with its child over two pipes. Both prepare arguments and other
 * data before fork(), so that the child makes only plain system calls until it is replaced. Both
 * give the child time to end, after SIGTERM or closed pipes, before they resort to SIGKILL.
 */
#include "Processes.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace Velmora::Net::VmQuorvane::Bench {

cpu_set_t CpuSet::mask() const {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    return set;
}

// Joins runs of consecutive numbers, so 0, 1, 2, 5 becomes "0-2,5". The runs are found only in
// ascending order, which is how usableCpus() fills the set.
std::string CpuSet::text() const {
    std::string text;
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t end = i;
        while (end + 1 < cpus.size() && cpus[end + 1] == cpus[end] + 1) {
            ++end;
        }
        text += (text.empty() ? "" : ",") + std::to_string(cpus[i]);
        if (end > i) {
            text += "-" + std::to_string(cpus[end]);
        }
        i = end + 1;
    }
    return text;
}

// The set stays empty when the kernel does not give the affinity mask.
CpuSet usableCpus() {
    cpu_set_t set;
    CpuSet usable;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                usable.cpus.push_back(cpu);
            }
        }
    }
    return usable;
}

// With fewer than two CPUs both sides share what there is. An odd one goes to the clients: of CPUs
// 0 to 6 the servers get 0-2 and the clients 3-6.
void splitCpus(const CpuSet& all, CpuSet& servers, CpuSet& clients) {
    if (all.cpus.size() < 2) {
        servers = clients = all;
        return;
    }
    const std::size_t half = all.cpus.size() / 2;
    servers.cpus.assign(all.cpus.begin(), all.cpus.begin() + static_cast<std::ptrdiff_t>(half));
    clients.cpus.assign(all.cpus.begin() + static_cast<std::ptrdiff_t>(half), all.cpus.end());
}

void pinTo(const CpuSet& set) {
    const cpu_set_t mask = set.mask();
    ::sched_setaffinity(0, sizeof mask, &mask);
}

namespace {

// A Unix socket path, or "tcp:PORT" for a loopback TCP port.
bool accepts(const std::string& socketPath) {
    // Tests for the prefix only at position 0; "tcp:5432" leaves "5432" as the port, and anything
    // without the prefix is taken as a path.
    if (socketPath.rfind("tcp:", 0) == 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(socketPath.substr(4))));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected =
            fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        return connected;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies one byte less than the array holds, so the zeroed last byte ends the string; a path
    // has to fit in that length.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return connected;
}

} // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& argv, const CpuSet& cpus,
                             const std::string& socketPath, const std::string& outputFile) {
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    pointers.reserve(args.size() + 1);
    // The pointers lead into the strings of args, which must not change from here until the child
    // has called execvp.
    for (std::string& arg : args) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    const cpu_set_t mask = cpus.mask();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Both output streams go to the file, and the child pins itself before execvp, so the
        // server and all its threads start on the given CPUs. If a step fails, _exit leaves
        // without running this process's exit handlers or flushing its copied buffers.
        const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0 && ::dup2(out, STDOUT_FILENO) >= 0 && ::dup2(out, STDERR_FILENO) >= 0 &&
            ::sched_setaffinity(0, sizeof mask, &mask) == 0) {
            ::execvp(pointers[0], pointers.data());
        }
        ::_exit(127);
    }
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(socketPath)) {
        int status = 0;
        // The child has ended and is reaped by this call. Its ID may now be reused, so it is
        // forgotten before anything could signal it.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error(argv[0] + " ended before it listened (see " + outputFile +
                                     ")");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The destructor does not run when a constructor throws, so the child has to be
            // stopped here.
            stop();
            throw std::runtime_error(argv[0] + " did not listen on " + socketPath);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ServerProcess::~ServerProcess() {
    stop();
}

void ServerProcess::stop() {
    // Makes a second call harmless, and keeps kill() from getting -1, which would signal every
    // process this one may signal.
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // waitpid gives 0 only while the child still runs. After five seconds SIGKILL ends it, and the
    // blocking wait reaps it so that no zombie remains.
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = -1;
}

double ServerProcess::cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis: state is the third of the line, user
    // and system time the 14th and 15th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // The times are counted in clock ticks: at 100 ticks a second, 200 user and 50 system ticks
    // give 2.5 seconds.
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
        if (i >= 14) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t ServerProcess::memoryBytes(const char* field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    // The colon makes the whole name match, not just its beginning. The number is in kB: "VmRSS:
    // 1234 kB" gives 1234 * 1024 = 1263616, as stoull skips the blanks before it and stops at the
    // unit. A field that is not found gives 0.
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return std::stoull(line.substr(prefix.size())) * 1024;
        }
    }
    return 0;
}

ClientProcess::ClientProcess(const std::vector<std::string>& argv,
                             const std::vector<std::pair<std::string, std::string>>& environment) {
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    pointers.reserve(args.size() + 1);
    for (std::string& arg : args) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string text = *variable;
        // The comparison includes the "=", so setting LANG drops "LANG=C" but keeps "LANGUAGE=en".
        // Without dropping the inherited entry the name would be there twice, and a lookup could
        // find the old value.
        const bool replaced = std::any_of(environment.begin(), environment.end(), [&](auto& set) {
            return text.compare(0, set.first.size() + 1, set.first + "=") == 0;
        });
        if (!replaced) {
            variables.push_back(text);
        }
    }
    for (const auto& [name, value] : environment) {
        variables.push_back(std::string(name).append("=").append(value));
    }
    std::vector<char*> envp;
    envp.reserve(variables.size() + 1);
    for (std::string& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    int in[2];
    int out[2];
    // O_CLOEXEC keeps the pipe ends out of programs started later, where a stray copy of a write
    // end would keep a reader from ever seeing the end of input. The copies that dup2 makes in the
    // child do not carry the flag and survive execve.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // Unlike execvp, execve does not search PATH, so argv[0] must be a path to the executable.
        if (::dup2(in[0], STDIN_FILENO) >= 0 && ::dup2(out[1], STDOUT_FILENO) >= 0) {
            ::execve(pointers[0], pointers.data(), envp.data());
        }
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // This process keeps one end of each pipe. With its copy of the child's writing end closed, a
    // child that ends shows up in readLine() as the end of output.
    input_ = in[1];
    output_ = out[0];
    // The destructor will not run after this throw, so the two remaining ends are closed here.
    if (pid_ < 0) {
        ::close(input_);
        ::close(output_);
        throw std::runtime_error("fork failed");
    }
}

ClientProcess::~ClientProcess() {
    ::close(input_);
    ::close(output_);
    // Closing the pipes comes first: a child reading its input sees the end of it and can leave by
    // itself within the ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ClientProcess::writeLine(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        // A pipe may take only part of the text, so the loop goes on from the first byte not yet
        // written.
        const ssize_t n = ::write(input_, text.data() + written, text.size() - written);
        if (n <= 0) {
            throw std::runtime_error("a client process went away");
        }
        written += static_cast<std::size_t>(n);
    }
}

std::string ClientProcess::readLine(std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Looks at kept bytes before reading more: if one read brings "a\nb", this call returns
        // "a" and "b" waits in pending_ for the rest of its line.
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        // The time left is worked out anew on each pass, so output arriving in small pieces cannot
        // stretch the bound. It is tested before poll(), for which a negative timeout means
        // waiting without end.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{output_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            throw std::runtime_error("a client process did not answer in time");
        }
        char buffer[65536];
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n <= 0) {
            throw std::runtime_error("a client process ended early");
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

namespace {

// Fields of /proc/<pid>/stat after the command: the parent is the 4th of the line, user and
// system time the 14th and 15th, those of waited-for children the 16th and 17th.
std::vector<std::string> statFields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Two placeholders put field n of the line at index n - 1: the parent, the 4th, is at 3.
    // Searching for the last parenthesis allows for blanks and parentheses in the command. A
    // process that has gone gives an empty list.
    std::vector<std::string> fields{"pid", "command"};
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return {};
    }
    std::istringstream rest(stat.substr(close + 2));
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    return fields;
}

double ticksToSeconds(double ticks) {
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

} // namespace

double processTreeCpuSeconds(pid_t parent) {
    const std::vector<std::string> own = statFields(parent);
    if (own.size() < 17) {
        return 0;
    }
    // Children already waited for are counted in the parent's own fields, so the time of a backend
    // that has ended is not lost; the loop below adds those still there.
    double ticks =
        std::stod(own[13]) + std::stod(own[14]) + std::stod(own[15]) + std::stod(own[16]);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only the all-digit entries of /proc are processes; a name such as "self" would make stoi
        // throw.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::vector<std::string> child = statFields(std::stoi(name));
        // The size test passes over processes that ended after the directory was listed. Only
        // direct children count, and only with their own time.
        if (child.size() >= 15 && child[3] == std::to_string(parent)) {
            ticks += std::stod(child[13]) + std::stod(child[14]);
        }
    }
    return ticksToSeconds(ticks);
}

double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // The starting point does not matter to LoadRun::drive, which subtracts two readings taken on
    // the same thread; time spent asleep is not part of it.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

} // namespace Velmora::Net::VmQuorvane::Bench
