// The reading stage of a shared-clients answer of 10, 1,000 and 100,000 IDs (SAXToNodeParser,
// node tree, SharedClientIDs::parse, IDs out), next to its floor: the Xerces-C SAX2 reader with a
// do-nothing handler, a new reader per parse, over the same text. Each size in both namespace
// forms: with a prefix (<ns0:sharedClients>, as SharedClientIDs::outputXML and the service write
// it) and in a default namespace (<sharedClients>).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <vmqrv/SharedClientIDs.h>
#include <vmqrv/XmlStream.h>

#include "XercesFloor.h"
#include "xml/LocalCodePage.h"
#include "xml/SAXToNodeParser.h"

namespace {

using Velmora::Net::VmQuorvane::Util::SAXToNodeParser;
using Velmora::Net::VmQuorvane::Util::XmlStream;
using Velmora::Schemas::VmQuorvane::_2009_06::Base::SharedClientIDs;

// The answer as the service writes it, with IDs of the form "client-00000042"; with
// state.range(1) zero, the same document in a default namespace instead of the prefix.
std::string answerText(const benchmark::State& state) {
    const long count = state.range(0);
    SharedClientIDs ids;
    char id[32];
    for (long index = 0; index < count; ++index) {
        std::snprintf(id, sizeof id, "client-%08ld", index);
        ids.addSharedClientID(id);
    }
    XmlStream stream;
    ids.outputXML(stream, "SharedClientIDs");
    std::string text = stream.str();
    if (state.range(1) == 0) {
        std::string plain;
        for (std::size_t at = 0; at < text.size();) {
            if (text.compare(at, 4, "ns0:") == 0) {
                at += 4;
            } else if (text.compare(at, 10, "xmlns:ns0=") == 0) {
                plain += "xmlns=";
                at += 10;
            } else {
                plain += text[at++];
            }
        }
        text = std::move(plain);
    }
    return text;
}

void parseSharedClients(benchmark::State& state) {
    const std::string text = answerText(state);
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
    const std::string text = answerText(state);
    for (auto _ : state) {
        Velmora::Bench::parseWithDoNothingHandler(text);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(xercesFloor)->ArgNames({"ids", "prefixed"})->ArgsProduct({{10, 1000, 100000}, {0, 1}});
BENCHMARK(parseSharedClients)
    ->ArgNames({"ids", "prefixed"})
    ->ArgsProduct({{10, 1000, 100000}, {0, 1}});

int main(int argc, char** argv) {
    // Held initialised throughout, as a connection holds the XML library while it reads answers.
    using Velmora::Net::VmQuorvane::Util::setXmlLibraryHeld;
    xercesc::XMLPlatformUtils::Initialize();
    setXmlLibraryHeld(true);
    const int result = Velmora::Bench::runWithXmlLibrary(argc, argv);
    setXmlLibraryHeld(false);
    xercesc::XMLPlatformUtils::Terminate();
    return result;
}
