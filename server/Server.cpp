/*
 * Accepts connections on one listening socket and hands them in turn to worker threads, keeping
 * the limits on how many there are by closing waiting or idle ones. Accepting, signals, retries
 * and the shutdown deadline all run on io_, in the thread that calls run(); listen() must come
 * before it. The workers' sessions report back through enter(), letThrough() and leave(), which
 * share sessions_ and perAddress_ under sessionsMutex_. Victims are claimed under that mutex and
 * closed after it is released. A stop signal drains the workers, and io_ stops when the last one
 * is done, the deadline passes or a second signal comes.
 */
#include "server/Server.h"

#include <array>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "server/Session.h"
#include "wire/FailureCode.h"
#include "wire/WireFormat.h"
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace Velmora::Net::VmQuorvane::Server {

namespace {

using Generic = asio::generic::stream_protocol;

std::runtime_error failure(const std::string& what, const std::error_code& error) {
    return std::runtime_error(what + ": " + error.message());
}

bool outOfDescriptors(const std::error_code& error) {
    // The first is the limit of this process, ENFILE that of the whole system;
    // onDescriptorShortage() handles both.
    return error == asio::error::no_descriptors || error.value() == ENFILE;
}

} // namespace

// The stop signals are registered from here on, so one that arrives before run() is held for
// waitForSignals() instead of ending the process.
Server::Server(const ServerSettings& settings, const RequestLog& log)
    : settings_(settings), log_(log), service_(settings.limits, settings.store), acceptor_(io_),
      retry_(io_), signals_(io_, SIGINT, SIGTERM), shutdownDeadline_(io_) {
#ifdef SIGUSR1
    signals_.add(SIGUSR1);
#endif
#ifdef SIGHUP
    signals_.add(SIGHUP);
#endif
    // At least one worker, even for a setting of 0: accept() indexes workers_ and takes a
    // remainder by its size.
    for (std::size_t i = 0; i < std::max<std::size_t>(1, settings.threads); ++i) {
        workers_.push_back(std::make_unique<Worker>(*this, settings.timeouts));
    }
}

Server::~Server() { // NOLINT(bugprone-exception-escape): see the declaration
    // run() has already done this when it returned normally; here it matters when run() was left
    // by an exception, such as one from onReady.
    expiry_.reset();
    // The pending accept holds a socket of a worker's loop: it ends before the workers do.
    std::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    shutdownDeadline_.cancel();
    signals_.cancel(ignored);
    // run() ends by stopping io_, and a stopped context runs no handlers. After the restart,
    // poll() runs the cancelled ones without blocking, so that the socket held by a pending accept
    // is released while its worker still exists.
    io_.restart();
    io_.poll();
    // All workers stop before the first is destroyed, because a session of one can have another
    // worker close a connection (letThrough()).
    for (const std::unique_ptr<Worker>& worker : workers_) {
        worker->stop();
    }
    workers_.clear();
    removeSocketFile();
}

void Server::removeSocketFile() {
#if !defined(_WIN32)
    // The file is removed only while it is still the one made here: another service may have put
    // its own socket at the path since. Both beginShutdown() and the destructor call this, and the
    // reset below makes the second call do nothing.
    if (socketIdentity_ && Platform::socketIdentity(socketPath_) == socketIdentity_) {
        ::unlink(socketPath_.c_str());
    }
#endif
    socketIdentity_.reset();
}

// Unix sockets are not offered on Windows: parseEndpoint refuses them before a Server sees one.
#if !defined(_WIN32)
// Clears the way for a Unix socket: a stale socket file is removed, a live one is an error.
void Server::prepareSocketPath(const std::string& path) {
    struct stat status {};
    // lstat() does not follow links, so a symbolic link at the path is refused below as not being
    // a socket, whatever it points to.
    if (::lstat(path.c_str(), &status) != 0) {
        return;
    }
    if (!S_ISSOCK(status.st_mode)) {
        throw std::runtime_error(path + " exists and is not a socket");
    }
    Generic::socket probe(io_);
    std::error_code error;
    // A socket file outlives the process that made it, so its presence alone proves nothing; a
    // connection that succeeds shows that a service is listening there.
    probe.connect(asio::local::stream_protocol::endpoint(path), error);
    if (!error) {
        throw std::runtime_error("another service is listening on unix:" + path);
    }
    if (::unlink(path.c_str()) != 0) {
        throw std::runtime_error("cannot remove the stale socket " + path + ": " +
                                 std::strerror(errno));
    }
}

// The socket is made in a private folder beside its path, given its mode (and group) there,
// where no other user can put a link in its place, and then renamed into place whole.
void Server::bindUnixSocket(const Wire::Endpoint& endpoint) {
    const std::string& path = endpoint.path;
    const std::size_t slash = path.rfind('/');
    // "run/q.sock" gives the folder "run", and a bare "q.sock" the current one.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string refused = "cannot listen on " + endpoint.text() + ": ";
    if (const std::string unsafe = Platform::unsafeSocketFolder(folder); !unsafe.empty()) {
        throw std::runtime_error(refused + unsafe);
    }
    prepareSocketPath(path);
    std::string privateFolder;
    try {
        // rename() works only within one file system, hence a folder beside the final path rather
        // than in a general temporary place.
        privateFolder = Platform::makePrivateFolder(path);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(refused + error.what());
    }
    const std::string made = privateFolder + "/s";
    std::string fault;
    try {
        const Generic::endpoint target{asio::local::stream_protocol::endpoint(made)};
        acceptor_.open(target.protocol());
        acceptor_.bind(target);
        // Owner only at first; a configured group is let in by the next step. Nobody can connect
        // meanwhile, as listen() puts the socket in the listening state only after this method
        // returns.
        if (::chmod(made.c_str(), 0600) != 0) {
            throw std::runtime_error(std::string("cannot restrict it: ") + std::strerror(errno));
        }
        if (!settings_.socketGroup.empty()) {
            Platform::shareWithGroup(made, settings_.socketGroup);
        }
        // The name changes in one step, so clients never find a half-prepared socket, and the
        // bound socket goes on working under its new name.
        if (::rename(made.c_str(), path.c_str()) != 0) {
            throw std::runtime_error(std::string("cannot move it into place: ") +
                                     std::strerror(errno));
        }
    } catch (const std::system_error& error) {
        // std::system_error derives from std::runtime_error, so it must be caught first; its code
        // gives the system's reason alone, without the prefix of what().
        fault = error.code().message();
    } catch (const std::runtime_error& error) {
        fault = error.what();
    }
    // The file goes before its folder, because rmdir() removes only an empty one. On success
    // rename() has already emptied it. The acceptor is closed so that it is not left bound to a
    // file that no longer exists.
    if (!fault.empty()) {
        ::unlink(made.c_str());
        ::rmdir(privateFolder.c_str());
        std::error_code ignored;
        acceptor_.close(ignored);
        throw std::runtime_error(refused + fault);
    }
    ::rmdir(privateFolder.c_str());
    // Set only once the socket is in place: after a failure removeSocketFile() finds no identity
    // and touches nothing at the path.
    socketPath_ = path;
    socketIdentity_ = Platform::socketIdentity(path);
}
#endif

// Opens and binds the acceptor for either kind of endpoint, then starts listening. The result is
// the endpoint really bound: for TCP port 0 it holds the port the system picked, which the caller
// could not know otherwise. Failures are thrown as std::runtime_error.
Wire::Endpoint Server::listen(const Wire::Endpoint& endpoint) {
    Wire::Endpoint bound = endpoint;
    std::error_code error;
#if !defined(_WIN32)
    if (endpoint.kind == Wire::Endpoint::Kind::unixSocket) {
        bindUnixSocket(endpoint);
    } else
#endif
    {
        asio::ip::tcp::resolver resolver(io_);
        const auto found = resolver.resolve(endpoint.host, std::to_string(endpoint.port),
                                            asio::ip::resolver_base::numeric_service, error);
        if (error || found.empty()) {
            throw failure("cannot resolve " + endpoint.host, error);
        }
        // Only the first address found is used, so a host name with several addresses is served on
        // one of them.
        const asio::ip::tcp::endpoint address = found.begin()->endpoint();
        const Generic::endpoint target{address};
        acceptor_.open(target.protocol(), error);
        if (!error) {
            // Lets a restarted service bind while old connections on the port are still in
            // TIME_WAIT.
            acceptor_.set_option(asio::socket_base::reuse_address(true), error);
            acceptor_.bind(target, error);
        }
        if (error) {
            throw failure("cannot listen on " + endpoint.text(), error);
        }
        const Generic::endpoint local = acceptor_.local_endpoint();
        asio::ip::tcp::endpoint actual;
        // The acceptor is generic and knows its address only as raw socket address bytes; a TCP
        // endpoint has room for IPv4 and IPv6 alike and can read them.
        std::memcpy(actual.data(), local.data(), local.size());
        bound.host = actual.address().to_string();
        bound.port = actual.port();
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (!error) {
        // Needed by onDescriptorShortage(), whose direct accept would otherwise block io_ if the
        // waiting client had already gone.
        acceptor_.non_blocking(true, error);
    }
    if (error) {
        throw failure("cannot listen on " + endpoint.text(), error);
    }
    return bound;
}

// Only a plain pointer is kept, so a session must call leave() before it is destroyed. Its address
// was counted earlier, in onAccepted().
void Server::enter(Session& session) {
    const std::lock_guard<std::mutex> lock(sessionsMutex_);
    sessions_.insert(&session);
}

// Takes back what the session added: bufferBytes has to be what it grew by less what it shrank by,
// or the sum drifts. A non-empty address must have been counted by onAccepted(), since the entry
// is used without a check.
void Server::leave(Session& session, std::size_t bufferBytes) {
    bufferBytes_.fetch_sub(bufferBytes, std::memory_order_relaxed);
    const std::lock_guard<std::mutex> lock(sessionsMutex_);
    sessions_.erase(&session);
    if (!session.address().empty()) {
        const auto counted = perAddress_.find(session.address());
        // An entry at zero is erased, so the map holds only addresses that have connections now.
        if (--counted->second == 0) {
            perAddress_.erase(counted);
        }
    }
}

void Server::bufferGrew(std::size_t bytes, std::size_t sessionBytes) {
    bufferBytes_.fetch_add(bytes, std::memory_order_relaxed);
    std::size_t peak = peakSessionBuffer_.load(std::memory_order_relaxed);
    // A failed exchange loads the current value into peak, so the loop ends once another thread
    // has stored more. With 8192 against 4096, a rival's 16384 makes the exchange fail and 16384
    // the new peak, and nothing is written.
    while (sessionBytes > peak && !peakSessionBuffer_.compare_exchange_weak(peak, sessionBytes)) {
    }
}

void Server::bufferShrank(std::size_t bytes) {
    bufferBytes_.fetch_sub(bytes, std::memory_order_relaxed);
}

// The connection through that is idle the longest, claimed for closing; a frame arriving too
// slowly counts as idle since it began. nullptr when there is none. Under sessionsMutex_.
std::shared_ptr<Session> Server::claimLongestIdle(const Session* except) {
    // The session picked can become busy before it is claimed, and the claim then fails. The
    // search starts over, at most four times, so that the mutex is not held without end.
    for (int attempt = 0; attempt < 4; ++attempt) {
        Session* oldest = nullptr;
        std::int64_t oldestSince = 0;
        for (Session* session : sessions_) {
            const std::int64_t idle = session->idleSince();
            // An idleSince() of 0 means not idle, and the start of a slow frame is used instead.
            // Where that is 0 too, or the value is negative, the session is passed over. Of two
            // sessions idle since 300 and 500, the one with 300 is taken.
            const std::int64_t since = idle != 0 ? idle : session->slowSince();
            if (session != except && session->through() && since > 0 &&
                (oldest == nullptr || since < oldestSince)) {
                oldest = session;
                oldestSince = since;
            }
        }
        if (oldest == nullptr) {
            return nullptr;
        }
        if (oldest->claimIdle() || oldest->claimSlow()) {
            // The shared pointer keeps the session alive after the mutex is released; it is empty
            // if the session is already being destroyed.
            return oldest->weak_from_this().lock();
        }
    }
    return nullptr;
}

// The connection not yet through that has waited the longest, claimed for closing; nullptr when
// there is none. Under sessionsMutex_.
std::shared_ptr<Session> Server::claimLongestWaiting(const Session* except) {
    // One attempt only: if the claim fails, evict() returns false and its caller moves on, while
    // onAccepted() adopts the new connection all the same.
    Session* oldest = nullptr;
    for (Session* session : sessions_) {
        if (session != except && session->waiting() && session->idleSince() >= 0 &&
            (oldest == nullptr || session->acceptedAt() < oldest->acceptedAt())) {
            oldest = session;
        }
    }
    return oldest != nullptr && oldest->claimWaiting() ? oldest->weak_from_this().lock() : nullptr;
}

// Has the worker of the connection that claim chooses close it (with a closing frame where the
// connection is between frames).
bool Server::evict(std::shared_ptr<Session> (Server::*claim)(const Session*)) {
    std::shared_ptr<Session> chosen;
    {
        const std::lock_guard<std::mutex> lock(sessionsMutex_);
        chosen = (this->*claim)(nullptr);
    }
    if (!chosen) {
        return false;
    }
    // Called after the lock has ended, since leave() takes sessionsMutex_ too and the mutex cannot
    // be taken twice by one thread.
    chosen->worker().closeClaimed(chosen);
    return true;
}

std::string Server::fullText() const {
    return "the service is serving its limit of " + std::to_string(settings_.maxConnections) +
           " connections, none of them idle";
}

// Gives a session one of the maxConnections places. With a limit of 2 and two others through, an
// idle one of them is closed and this one passes; if neither can be claimed, the answer is full. A
// session already claimed for closing gets claimed.
Server::Passage Server::letThrough(Session& session) {
    std::shared_ptr<Session> giving;
    {
        const std::lock_guard<std::mutex> lock(sessionsMutex_);
        // Marking and counting happen under one lock, so two sessions asking at once see each
        // other and cannot both take the last place unnoticed.
        if (!session.markThrough()) {
            return Passage::claimed;
        }
        std::size_t through = 0;
        for (Session* other : sessions_) {
            // A session whose idleSince() is negative takes up no place; the one asking is left
            // out because it is already marked.
            through += other != &session && other->through() && other->idleSince() >= 0 ? 1 : 0;
        }
        if (through >= settings_.maxConnections) {
            giving = claimLongestIdle(&session);
            if (!giving) {
                return Passage::full;
            }
        }
    }
    if (giving) {
        giving->worker().closeClaimed(giving);
    }
    return Passage::through;
}

void Server::onAccepted(Worker& worker, Session::Socket socket) {
    acceptCounters_.countConnection();
    std::string address = Session::peerAddress(socket);
    std::shared_ptr<Session> giving;
    bool overAddressLimit = false;
    {
        const std::lock_guard<std::mutex> lock(sessionsMutex_);
        // A limit of 0 means none, and an empty address is neither limited nor counted.
        if (!address.empty() && settings_.maxConnectionsPerAddress != 0) {
            const auto counted = perAddress_.find(address);
            // With a limit of 3, the fourth connection from an address is refused. It is not added
            // to the count, so there is nothing to take back for it.
            overAddressLimit = counted != perAddress_.end() &&
                               counted->second >= settings_.maxConnectionsPerAddress;
        }
        if (!overAddressLimit) {
            std::size_t waiting = 0;
            for (Session* session : sessions_) {
                waiting += session->waiting() && session->idleSince() >= 0 ? 1 : 0;
            }
            // The limit on waiting connections is kept by closing the oldest one, not by refusing
            // the newcomer.
            if (waiting >= settings_.maxUnauthenticated) {
                giving = claimLongestWaiting(nullptr);
            }
            if (!address.empty()) {
                // Counted under the same lock as the check and before the worker has the socket,
                // so the entry exists by the time leave() lowers it.
                ++perAddress_[address];
            }
        }
    }
    if (giving) {
        giving->worker().closeClaimed(giving);
    }
    if (overAddressLimit) {
        worker.refuse(std::move(socket), Wire::FailureCode::serviceUnavailable,
                      "the service serves at most " +
                          std::to_string(settings_.maxConnectionsPerAddress) +
                          " connections from one address, and " + address + " has them");
        return;
    }
    worker.adopt(std::move(socket), std::move(address));
}

// No descriptor for a new connection: a connection not yet through, else an idle one, makes
// room, else the reserve descriptor is used to accept the client and tell it why it is refused.
void Server::onDescriptorShortage() {
    if (!evict(&Server::claimLongestWaiting) && !evict(&Server::claimLongestIdle)) {
        // Giving up the reserve frees the one descriptor that the accept below needs. The refused
        // socket has to be closed before restore(), which takes a descriptor again.
        reserve_.release();
        std::error_code error;
        Generic::socket refused(io_);
        acceptor_.accept(refused, error);
        if (!error) {
            const std::string text = "the service has no file descriptor left for a connection";
            log_.write("connection ended: " +
                       std::to_string(Wire::FailureCode::serviceUnavailable) + " " + text);
            acceptCounters_.countRefusal(Wire::FailureCode::serviceUnavailable);
            // Non-blocking, so that a slow client cannot hold up io_, which also serves accepts
            // and signals.
            refused.non_blocking(true, error);
            char drained[4096];
            // Closing a TCP socket with unread input resets the connection, which can cost the
            // client the failure frame. So what has arrived is read first, at most 16 times 4096
            // bytes, ending early when nothing is left.
            for (int reads = 0; reads < 16 && !error; ++reads) {
                refused.read_some(asio::buffer(drained), error);
            }
            const Wire::EncodedHeader header = Wire::encode(Wire::FrameHeader{
                Wire::FrameType::failure, static_cast<std::uint32_t>(text.size()), 0,
                static_cast<std::uint32_t>(Wire::FailureCode::serviceUnavailable)});
            const std::array<asio::const_buffer, 2> frame = {asio::buffer(header),
                                                             asio::buffer(text)};
            refused.write_some(frame, error);
            refused.shutdown(asio::socket_base::shutdown_both, error);
            refused.close(error);
        }
        reserve_.restore();
    }
    // A claimed connection gives its descriptor back only when its worker has closed it, so
    // accepting resumes after a short wait. The wait also keeps a lasting shortage from becoming a
    // busy loop.
    retry_.expires_after(std::chrono::milliseconds(1));
    retry_.async_wait([this](const std::error_code& waited) {
        if (!waited) {
            accept();
        }
    });
}

// Keeps one accept pending and picks workers in turn: with three, 0, 1, 2, then 0 again. The new
// socket belongs to the worker's loop from the start, while the handler runs on io_, so
// nextWorker_ needs no lock.
void Server::accept() {
    Worker& worker = *workers_[nextWorker_];
    nextWorker_ = (nextWorker_ + 1) % workers_.size();
    acceptor_.async_accept(worker.io(),
                           [this, &worker](const std::error_code& error, Generic::socket socket) {
                               // A connection accepted just as the stop began still goes to its
                               // worker instead of being dropped, but no further accept is
                               // started.
                               if (error == asio::error::operation_aborted || stopping_) {
                                   if (!error) {
                                       onAccepted(worker, std::move(socket));
                                   }
                                   return;
                               }
                               if (outOfDescriptors(error)) {
                                   onDescriptorShortage();
                                   return;
                               }
                               if (error) {
                                   // Out of memory for a moment, or the client gave up: try again
                                   // shortly.
                                   log_.write("accept failed: " + error.message());
                                   retry_.expires_after(std::chrono::milliseconds(50));
                                   retry_.async_wait([this](const std::error_code& waited) {
                                       if (!waited) {
                                           accept();
                                       }
                                   });
                                   return;
                               }
                               onAccepted(worker, std::move(socket));
                               accept();
                           });
}

// Runs on io_ while the workers go on counting, so the figures are each read at a slightly
// different moment.
void Server::reportStats() const {
    std::size_t connections = 0;
    {
        const std::lock_guard<std::mutex> lock(sessionsMutex_);
        connections = sessions_.size();
    }
    RequestTotals totals;
    for (const std::unique_ptr<Worker>& worker : workers_) {
        worker->counters().addTo(totals);
    }
    const Service::ByteBudget& budget = service_.budget();
    // One write for the whole line: a reader of the stream never sees half of it, and lines of
    // other threads never land inside it.
    RequestLog::stamp(
        stderr, "stats connections=" + std::to_string(connections) +
                    " queued-bytes=" + std::to_string(budget.used()) + " peak-queued-bytes=" +
                    std::to_string(budget.peak()) + " limit=" + std::to_string(budget.limit()) +
                    " buffer-bytes=" + std::to_string(bufferBytes_.load()) +
                    " peak-connection-buffer-bytes=" + std::to_string(peakSessionBuffer_.load()) +
                    " receives=" + std::to_string(totals.receives) +
                    " sends=" + std::to_string(totals.sends));
}

// One wait delivers one signal, so each branch that expects more signals arms it again. An error
// means that the wait was cancelled, and ends the chain.
void Server::waitForSignals() {
    signals_.async_wait([this](const std::error_code& error, int signal) {
        if (error) {
            return;
        }
#ifdef SIGUSR1
        if (signal == SIGUSR1) {
            reportStats();
            waitForSignals();
            return;
        }
#endif
#ifdef SIGHUP
        if (signal == SIGHUP) {
            // The log comes first, so that the faults of the reload are written to the newly
            // opened file.
            log_.reopen();
            for (const std::string& fault : settings_.security->reload()) {
                log_.notice("SIGHUP: " + fault);
            }
            waitForSignals();
            return;
        }
#endif
        (void)signal; // only compared where the system has the signals above
        if (stopping_) {
            io_.stop(); // a second stop signal: stop waiting for the connections
            return;
        }
        beginShutdown();
        waitForSignals();
    });
}

// Starts the orderly stop and returns; io_ keeps running until the workers are drained or the time
// is up. stopping_ is set first, as the accept handler and a second stop signal go by it.
void Server::beginShutdown() {
    stopping_ = true;
    accepting_.store(false);
    std::error_code ignored;
    // Closing aborts the pending accept. The socket file goes right after it, so that a successor
    // finds its path free.
    acceptor_.close(ignored);
    removeSocketFile();
    // Otherwise a retry still waiting would call accept() on the closed acceptor.
    retry_.cancel();
    if (const std::string fault = Platform::notifyServiceManager("STOPPING=1"); !fault.empty()) {
        log_.notice("cannot tell the service manager that it stops: " + fault);
    }
    log_.notice("stopping: waiting for the requests in progress");
    for (const std::unique_ptr<Worker>& worker : workers_) {
        worker->drain();
    }
    shutdownDeadline_.expires_after(settings_.shutdownTimeout);
    shutdownDeadline_.async_wait([this](const std::error_code& error) {
        if (!error) {
            log_.notice("stopping: the shutdown timeout passed; closing the connections left");
            io_.stop();
        }
    });
}

void Server::workerDrained() {
    // Posting to io_ means that drainedWorkers_ is changed in one thread only and needs no lock.
    // Each worker must report once: with three workers, the third report ends run().
    asio::post(io_, [this] {
        if (++drainedWorkers_ == workers_.size()) {
            io_.stop();
        }
    });
}

// Gathers the figures without stopping the workers, so they need not add up exactly.
ServerFigures Server::figures() {
    ServerFigures figures;
    {
        const std::lock_guard<std::mutex> lock(sessionsMutex_);
        figures.connections = sessions_.size();
    }
    figures.census = service_.census();
    const Service::ByteBudget& budget = service_.budget();
    figures.heldBytes = budget.used();
    figures.heldBytesPeak = budget.peak();
    figures.heldBytesLimit = budget.limit();
    figures.connectionBufferBytes = bufferBytes_.load(std::memory_order_relaxed);
    // The accepting side has counters of its own, for connections accepted and clients refused for
    // want of a descriptor; without them the totals would lack both.
    acceptCounters_.addTo(figures.totals);
    for (const std::unique_ptr<Worker>& worker : workers_) {
        worker->counters().addTo(figures.totals);
    }
    return figures;
}

// One worker that has not been around its loop recently is enough for false; all are measured
// against the same moment.
bool Server::live() const {
    const auto now = std::chrono::steady_clock::now();
    for (const std::unique_ptr<Worker>& worker : workers_) {
        if (!worker->recentlyAround(now)) {
            return false;
        }
    }
    return true;
}

// Serves until io_ is stopped. The workers start first, so that an accepted connection finds a
// running loop. onReady runs in this thread before io_ does: clients that connect meanwhile wait
// in the system's queue, and signals are handled once it returns.
void Server::run(const std::function<void()>& onReady) {
    for (const std::unique_ptr<Worker>& worker : workers_) {
        worker->start();
    }
    if (settings_.clientExpiry) {
        expiry_ = std::make_unique<ClientExpiry>(service_, log_, *settings_.clientExpiry);
    }
    waitForSignals();
    accept();
    accepting_.store(true);
    onReady();
    io_.run();
    accepting_.store(false);
    // Expiry ends here, but the workers run on until the destructor stops them.
    expiry_.reset();
}

} // namespace Velmora::Net::VmQuorvane::Server
