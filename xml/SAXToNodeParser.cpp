#include "xml/SAXToNodeParser.h"

#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <typeinfo>
#include <utility>

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/URLInputSource.hpp>
#include <xercesc/internal/MemoryManagerImpl.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/BinInputStream.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLURL.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <vmqrv/DomException.h>

#include "xml/LocalCodePage.h"

namespace Velmora::Net::VmQuorvane::Util {

namespace {

using xercesc::XMLPlatformUtils;
using xercesc::XMLString;
using xercesc::XMLUni;

// Buffer identifier of string parses, reported as the system identifier of their errors. Given
// in UTF-16, so that the input source need not transcode it for every parse.
constexpr XMLCh stringBufferId[] = {'F', 'r', 'o', 'm', '-', 'S', 't', 'r', 'i', 'n', 'g', 0};
// Document name of string parses in the reports that carry no system identifier.
constexpr char stringDocumentName[] = "From String";

// Replaces @p out with @p text transcoded to the local code page.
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

// A reader's text in the local code page, with the substitute character 0x1A (which the
// transcoder writes for what the code page cannot hold) shown as "?".
std::string readableText(const XMLCh* text) {
    std::string result;
    transcodeInto(text, result);
    std::string::size_type at = 0;
    while ((at = result.find('\x1A', at)) != std::string::npos) {
        result[at] = '?';
    }
    return result;
}

// @p text transcoded from the local code page.
std::basic_string<XMLCh> xmlText(const std::string& text) {
    XMLCh* transcoded = XMLString::transcode(text.c_str(), XMLPlatformUtils::fgMemoryManager);
    struct Release {
        XMLCh*& buffer;
        ~Release() { XMLString::release(&buffer, XMLPlatformUtils::fgMemoryManager); }
    } release{transcoded};
    return transcoded == nullptr ? std::basic_string<XMLCh>()
                                 : std::basic_string<XMLCh>(transcoded);
}

// The source that the reader itself would open for @p systemId: a URL when it parses as an
// absolute one, a local file otherwise.
std::unique_ptr<xercesc::InputSource> sourceFor(const XMLCh* systemId) {
    xercesc::XMLURL url(XMLPlatformUtils::fgMemoryManager);
    if (xercesc::XMLURL::parse(systemId, url) && !url.isRelative()) {
        return std::make_unique<xercesc::URLInputSource>(url, XMLPlatformUtils::fgMemoryManager);
    }
    return std::make_unique<xercesc::LocalFileInputSource>(systemId,
                                                           XMLPlatformUtils::fgMemoryManager);
}

// The bytes of another stream, each read reported to @p onRead as it is read.
template <typename OnRead> class CountingStream : public xercesc::BinInputStream {
public:
    CountingStream(xercesc::BinInputStream* inner, OnRead onRead)
        : inner_(inner), onRead_(std::move(onRead)) {}

    XMLFilePos curPos() const override { return inner_->curPos(); }
    XMLSize_t readBytes(XMLByte* const toFill, const XMLSize_t maxToRead) override {
        const XMLSize_t read = inner_->readBytes(toFill, maxToRead);
        onRead_(read);
        return read;
    }
    const XMLCh* getContentType() const override { return inner_->getContentType(); }
    const XMLCh* getEncoding() const override { return inner_->getEncoding(); }

private:
    std::unique_ptr<xercesc::BinInputStream> inner_;
    OnRead onRead_;
};

// Another source whose streams count what they deliver.
template <typename OnRead> class CountingSource : public xercesc::InputSource {
public:
    CountingSource(std::unique_ptr<xercesc::InputSource> inner, OnRead onRead)
        : xercesc::InputSource(inner->getSystemId(), XMLPlatformUtils::fgMemoryManager),
          inner_(std::move(inner)), onRead_(std::move(onRead)) {}

    xercesc::BinInputStream* makeStream() const override {
        xercesc::BinInputStream* stream = inner_->makeStream();
        if (stream == nullptr) {
            return nullptr;
        }
        return new CountingStream<OnRead>(stream, onRead_);
    }

private:
    std::unique_ptr<xercesc::InputSource> inner_;
    OnRead onRead_;
};

} // namespace

SAXToNodeParser::SAXToNodeParser()
    : currentNode(nullptr), depth_(0), budget_(0), keepsAscii_(false) {
    securityManager_.setEntityExpansionLimit(maxEntityExpansions);
}

SAXToNodeParser::~SAXToNodeParser() {
    // The reader lives in the arena, so it goes first.
    reader.reset();
}

XMLNode* SAXToNodeParser::parseString(const std::string& text) {
    const std::size_t length = std::strlen(text.c_str()) + 1;
    run([&] {
        prepare(stringDocumentName, length);
        const xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.c_str()),
                                                length, stringBufferId, false, manager_);
        reader->parse(source);
    });
    return rootNode.get();
}

XMLNode* SAXToNodeParser::parseFile(const std::string& systemId) {
    run([&] {
        prepare(systemId, 0);
        const std::basic_string<XMLCh> name = xmlText(systemId);
        const auto onRead = [this](XMLSize_t bytes) { allowFor(bytes); };
        const CountingSource<decltype(onRead)> source(sourceFor(name.c_str()), onRead);
        reader->parse(source);
    });
    return rootNode.get();
}

template <typename Parse> void SAXToNodeParser::run(Parse&& parse) {
    try {
        parse();
    } catch (const xercesc::OutOfMemoryException&) {
        throw std::bad_alloc();
    } catch (const xercesc::XMLException& exc) {
        throw DomException(fatalReport_.empty() ? readableText(exc.getMessage()) : fatalReport_);
    } catch (const xercesc::SAXException& exc) {
        throw DomException(fatalReport_.empty() ? readableText(exc.getMessage()) : fatalReport_);
    }
    if (!fatalReport_.empty()) {
        throw DomException(fatalReport_);
    }
}

void SAXToNodeParser::prepare(const std::string& name, std::size_t inputLength) {
    rootNode.reset();
    currentNode = nullptr;
    reader.reset();
    arena_.reset();
    depth_ = 0;
    budget_ = amplificationAllowance;
    allowFor(inputLength);
    pendingText_.clear();
    fatalReport_.clear();
    // Asked for every document: the code page is the XML library's, which may have been
    // terminated and initialised again since the last parse (kept while the library is held).
    keepsAscii_ = localCodePageKeepsAscii();

    // The arena stands in for the library's own default manager only: a manager that a program
    // installed when it initialised the library goes on receiving every allocation of the reader.
    xercesc::MemoryManager* const libraryManager = XMLPlatformUtils::fgMemoryManager;
    manager_ =
        typeid(*libraryManager) == typeid(xercesc::MemoryManagerImpl) ? &arena_ : libraryManager;
    reader.reset(xercesc::XMLReaderFactory::createXMLReader(manager_));
    documentName = name;
    reader->setContentHandler(this);
    reader->setErrorHandler(this);
    reader->setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
    reader->setFeature(XMLUni::fgXercesLoadExternalDTD, false);
    reader->setFeature(XMLUni::fgXercesSchema, false);
    reader->setFeature(XMLUni::fgXercesLoadSchema, false);
    reader->setProperty(XMLUni::fgXercesSecurityManager, &securityManager_);
}

void SAXToNodeParser::allowFor(std::size_t bytes) {
    budget_ += maxAmplification * bytes;
}

void SAXToNodeParser::charge(std::size_t units) {
    if (units > budget_) {
        std::ostringstream report;
        report << "XML Document '" << documentName
               << "' expands to more content than its length allows (" << maxAmplification
               << " units per byte plus " << amplificationAllowance << ").\n";
        throw DomException(report.str());
    }
    budget_ -= units;
}

void SAXToNodeParser::transcode(const XMLCh* text, std::size_t length, std::string& out) const {
    if (keepsAscii_) {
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

bool SAXToNodeParser::transcodesToAscii(const XMLCh* text, std::size_t length,
                                        const std::string& local) const {
    if (!keepsAscii_ || length != local.size()) {
        return false;
    }
    // Folded without branches, as in transcode.
    XMLCh anyBits = 0;
    XMLCh difference = 0;
    for (std::size_t index = 0; index < length; ++index) {
        anyBits |= text[index];
        difference |= text[index] ^ static_cast<unsigned char>(local[index]);
    }
    return anyBits < 0x80 && difference == 0;
}

void SAXToNodeParser::flushText() {
    if (pendingText_.empty()) {
        return;
    }
    transcode(pendingText_.c_str(), pendingText_.size(), scratch_);
    pendingText_.clear();
    currentNode->appendText(scratch_);
}

void SAXToNodeParser::characters(const XMLCh* const chars, const XMLSize_t length) {
    if (currentNode == nullptr) {
        return;
    }
    charge(length);
    pendingText_.append(chars, length);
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
    --depth_;
}

void SAXToNodeParser::ignorableWhitespace(const XMLCh* const, const XMLSize_t) {}

void SAXToNodeParser::processingInstruction(const XMLCh* const, const XMLCh* const) {}

void SAXToNodeParser::startDocument() {}

void SAXToNodeParser::startElement(const XMLCh* const uri, const XMLCh* const localname,
                                   const XMLCh* const, const xercesc::Attributes& attrs) {
    if (currentNode != nullptr) {
        flushText();
    }
    if (depth_ == maxNestingDepth) {
        std::ostringstream report;
        report << "XML Document '" << documentName << "' nests elements deeper than "
               << maxNestingDepth << " levels.\n";
        throw DomException(report.str());
    }
    const XMLSize_t nameLength = XMLString::stringLen(localname);
    const XMLSize_t uriLength = XMLString::stringLen(uri);
    charge(elementCharge + nameLength);

    auto node = std::make_unique<XMLNode>();
    transcode(localname, nameLength, scratch_);
    node->setLocalName(scratch_);
    // Most elements have their parent's namespace: that is told without transcoding the URI.
    if (currentNode != nullptr &&
        transcodesToAscii(uri, uriLength, currentNode->getNamespaceUri())) {
        node->shareNamespaceUri(*currentNode);
    } else {
        transcode(uri, uriLength, scratch_);
        if (currentNode != nullptr && scratch_ == currentNode->getNamespaceUri()) {
            node->shareNamespaceUri(*currentNode);
        } else {
            charge(uriLength);
            node->setNamespaceUri(scratch_);
        }
    }
    const XMLSize_t count = attrs.getLength();
    for (XMLSize_t index = 0; index < count; ++index) {
        const XMLCh* value = attrs.getValue(index);
        const XMLCh* name = attrs.getLocalName(index);
        const XMLSize_t valueLength = XMLString::stringLen(value);
        const XMLSize_t attributeNameLength = XMLString::stringLen(name);
        charge(valueLength + attributeNameLength);
        transcode(value, valueLength, scratchValue_);
        transcode(name, attributeNameLength, scratch_);
        node->setAttribute(scratch_, scratchValue_);
    }

    XMLNode* added = node.get();
    if (rootNode == nullptr) {
        rootNode = std::move(node);
    } else {
        currentNode->addChild(node.release());
    }
    currentNode = added;
    ++depth_;
}

void SAXToNodeParser::warning(const xercesc::SAXParseException&) {}

void SAXToNodeParser::error(const xercesc::SAXParseException& exc) {
    throw DomException(report("Error: parsing: ", exc));
}

void SAXToNodeParser::fatalError(const xercesc::SAXParseException& exc) {
    // The reader ends the parse itself after the first fatal error. Throwing from here instead
    // would unwind through parts of the DTD scanner that then leak their partial content models,
    // so the report is kept and thrown once the reader has returned.
    if (fatalReport_.empty()) {
        fatalReport_ = report("Fatal Error: parsing: ", exc);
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
