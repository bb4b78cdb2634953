// registerClient with 10 shared clients against the embedded service, through the public API,
// next to its floor: the Xerces-C SAX2 reader with a do-nothing handler parsing the same answer.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <vmqrv/SharedClientIDs.h>
#include <vmqrv/VmQRVConnection.h>
#include <vmqrv/XmlStream.h>

#include "XercesFloor.h"

namespace {

using Velmora::Net::VmQuorvane::Client::VmQRVConnection;
using Velmora::Net::VmQuorvane::Util::XmlStream;
using Velmora::Schemas::VmQuorvane::_2009_06::Base::SharedClientIDs;

constexpr int sharedCount = 10;

// The index is padded to eight digits, so 3 gives client-00000003. Even the longest int takes 7 +
// 11 characters and the terminator, which fits the 32 bytes.
std::string peerId(int index) {
    char id[32];
    std::snprintf(id, sizeof id, "client-%08d", index);
    return id;
}

// The answer the service gives the registering client: its 10 peers.
std::string registerAnswer() {
    SharedClientIDs ids;
    for (int index = 0; index < sharedCount; ++index) {
        ids.addSharedClientID(peerId(index));
    }
    XmlStream stream;
    ids.outputXML(stream, "SharedClientIDs");
    return stream.str();
}

// The peers register first, under the same server ID and locale, and stay registered through the
// loop, so that each timed answer has ten IDs to carry. The benchmark library may call this
// function several times with growing iteration counts, so every call sets up its peers and
// unregisters them again.
void registerClient(benchmark::State& state) {
    std::string serverId = "bench-server";
    std::string locale = "en_GB";
    std::vector<std::unique_ptr<VmQRVConnection>> peers;
    std::vector<std::string> ignored;
    for (int index = 0; index < sharedCount; ++index) {
        std::string id = peerId(index);
        peers.push_back(std::make_unique<VmQRVConnection>());
        peers.back()->registerClient(serverId, id, locale, ignored);
    }
    VmQRVConnection connection;
    std::string clientId = "client-main";
    for (auto _ : state) {
        std::vector<std::string> sharedClients;
        connection.registerClient(serverId, clientId, locale, sharedClients);
        // Another count would mean timing a different answer from the one the floor parses.
        // SkipWithError does not leave the loop by itself, hence the break; the unregistering
        // below still runs.
        if (sharedClients.size() != sharedCount) {
            state.SkipWithError("registerClient did not answer with the 10 peers");
            break;
        }
        benchmark::DoNotOptimize(sharedClients.data());
    }
    for (auto& peer : peers) {
        peer->unregisterClient(ignored);
    }
    connection.unregisterClient(ignored);
}

void xercesFloor(benchmark::State& state) {
    const std::string text = registerAnswer();
    for (auto _ : state) {
        Velmora::Bench::parseWithDoNothingHandler(text);
    }
}

} // namespace

// Neither function reads the argument: it only labels the results with ids:10, and another value
// here would not change the work.
BENCHMARK(xercesFloor)->ArgName("ids")->Arg(sharedCount);
BENCHMARK(registerClient)->ArgName("ids")->Arg(sharedCount);

int main(int argc, char** argv) {
    return Velmora::Bench::runWithXmlLibrary(argc, argv);
}
