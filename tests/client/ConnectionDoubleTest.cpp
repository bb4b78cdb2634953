/*
 * Splits the flat call log of the channel double back into requests and puts a connection into the
 * registered state for the fixtures. A test scripts answers, runs connection methods and then
 * reads the requests. SetUp resets the channel first, because the double is one instance that
 * outlives a test.
 */
#include "tests/client/ConnectionDoubleTest.h"

#include "client/XmlPlatform.h"

namespace Velmora::Net::VmQuorvane::Client {

void ConnectionDoubleTest::SetUp() {
    channel_.reset();
}

void ConnectionDoubleTest::TearDown() {
    // Every connection of a test is gone, so the XML library must be terminated again.
    EXPECT_FALSE(isXmlPlatformInitialised());
}

std::vector<SentRequest> ConnectionDoubleTest::requests() const {
    std::vector<SentRequest> sent;
    bool expectBlock = true;
    for (const Testing::ChannelCall& call : channel_.calls()) {
        if (call.function == "VmQrv_Complete" || call.function == "VmQrv_Init") {
            expectBlock = true;
        } else if (call.function == "VmQrv_SendNoAck" && expectBlock) {
            SentRequest request;
            request.block = call.text;
            // The walk needs the empty line that closes a block: in "A=b\r\n\r\n" the first search
            // gives 3, the next starts at 5 and finds 5, which ends it.
            for (std::size_t start = 0, end; (end = call.text.find("\r\n", start)) != start;
                 start = end + 2) {
                const std::string line = call.text.substr(start, end - start);
                const std::size_t equals = line.find('=');
                request.headers[line.substr(0, equals)] = line.substr(equals + 1);
            }
            sent.push_back(request);
            expectBlock = false;
        } else if (call.function == "VmQrv_SendNoAck") {
            sent.back().body += call.text;
            ++sent.back().bodyChunks;
        }
    }
    return sent;
}

void ConnectionDoubleTest::registerAs(VmQRVConnection& connection, std::string server,
                                      std::string client, std::string locale) {
    std::vector<std::string> ignored;
    channel_.scriptExchange(sharedClientsDocument({}));
    connection.registerClient(server, client, locale, ignored);
    // Dropping the calls also drops VmQrv_Init, so later counts cover just the test's own
    // operations.
    channel_.reset();
}

} // namespace Velmora::Net::VmQuorvane::Client
