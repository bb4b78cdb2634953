// The reading stage of a shared-clients answer of 10, 1,000 and 100,000 IDs (SAXToNodeParser,
// node tree, SharedClientIDs::parse, IDs out), next to its floor: the Xerces-C SAX2 reader with a
// do-nothing handler, a new reader per parse, over the same text.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "XercesFloor.h"

#include <vmqrv/SharedClientIDs.h>
#include <vmqrv/XmlStream.h>

#include "xml/SAXToNodeParser.h"

namespace {

using Velmora::Net::VmQuorvane::Util::SAXToNodeParser;
using Velmora::Net::VmQuorvane::Util::XmlStream;
using Velmora::Schemas::VmQuorvane::_2009_06::Base::SharedClientIDs;

// The answer as the service writes it, with IDs of the form "client-00000042".
std::string answerText(long count) {
    SharedClientIDs ids;
    char id[32];
    for (long index = 0; index < count; ++index) {
        std::snprintf(id, sizeof id, "client-%08ld", index);
        ids.addSharedClientID(id);
    }
    XmlStream stream;
    ids.outputXML(stream, "SharedClientIDs");
    return stream.str();
}

void parseSharedClients(benchmark::State& state) {
    const std::string text = answerText(state.range(0));
    for (auto _ : state) {
        std::vector<std::string> sharedClients;
        {
            SharedClientIDs ids;
            SAXToNodeParser parser;
            ids.parse(*parser.parseString(text));
            ids.getSharedClients(sharedClients);
        }
        benchmark::DoNotOptimize(sharedClients.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void xercesFloor(benchmark::State& state) {
    const std::string text = answerText(state.range(0));
    for (auto _ : state) {
        Velmora::Bench::parseWithDoNothingHandler(text);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(xercesFloor)->ArgName("ids")->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(parseSharedClients)->ArgName("ids")->Arg(10)->Arg(1000)->Arg(100000);

int main(int argc, char** argv) {
    return Velmora::Bench::runWithXmlLibrary(argc, argv);
}
