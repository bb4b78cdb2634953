// Registers two clients of one server with the Quorvane service and prints the clients each one
// shares its events with.
#include <iostream>
#include <string>
#include <vector>

#include <vmqrv/vmqrv.h>

namespace {

void print(const std::string& who, const std::vector<std::string>& sharedClients) {
    std::cout << who << " shares events with " << sharedClients.size() << " client(s)";
    for (const std::string& id : sharedClients) {
        std::cout << ' ' << id;
    }
    std::cout << '\n';
}

} // namespace

int main() {
    using Velmora::Net::VmQuorvane::Client::Exception;
    using Velmora::Net::VmQuorvane::Client::VmQRVConnection;
    using Velmora::Net::VmQuorvane::Client::VmQRVProtocolException;
    using Velmora::Net::VmQuorvane::Util::DomException;

    try {
        // Each connection keeps its own server and client ID, so two clients need two objects.
        VmQRVConnection dispatcher;
        VmQRVConnection monitor;
        // A wrong answer gives a nonzero status, but a failed exchange throws and never reaches
        // this branch.
        if (dispatcher.getStatus() != 0) {
            std::cerr << "the service does not answer the status check\n";
            return 1;
        }

        std::string server = "example-server";
        std::string dispatcherId = "dispatcher";
        std::string monitorId = "monitor";
        std::string locale = "en_GB";
        std::vector<std::string> sharedClients;
        // The connection stores these IDs and sends them as headers with its later requests.
        dispatcher.registerClient(server, dispatcherId, locale, sharedClients);
        print(dispatcherId, sharedClients);

        // registerClient appends to the list; without clearing, the monitor's printout would
        // include the dispatcher's IDs too.
        sharedClients.clear();
        monitor.registerClient(server, monitorId, locale, sharedClients);
        print(monitorId, sharedClients);

        sharedClients.clear();
        // Asked again because the dispatcher's first list was fetched before the monitor
        // registered.
        dispatcher.getSharedClients(sharedClients);
        print(dispatcherId, sharedClients);

        sharedClients.clear();
        monitor.unregisterClient(sharedClients);
        // Appends to the monitor's list, which does no harm because neither answer is printed.
        dispatcher.unregisterClient(sharedClients);
        return 0;
    } catch (const Exception& e) {
        std::cerr << "request failed: " << e.getMessage() << " (type " << e.getType() << ")\n";
    } catch (const DomException& e) {
        std::cerr << "unexpected answer: " << e.getMessage() << '\n';
    } catch (VmQRVProtocolException* e) {
        // getSharedClients reports an unregistered connection by pointer.
        std::cerr << "request failed: " << e->getMessage() << " (type " << e->getType() << ")\n";
        // The thrower used new and keeps no pointer, so the object must be deleted here.
        delete e;
    }
    return 1;
}
