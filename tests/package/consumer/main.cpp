// A minimal application of the installed package: checks the version, asks the embedded service
// for its status and writes a shared-clients document.
#include <cstring>
#include <iostream>

#include <vmqrv/vmqrv.h>

#ifdef VMQRV_CONSUMER_CXX20
static_assert(__cplusplus >= 202002L,
              "the package's flags must leave the standard to the consumer");
#endif

using Velmora::Net::VmQuorvane::Client::Exception;
using Velmora::Net::VmQuorvane::Client::VmQRVConnection;
using Velmora::Net::VmQuorvane::Util::XmlStream;
using Velmora::Schemas::VmQuorvane::_2009_06::Base::SharedClientIDs;

int main(int argc, char** argv) {
    // The argument is the version expected. It must equal both what the linked library reports and
    // what the headers define, so headers and a library of different versions fail here. The count
    // is tested first because argv[1] is a null pointer when no argument was given.
    if (argc != 2 || std::strcmp(argv[1], Velmora::Net::VmQuorvane::libraryVersion()) != 0 ||
        std::strcmp(argv[1], VMQRV_VERSION_STRING) != 0) {
        std::cerr << "version mismatch: library " << Velmora::Net::VmQuorvane::libraryVersion()
                  << ", headers " << VMQRV_VERSION_STRING << "\n";
        return 1;
    }
    try {
        VmQRVConnection connection;
        if (connection.getStatus() != 0) {
            std::cerr << "status check failed\n";
            return 1;
        }
    } catch (const Exception& e) {
        std::cerr << "exception: " << e.getMessage() << "\n";
        return 1;
    }
    SharedClientIDs ids;
    ids.addSharedClientID("a&b");
    XmlStream stream;
    ids.outputXML(stream, "Doc");
    // The ID "a&b" must come out as "a&amp;b". Only that part is looked for, so the prefix and
    // layout around it do not matter here.
    if (stream.str().find("a&amp;b") == std::string::npos) {
        std::cerr << "unexpected document: " << stream.str() << "\n";
        return 1;
    }
    std::cout << "ok\n";
    return 0;
}
