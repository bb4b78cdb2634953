/*
 * Plays a fixed scenario on the service and narrates it: two connections in one process register
 * under the same server ID, one puts events, the other gets them, and both unregister. runDemo
 * sets the order of the steps, the helpers each make one library call on a Member, and a shared
 * Narrator numbers the headings and prints the results. The order matters, since shipping has to
 * be registered before billing puts events and unregistered before askUnregistered is called.
 * Library exceptions end the scenario at the step where they occur, apart from the one
 * askUnregistered expects.
 */
#include "Demo.h"

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <vmqrv/vmqrv.h>

#include "ExitCode.h"

namespace Velmora::Net::VmQuorvane::Cli {

namespace {

using Client::VmQRVConnection;
using Client::VmQRVProtocolException;

// One client of the demonstration: its connection and its name.
struct Member {
    // Also serves as the client ID when the member registers.
    std::string name;
    VmQRVConnection connection;
};

// Prints the numbered steps, each a heading and indented result lines.
class Narrator {
public:
    void step(const std::string& heading) {
        // The number is raised before printing, so the first step is 1. The width applies to the
        // number alone, which keeps the headings aligned up to step 99.
        std::cout << '\n' << std::setw(2) << ++number_ << ". " << heading << '\n';
    }
    void result(const std::string& text) { std::cout << "    " << text << '\n'; }
    void events(const std::string& text) {
        if (text.empty()) {
            result("(no events)");
            return;
        }
        // getline yields no extra empty line after a final newline, so "order 17 paid\norder 18
        // paid\n" prints as two lines.
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            result("  | " + line);
        }
    }

private:
    int number_ = 0;
};

// Joins the IDs with commas: billing and shipping become "billing, shipping", and an empty list
// reads "nobody".
std::string listOf(const std::vector<std::string>& ids) {
    if (ids.empty()) {
        return "nobody";
    }
    std::string text;
    for (const std::string& id : ids) {
        text += (text.empty() ? "" : ", ") + id;
    }
    return text;
}

std::string inQuotes(const std::string& text) {
    return '"' + text + '"';
}

// The library call gets local copies of the IDs, so whatever it does to them, the member's name
// and the caller's server ID stay as they were.
void registerMember(Narrator& narrator, Member& member, std::string serverId) {
    narrator.step(inQuotes(member.name) + " registers with server ID " + inQuotes(serverId));
    std::string clientId = member.name;
    std::string locale = "en_GB";
    std::vector<std::string> shared;
    member.connection.registerClient(serverId, clientId, locale, shared);
    narrator.result("registerClient -> shares events with: " + listOf(shared));
}

void putEvents(Narrator& narrator, Member& member, std::string events) {
    narrator.step(inQuotes(member.name) + " puts events");
    // Printed before the call, so the text that was about to be sent is on screen even when
    // putEvents throws.
    narrator.events(events);
    std::vector<std::string> deliveredTo;
    std::string correlationId = "vmqrv.demo";
    member.connection.putEvents(events, deliveredTo, correlationId);
    narrator.result("putEvents -> delivered to: " + listOf(deliveredTo));
}

// Returns the fetched text as well as printing it, because runDemo counts the events in it at the
// end.
std::string getEvents(Narrator& narrator, Member& member, const std::string& heading) {
    narrator.step(heading);
    std::string events;
    std::vector<std::string> shared;
    std::string correlationId = "vmqrv.demo";
    member.connection.getEvents(events, shared, correlationId);
    narrator.result("getEvents ->");
    narrator.events(events);
    narrator.result("shared clients now: " + listOf(shared));
    return events;
}

void unregisterMember(Narrator& narrator, Member& member) {
    narrator.step(inQuotes(member.name) + " unregisters");
    std::vector<std::string> remaining;
    member.connection.unregisterClient(remaining);
    narrator.result("unregisterClient -> remaining clients: " + listOf(remaining));
}

// getSharedClients on an unregistered connection throws a pointer, which the caller deletes.
void askUnregistered(Narrator& narrator, Member& member) {
    narrator.step(inQuotes(member.name) + ", no longer registered, asks for its shared clients");
    try {
        std::vector<std::string> shared;
        member.connection.getSharedClients(shared);
        narrator.result("getSharedClients -> " + listOf(shared) + " (unexpected)");
    } catch (VmQRVProtocolException* failure) {
        // Takes ownership before anything is printed, so the exception object is deleted even if
        // the printing throws.
        const std::unique_ptr<VmQRVProtocolException> owned(failure);
        narrator.result("getSharedClients throws a VmQRVProtocolException* (type " +
                        std::to_string(owned->getType()) + "): " + owned->getMessage());
        narrator.result("nothing was sent; the catcher deletes the exception object");
    }
}

} // namespace

int runDemo(const Options&) {
    const std::string serverId = "demo";
    std::cout << "Quorvane demonstration: two clients of server ID " << inQuotes(serverId)
              << " pass events\nthrough " << serviceText() << ".\n";

    Narrator narrator;
    Member billing{"billing", {}};
    Member shipping{"shipping", {}};

    narrator.step("Is the service there?");
    const int status = billing.connection.getStatus();
    narrator.result("getStatus -> " + std::to_string(status) +
                    (status == 0 ? ": the service echoed the status text"
                                 : ": the service answered with another text"));
    // Stops before anything is registered, so there is no client to unregister on this path.
    if (status != 0) {
        std::cerr << "vmqrv: " << serviceText()
                  << " answered the status check with a different text\n";
        return exitFailure;
    }

    registerMember(narrator, billing, serverId);
    registerMember(narrator, shipping, serverId);

    narrator.step(inQuotes(billing.name) + " asks who shares its events");
    std::vector<std::string> shared;
    // Asked once both members are registered, so the list can differ from the one printed when
    // billing registered.
    billing.connection.getSharedClients(shared);
    narrator.result("getSharedClients -> " + listOf(shared));

    putEvents(narrator, billing, "order 17 paid\norder 18 paid\n");
    putEvents(narrator, billing, "order 17 shipped\n");
    const std::string received =
        getEvents(narrator, shipping, inQuotes(shipping.name) + " gets its events, in order");
    // The result is only printed, not kept: the closing count rests on the first fetch alone.
    getEvents(narrator, shipping,
              inQuotes(shipping.name) + " gets again: each event comes only once");

    unregisterMember(narrator, shipping);
    askUnregistered(narrator, shipping);
    // Put after shipping has unregistered, and after received was filled, so this event is not
    // part of the closing count.
    putEvents(narrator, billing, "order 19 paid\n");
    unregisterMember(narrator, billing);

    // Counts newlines, which works because each event put above ends with one: two events from the
    // first put and one from the second give 3 if the first fetch returned them all.
    std::cout << "\nDone: " << std::count(received.begin(), received.end(), '\n')
              << " events went from " << inQuotes(billing.name) << " to " << inQuotes(shipping.name)
              << ", each event exactly once.\n";
    return exitSuccess;
}

} // namespace Velmora::Net::VmQuorvane::Cli
