#include "xml/SAXToNodeParser.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <system_error>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <vmqrv/DomException.h>

namespace Velmora::Net::VmQuorvane::Util {

namespace {

using xercesc::XMLPlatformUtils;
using xercesc::XMLString;
using xercesc::XMLUni;

/// Buffer identifier of string parses, reported as the system identifier of their errors.
constexpr char kStringBufferId[] = "From-String";
/// Document name of string parses in the reports that carry no system identifier.
constexpr char kStringDocumentName[] = "From String";

/// Replaces @p out with @p text transcoded to the local code page.
void transcodeInto(const XMLCh* text, std::string& out) {
    char* local = XMLString::transcode(text, XMLPlatformUtils::fgMemoryManager);
    struct Release {
        char*& buffer;
        ~Release() { XMLString::release(&buffer, XMLPlatformUtils::fgMemoryManager); }
    } release{local};
    if (local == nullptr) {
        out.clear();
    } else {
        out.assign(local);
    }
}

/// Whether the local code page writes each of the characters 1 to 127 as that one byte, as every
/// ASCII-based code page does. Text made only of them then needs no transcoder.
bool localCodePageKeepsAscii() {
    constexpr std::size_t count = 127;
    XMLCh probe[count + 1];
    for (std::size_t index = 0; index < count; ++index) {
        probe[index] = static_cast<XMLCh>(index + 1);
    }
    probe[count] = 0;
    std::string local;
    transcodeInto(probe, local);
    if (local.size() != count) {
        return false;
    }
    for (std::size_t index = 0; index < count; ++index) {
        if (static_cast<unsigned char>(local[index]) != index + 1) {
            return false;
        }
    }
    return true;
}

/// A reader's text in the local code page, with the substitute character 0x1A (which the
/// transcoder writes for what the code page cannot hold) shown as "?".
std::string readableText(const XMLCh* text) {
    std::string result;
    transcodeInto(text, result);
    std::string::size_type at = 0;
    while ((at = result.find('\x1A', at)) != std::string::npos) {
        result[at] = '?';
    }
    return result;
}

} // namespace

SAXToNodeParser::SAXToNodeParser()
    : rootNode(nullptr), currentNode(nullptr), reader(nullptr), depth(0), budget(0),
      keepsAscii(false) {
    securityManager.setEntityExpansionLimit(kMaxEntityExpansions);
}

SAXToNodeParser::~SAXToNodeParser() {
    delete reader;
    delete rootNode;
    currentNode = nullptr;
}

XMLNode* SAXToNodeParser::parseString(const std::string& text) {
    const std::size_t length = std::strlen(text.c_str()) + 1;
    run([&] {
        prepare(kStringDocumentName, length);
        const xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.c_str()),
                                                length, kStringBufferId, false,
                                                XMLPlatformUtils::fgMemoryManager);
        reader->parse(source);
    });
    return rootNode;
}

XMLNode* SAXToNodeParser::parseFile(const std::string& systemId) {
    std::error_code failure;
    const std::uintmax_t size = std::filesystem::file_size(systemId, failure);
    run([&] {
        prepare(systemId, failure ? 0 : static_cast<std::size_t>(size));
        reader->parse(systemId.c_str());
    });
    return rootNode;
}

template <typename Parse> void SAXToNodeParser::run(Parse&& parse) {
    try {
        parse();
    } catch (const xercesc::OutOfMemoryException&) {
        throw std::bad_alloc();
    } catch (const xercesc::XMLException& exc) {
        throw DomException(fatalReport.empty() ? readableText(exc.getMessage()) : fatalReport);
    } catch (const xercesc::SAXException& exc) {
        throw DomException(fatalReport.empty() ? readableText(exc.getMessage()) : fatalReport);
    }
    if (!fatalReport.empty()) {
        throw DomException(fatalReport);
    }
}

void SAXToNodeParser::prepare(const std::string& name, std::size_t inputLength) {
    delete rootNode;
    rootNode = nullptr;
    currentNode = nullptr;
    delete reader;
    reader = nullptr;
    depth = 0;
    budget = kMaxAmplification * inputLength + kAmplificationAllowance;
    pendingText.clear();
    fatalReport.clear();
    // Asked again for every document: the code page is the XML library's, which may have been
    // terminated and initialised again since the last parse.
    keepsAscii = localCodePageKeepsAscii();

    reader = xercesc::XMLReaderFactory::createXMLReader(XMLPlatformUtils::fgMemoryManager);
    documentName = name;
    reader->setContentHandler(this);
    reader->setErrorHandler(this);
    reader->setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
    reader->setFeature(XMLUni::fgXercesLoadExternalDTD, false);
    reader->setFeature(XMLUni::fgXercesSchema, false);
    reader->setFeature(XMLUni::fgXercesLoadSchema, false);
    reader->setProperty(XMLUni::fgXercesSecurityManager, &securityManager);
}

void SAXToNodeParser::charge(std::size_t units) {
    if (units > budget) {
        std::ostringstream report;
        report << "XML Document '" << documentName
               << "' expands to more content than its length allows (" << kMaxAmplification
               << " units per byte plus " << kAmplificationAllowance << ").\n";
        throw DomException(report.str());
    }
    budget -= units;
}

void SAXToNodeParser::transcode(const XMLCh* text, std::size_t length, std::string& out) const {
    if (keepsAscii) {
        // Both folds run without branches, so that the compiler vectorises them.
        XMLCh anyBits = 0;
        XMLCh lowest = 0xFFFF;
        for (std::size_t index = 0; index < length; ++index) {
            anyBits |= text[index];
            lowest = text[index] < lowest ? text[index] : lowest;
        }
        if (anyBits < 0x80 && lowest != 0) {
            out.resize(length);
            char* target = out.data();
            for (std::size_t index = 0; index < length; ++index) {
                target[index] = static_cast<char>(text[index]);
            }
            return;
        }
    }
    transcodeInto(text, out);
}

void SAXToNodeParser::flushText() {
    if (pendingText.empty()) {
        return;
    }
    transcode(pendingText.c_str(), pendingText.size(), scratch);
    pendingText.clear();
    currentNode->appendText(scratch);
}

void SAXToNodeParser::characters(const XMLCh* const chars, const XMLSize_t length) {
    if (currentNode == nullptr) {
        return;
    }
    charge(length);
    pendingText.append(chars, length);
}

void SAXToNodeParser::endDocument() {}

void SAXToNodeParser::endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const) {
    if (currentNode == nullptr) {
        // Kept: the stray end is told on standard error and the parse goes on; callers rely on it.
        std::cerr << "End element called when not inside one!" << std::endl;
        return;
    }
    flushText();
    currentNode = currentNode->getParent();
    --depth;
}

void SAXToNodeParser::ignorableWhitespace(const XMLCh* const, const XMLSize_t) {}

void SAXToNodeParser::processingInstruction(const XMLCh* const, const XMLCh* const) {}

void SAXToNodeParser::startDocument() {}

void SAXToNodeParser::startElement(const XMLCh* const uri, const XMLCh* const localname,
                                   const XMLCh* const, const xercesc::Attributes& attrs) {
    if (currentNode != nullptr) {
        flushText();
    }
    if (depth == kMaxNestingDepth) {
        std::ostringstream report;
        report << "XML Document '" << documentName << "' nests elements deeper than "
               << kMaxNestingDepth << " levels.\n";
        throw DomException(report.str());
    }
    const XMLSize_t nameLength = XMLString::stringLen(localname);
    const XMLSize_t uriLength = XMLString::stringLen(uri);
    charge(kElementCharge + nameLength + uriLength);

    auto node = std::make_unique<XMLNode>();
    transcode(localname, nameLength, scratch);
    node->setLocalName(scratch);
    transcode(uri, uriLength, scratch);
    node->setNamespaceUri(scratch);
    const XMLSize_t count = attrs.getLength();
    for (XMLSize_t index = 0; index < count; ++index) {
        const XMLCh* value = attrs.getValue(index);
        const XMLCh* name = attrs.getLocalName(index);
        const XMLSize_t valueLength = XMLString::stringLen(value);
        const XMLSize_t attributeNameLength = XMLString::stringLen(name);
        charge(valueLength + attributeNameLength);
        transcode(value, valueLength, scratchValue);
        transcode(name, attributeNameLength, scratch);
        node->setAttribute(scratch, scratchValue);
    }

    XMLNode* added = node.get();
    if (rootNode == nullptr) {
        rootNode = node.release();
    } else {
        currentNode->addChild(added);
        node.release();
    }
    currentNode = added;
    ++depth;
}

void SAXToNodeParser::warning(const xercesc::SAXParseException&) {}

void SAXToNodeParser::error(const xercesc::SAXParseException& exc) {
    throw DomException(report("Error: parsing: ", exc));
}

void SAXToNodeParser::fatalError(const xercesc::SAXParseException& exc) {
    // The reader ends the parse itself after the first fatal error. Throwing from here instead
    // would unwind through parts of the DTD scanner that then leak their partial content models,
    // so the report is kept and thrown once the reader has returned.
    if (fatalReport.empty()) {
        fatalReport = report("Fatal Error: parsing: ", exc);
    }
}

std::string SAXToNodeParser::report(const char* heading,
                                    const xercesc::SAXParseException& exc) const {
    std::ostringstream text;
    const std::string systemId = readableText(exc.getSystemId());
    if (systemId.empty()) {
        text << "XML Document '" << documentName << "' does not exist.\n";
    } else {
        text << heading << systemId << ": line " << exc.getLineNumber() << ", char "
             << exc.getColumnNumber() << "\n";
        const std::string message = readableText(exc.getMessage());
        if (!message.empty()) {
            text << "Message: " << message << "\n";
        }
    }
    return text.str();
}

} // namespace Velmora::Net::VmQuorvane::Util
