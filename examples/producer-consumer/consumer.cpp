// Consumer: registers as client "shipping" of server ID "orders", says "ready" once it is
// registered, then fetches its events every 50 ms and writes them until COUNT events (lines) have
// arrived or 10 seconds have passed. The service is the one VMQRV_ENDPOINT names.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <vmqrv/vmqrv.h>

int main(int argc, char** argv) {
    using namespace Velmora::Net::VmQuorvane::Client;

    if (argc != 2) {
        std::cerr << "usage: consumer COUNT\n";
        return 2;
    }
    const long wanted = std::strtol(argv[1], nullptr, 10);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    try {
        VmQRVConnection connection;
        std::string server = "orders", client = "shipping", locale = "en_GB";
        std::vector<std::string> shared;
        connection.registerClient(server, client, locale, shared);
        std::cout << "ready" << std::endl;
        long received = 0;
        while (received < wanted && std::chrono::steady_clock::now() < deadline) {
            std::string events, correlation = "consumer";
            connection.getEvents(events, shared, correlation);
            for (const char c : events) {
                received += c == '\n';
            }
            std::cout << events << std::flush;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        connection.unregisterClient(shared);
        return received == wanted ? 0 : 1;
    } catch (const Exception& e) {
        std::cerr << "consumer: " << e.getMessage() << " (type " << e.getType() << ")\n";
        return 1;
    }
}
