// Asks the Quorvane service whether it answers and prints the result.
#include <iostream>

#include <vmqrv/vmqrv.h>

int main() {
    using Velmora::Net::VmQuorvane::Client::Exception;
    using Velmora::Net::VmQuorvane::Client::VmQRVConnection;

    try {
        VmQRVConnection connection;
        // Gives 0 when the service sends back the same text it was sent and -2 for any other
        // answer; a failed exchange throws instead.
        const int status = connection.getStatus();
        std::cout << "getStatus: " << status
                  << (status == 0 ? " (the service answers)" : " (unexpected answer)") << '\n';
        // Scripts can test the exit code: 0 only for the expected answer.
        return status == 0 ? 0 : 1;
    } catch (const Exception& e) {
        std::cerr << "getStatus failed: " << e.getMessage() << " (type " << e.getType() << ")\n";
        return 1;
    }
}
