// Writes a shared-clients document with the library's data objects and prints it.
#include <iostream>
#include <string>
#include <vector>

#include <vmqrv/vmqrv.h>

int main() {
    using Velmora::Net::VmQuorvane::Util::XmlStream;
    using Velmora::Schemas::VmQuorvane::_2009_06::Base::SharedClientIDs;

    SharedClientIDs clients;
    clients.setSharedClients({"desk-01", "desk-02"});
    // Holds & and <, which XML text cannot carry unescaped.
    clients.addSharedClientID("R&D <lab>");

    XmlStream stream;
    // The element name comes from the caller, not from the object.
    clients.outputXML(stream, "SharedClientIDs");
    std::cout << stream.str() << '\n';

    std::vector<std::string> ids;
    // Starts empty, so its size counts just the object's IDs: two set together and one added.
    clients.getSharedClients(ids);
    std::cout << ids.size() << " client IDs written\n";
    return 0;
}
