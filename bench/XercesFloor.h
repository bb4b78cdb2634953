#ifndef VMQRV_BENCH_XERCESFLOOR_H
#define VMQRV_BENCH_XERCESFLOOR_H

// The floor of the XML reading paths: the Xerces-C SAX2 reader with a do-nothing handler, a new
// reader per parse, and the main of the benchmarks that compare with it.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>

namespace Velmora::Bench {

// Parses @p text once, as the library hands an answer to the reader, and does nothing with it.
inline void parseWithDoNothingHandler(const std::string& text) {
    xercesc::DefaultHandler handler;
    std::unique_ptr<xercesc::SAX2XMLReader> reader(xercesc::XMLReaderFactory::createXMLReader());
    reader->setContentHandler(&handler);
    reader->setErrorHandler(&handler);
    const xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.c_str()),
                                            text.size() + 1, "From-String", false);
    reader->parse(source);
}

// Runs the registered benchmarks with the XML library initialised throughout, also while
// connections come and go and initialise and terminate it on their own.
inline int runWithXmlLibrary(int argc, char** argv) {
    xercesc::XMLPlatformUtils::Initialize();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    xercesc::XMLPlatformUtils::Terminate();
    return 0;
}

} // namespace Velmora::Bench

#endif
