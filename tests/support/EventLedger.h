#ifndef VMQRV_TESTS_SUPPORT_EVENTLEDGER_H
#define VMQRV_TESTS_SUPPORT_EVENTLEDGER_H

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Velmora::Net::VmQuorvane::Testing {

// Counts every event of a load, then checks the delivery contract over what came:
// - every answered put reaches each other client of its sender's group;
// - nothing comes that was not put, or that went to another group;
// - an event comes again only after an answer holding it that may not have been acknowledged
//   (marked so by the test: its service was killed with the acknowledgement in flight);
// - the first deliveries of each sender's events keep the order they were put in, but for
//   events held back by a fetch whose answer was cut off, which come later, at most in as many
//   answers as fetches were cut off.
// Each client is used by one thread at a time; check() runs once the load has ended.
class EventLedger {
public:
    class Client {
    public:
        const std::string& id() const { return id_; }
        const std::string& serverId() const { return serverId_; }
        // The body of the client's next put, "ID:N;", numbered from 0.
        std::string nextEvent();
        // The outcome of the put of the last nextEvent(): answered, or cut off (it may or may
        // not have been applied).
        void putAnswered() {
            puts_.back() = Put::answered;
            ++answered_;
        }
        void putUnsure() { puts_.back() = Put::unsure; }
        // A getEvents answer read whole (its events as they came); returns its index.
        std::size_t received(std::string_view events);
        // The acknowledgement of that answer may not have been processed: its events may come
        // again.
        void mayComeAgain(std::size_t answer) { answers_.at(answer).mayComeAgain = true; }
        // The same for the last answer that held events, if any.
        void lastMayComeAgain();
        // A getEvents whose answer did not come whole: its events stay leased and come after
        // events put after them.
        void fetchCutOff() { ++cutOffs_; }
        std::size_t answeredPuts() const { return answered_; }

    private:
        friend class EventLedger;
        struct Event {
            int sender; // the index of its client in the ledger, -1 for an unknown one
            int n;
        };
        struct Answer {
            std::vector<Event> events;
            bool mayComeAgain = false;
            int cutOffsBefore = 0;
        };
        Client(const EventLedger& ledger, std::string id, int index, std::size_t group)
            : ledger_(ledger), id_(std::move(id)), serverId_("S" + std::to_string(group)),
              index_(index), group_(group) {}

        const EventLedger& ledger_;
        std::string id_;
        std::string serverId_;
        int index_;
        std::size_t group_;
        enum class Put : char { unanswered, answered, unsure };
        std::vector<Put> puts_; // by number
        std::size_t answered_ = 0;
        std::vector<Answer> answers_;
        std::size_t lastWithEvents_ = 0; // 1 + the index of the last answer with events
        int cutOffs_ = 0;
    };

    struct Totals {
        std::size_t answeredPuts = 0;
        std::size_t deliveries = 0; // every event as it came to each recipient
        std::size_t repeats = 0;    // deliveries of an event that had come before
    };

    // A group of clients, the clients of one server ID "S<n>" for the n-th group (from 0),
    // named "g<n>c<m>": each one's events go to all the others.
    std::vector<Client*> addGroup(int size);

    // What broke the contract, at most `limit` findings and then their count; empty when it held.
    std::vector<std::string> check(std::size_t limit = 20) const;
    Totals totals() const;

private:
    std::deque<Client> clients_;
    std::map<std::string, int, std::less<>> byId_; // the index in clients_
    std::vector<std::vector<const Client*>> groups_;
};

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
