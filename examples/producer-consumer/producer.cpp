// Producer: registers as client "billing" of server ID "orders" and puts one event per order
// number given on the command line, each as one line. Prints whom each event was delivered to.
// The service is the one VMQRV_ENDPOINT names, for example unix:/tmp/quorvane.sock.
#include <iostream>
#include <string>
#include <vector>

#include <vmqrv/vmqrv.h>

int main(int argc, char** argv) {
    using namespace Velmora::Net::VmQuorvane::Client;

    try {
        VmQRVConnection connection;
        std::string server = "orders", client = "billing", locale = "en_GB";
        std::vector<std::string> shared;
        connection.registerClient(server, client, locale, shared);
        for (int i = 1; i < argc; ++i) {
            std::string events = "order " + std::string(argv[i]) + " paid\n";
            std::string correlation = "order-" + std::string(argv[i]);
            std::vector<std::string> deliveredTo;
            connection.putEvents(events, deliveredTo, correlation);
            std::cout << "order " << argv[i] << " delivered to " << deliveredTo.size()
                      << " client(s)\n";
        }
        return 0;
    } catch (const Exception& e) {
        std::cerr << "producer: " << e.getMessage() << " (type " << e.getType() << ")\n";
        return 1;
    }
}
