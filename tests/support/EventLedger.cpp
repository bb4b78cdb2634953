/*
 * Records what clients put and fetch during a load, then replays the records to find breaches of
 * the delivery contract. Groups are added first, since parsing an answer looks senders up in the
 * shared ID map without a lock. During the load each client appends to its own puts and answers,
 * and judges nothing. Afterwards the check walks the answers of each reader in the order they were
 * recorded and compares them with the puts of the senders, while the totals are counted in a
 * separate pass.
 */
#include "tests/support/EventLedger.h"

#include <stdexcept>

namespace Velmora::Net::VmQuorvane::Testing {

// The put is recorded as unanswered before its body is handed out. The outcome calls change the
// last entry, so each put needs its outcome set before the next one is numbered. After two puts
// the third body of g0c1 is "g0c1:2;".
std::string EventLedger::Client::nextEvent() {
    puts_.push_back(Put::unanswered);
    return id_ + ":" + std::to_string(puts_.size() - 1) + ";";
}

// Cuts the text at each ';' and stores the answer only once all of it has parsed, so a throw
// leaves the client's records as they were. An answer without events is stored too and takes an
// index.
std::size_t EventLedger::Client::received(std::string_view events) {
    Answer answer;
    // Keeps the count as it stood at this answer, so that a later cut-off cannot excuse an earlier
    // disorder.
    answer.cutOffsBefore = cutOffs_;
    while (!events.empty()) {
        const std::size_t end = events.find(';');
        const std::size_t colon = events.find(':');
        // A missing colon gives npos, which is greater than any real end, so the second test
        // covers it too.
        if (end == std::string_view::npos || colon > end) {
            throw std::invalid_argument("not an event of the ledger: " + std::string(events));
        }
        const auto sender = ledger_.byId_.find(events.substr(0, colon));
        // In "g0c1:4;" the colon is at 4 and the end at 6, so one character, "4", is the number.
        // An unknown ID becomes -1 and is left for check() to report.
        answer.events.push_back(
            Event{sender == ledger_.byId_.end() ? -1 : sender->second,
                  std::stoi(std::string(events.substr(colon + 1, end - colon - 1)))});
        events.remove_prefix(end + 1);
    }
    answers_.push_back(std::move(answer));
    if (!answers_.back().events.empty()) {
        lastWithEvents_ = answers_.size();
    }
    return answers_.size() - 1;
}

void EventLedger::Client::lastMayComeAgain() {
    // Zero means that no answer has held events yet. With two answers holding events and then an
    // empty one, the value is 2 and index 1 is marked.
    if (lastWithEvents_ != 0) {
        mayComeAgain(lastWithEvents_ - 1);
    }
}

std::vector<EventLedger::Client*> EventLedger::addGroup(int size) {
    std::vector<Client*> added;
    const std::size_t group = groups_.size();
    groups_.emplace_back();
    for (int member = 0; member < size; ++member) {
        const std::string id = "g" + std::to_string(group) + "c" + std::to_string(member);
        const int index = static_cast<int>(clients_.size());
        // The deque keeps its elements in place as it grows at the end, so the pointers given out
        // here and kept in groups_ stay valid when more groups are added.
        clients_.push_back(Client(*this, id, index, group));
        added.push_back(&clients_.back());
        byId_[id] = index;
        groups_.back().push_back(&clients_.back());
    }
    return added;
}

std::vector<std::string> EventLedger::check(std::size_t limit) const {
    std::vector<std::string> findings;
    std::size_t found = 0;
    const auto report = [&](const std::string& finding) {
        // Counts findings past the limit as well: 23 findings with a limit of 20 give 20 texts and
        // "and 3 more".
        if (found++ < limit) {
            findings.push_back(finding);
        }
    };
    for (const Client& reader : clients_) {
        const std::string at = " at " + reader.id_;
        // For each sender: the latest answer of each of its events (-1: not come), and the last
        // of its events delivered for the first time.
        std::vector<std::vector<long>> seen;
        for (const Client& sender : clients_) {
            seen.emplace_back(sender.puts_.size(), -1);
        }
        std::vector<int> last(clients_.size(), -1);
        std::size_t late = 0; // answers with events that came after later ones
        for (std::size_t index = 0; index < reader.answers_.size(); ++index) {
            const Client::Answer& answer = reader.answers_[index];
            bool lateHere = false;
            for (const Client::Event& event : answer.events) {
                if (event.sender < 0) {
                    report("an event of an unknown sender came" + at);
                    continue;
                }
                const Client& sender = clients_[static_cast<std::size_t>(event.sender)];
                const std::string name = sender.id_ + ":" + std::to_string(event.n);
                // Tested before the event is noted in seen, so a stray delivery affects neither
                // the order nor the repeat checks.
                if (sender.group_ != reader.group_ || &sender == &reader) {
                    report(name + " came" + at + ", which is not a recipient of it");
                    continue;
                }
                // The range test comes first because it guards the index. An unsure put passes, as
                // it may have been applied.
                if (event.n < 0 || static_cast<std::size_t>(event.n) >= sender.puts_.size() ||
                    sender.puts_[static_cast<std::size_t>(event.n)] == Client::Put::unanswered) {
                    report(name + " came" + at + " but was never put");
                    continue;
                }
                long& before = seen[static_cast<std::size_t>(sender.index_)]
                                   [static_cast<std::size_t>(event.n)];
                if (before >= 0) {
                    if (!reader.answers_[static_cast<std::size_t>(before)].mayComeAgain) {
                        report(name + " came again" + at + " after an acknowledged answer (" +
                               std::to_string(before) + ", again in " + std::to_string(index) +
                               ")");
                    }
                    // Moves on to this answer, so a further repeat is judged by the latest answer
                    // that held the event, not by the first.
                    before = static_cast<long>(index);
                    continue;
                }
                before = static_cast<long>(index);
                int& previous = last[static_cast<std::size_t>(sender.index_)];
                if (event.n < previous) {
                    if (answer.cutOffsBefore == 0) {
                        report(name + " came" + at + " after " + sender.id_ + ":" +
                               std::to_string(previous) + " with no fetch cut off");
                    }
                    // The highest number stays in place: for 0, 2, 1, 3 only 1 is late, and 3 is
                    // still in order. Several late events in one answer count once.
                    lateHere = true;
                    continue;
                }
                previous = event.n;
            }
            late += lateHere ? 1 : 0;
        }
        if (late > static_cast<std::size_t>(reader.cutOffs_)) {
            report("events out of order in " + std::to_string(late) + " answers" + at + ", with " +
                   std::to_string(reader.cutOffs_) + " fetches cut off");
        }
        for (const Client* sender : groups_[reader.group_]) {
            if (sender == &reader) {
                continue;
            }
            const std::vector<long>& came = seen[static_cast<std::size_t>(sender->index_)];
            for (std::size_t n = 0; n < sender->puts_.size(); ++n) {
                // Only answered puts must arrive; an unsure one may be missing without a finding.
                if (sender->puts_[n] == Client::Put::answered && came[n] < 0) {
                    report("answered put " + sender->id_ + ":" + std::to_string(n) + " never came" +
                           at);
                }
            }
        }
    }
    if (found > limit) {
        findings.push_back("and " + std::to_string(found - limit) + " more");
    }
    return findings;
}

EventLedger::Totals EventLedger::totals() const {
    Totals totals;
    for (const Client& client : clients_) {
        totals.answeredPuts += client.answered_;
        // Made anew for each recipient, so one event reaching two clients is two deliveries and no
        // repeat.
        std::vector<std::vector<bool>> seen;
        for (const Client& sender : clients_) {
            seen.emplace_back(sender.puts_.size());
        }
        for (const Client::Answer& answer : client.answers_) {
            for (const Client::Event& event : answer.events) {
                ++totals.deliveries;
                // Events that cannot be indexed still count as deliveries, but never as repeats.
                if (event.sender < 0 || event.n < 0 ||
                    static_cast<std::size_t>(event.n) >=
                        seen[static_cast<std::size_t>(event.sender)].size()) {
                    continue;
                }
                // Indexing a vector<bool> yields a temporary proxy, which a plain auto& could not
                // bind; writing through it sets the stored bit.
                auto&& mark =
                    seen[static_cast<std::size_t>(event.sender)][static_cast<std::size_t>(event.n)];
                totals.repeats += mark ? 1 : 0;
                mark = true;
            }
        }
    }
    return totals;
}

} // namespace Velmora::Net::VmQuorvane::Testing
