#ifndef VMQRV_XML_SAXTONODEPARSER_H
#define VMQRV_XML_SAXTONODEPARSER_H

#include <cstddef>
#include <memory>
#include <string>

#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/util/SecurityManager.hpp>

#include "xml/ParseArena.h"
#include "xml/XMLNode.h"

namespace Velmora::Net::VmQuorvane::Util {

// SAX2 handler that builds an XMLNode tree from an answer of the service with the Xerces-C
// reader. Any error or fatal error of the reader ends the parse with a DomException whose message
// names the document, line and column and carries the reader's text; warnings are ignored. The
// parser owns the tree of its latest parse. Xerces-C must be initialised before the first parse.
//
// The answer comes from across a network, so the reader is locked down against a hostile text:
// - Nothing outside the text is fetched: default entity resolution is disabled (no external DTD,
//   external entity or schema is opened, by file or network), an external DTD is ignored rather
//   than being an error, schema processing is off and validation stays off.
// - At most maxEntityExpansions entity expansions per document; more is a fatal error of the
//   reader ("billion laughs").
// - The content stored in the tree (character data, element names and namespace URIs, attribute
//   names and values, counted in UTF-16 units, plus elementCharge units per element) may not
//   exceed maxAmplification times the bytes of the document read so far plus
//   amplificationAllowance. An element whose namespace URI equals its parent's shares the
//   parent's string and is not charged for it again.
//   This bounds the memory of a parse to a fixed multiple of its input even where few entity
//   expansions deliver a lot of text, or default attributes repeat on every element.
// - Elements nest at most maxNestingDepth levels; the reader's cost per element grows with the
//   depth.
// Past a limit the parse ends with a DomException that says which limit was hit. Character data
// is transcoded once per run of text between two tags, so a character outside the Basic
// Multilingual Plane that the reader splits across two chunks stays one character. No Xerces-C
// exception leaves parseString or parseFile: its XMLException and SAXException become
// DomException with their message, its OutOfMemoryException becomes std::bad_alloc.
class SAXToNodeParser : public xercesc::DefaultHandler {
public:
    // Entity expansions allowed in one document. Two valid documents of the W3C conformance suite
    // need 14.
    static constexpr std::size_t maxEntityExpansions = 100;
    // Deepest element nesting accepted; real answers nest two levels.
    static constexpr std::size_t maxNestingDepth = 1000;
    // Content stored per byte of the document, in UTF-16 units.
    static constexpr std::size_t maxAmplification = 16;
    // Content units allowed on top of the multiple, so that small documents with a few entities
    // or default attributes still parse.
    static constexpr std::size_t amplificationAllowance = 65536;
    // Units charged for every element, standing for the memory of its node.
    static constexpr std::size_t elementCharge = 32;

    SAXToNodeParser();
    ~SAXToNodeParser() override;
    SAXToNodeParser(const SAXToNodeParser&) = delete;
    SAXToNodeParser& operator=(const SAXToNodeParser&) = delete;

    // Parses @p text up to its first zero byte and returns the root. The parser keeps the tree;
    // the pointer is valid until the parser is destroyed or parses again. Error reports name the
    // document "From-String". Throws DomException.
    XMLNode* parseString(const std::string& text);
    // As parseString, reading the file or URL that @p systemId names. The document's length for
    // the amplification bound is the number of bytes read from it, whether it is named by a path
    // or by a URL.
    XMLNode* parseFile(const std::string& systemId);

    void characters(const XMLCh* const chars, const XMLSize_t length) override;
    void endDocument() override;
    void endElement(const XMLCh* const uri, const XMLCh* const localname,
                    const XMLCh* const qname) override;
    void ignorableWhitespace(const XMLCh* const chars, const XMLSize_t length) override;
    void processingInstruction(const XMLCh* const target, const XMLCh* const data) override;
    void startDocument() override;
    void startElement(const XMLCh* const uri, const XMLCh* const localname,
                      const XMLCh* const qname, const xercesc::Attributes& attrs) override;

    void warning(const xercesc::SAXParseException& exc) override;
    void error(const xercesc::SAXParseException& exc) override;
    void fatalError(const xercesc::SAXParseException& exc) override;

private:
    // Drops the previous tree and reader and creates a locked-down reader for a new document.
    void prepare(const std::string& name, std::size_t inputLength);
    // Adds what @p bytes more of the document allow to the amplification budget.
    void allowFor(std::size_t bytes);
    // Runs @p parse, turning the Xerces-C exception types into ours and throwing the report of
    // a fatal error once the reader has returned.
    template <typename Parse> void run(Parse&& parse);
    // Charges @p units against the amplification budget of the parse.
    void charge(std::size_t units);
    // Replaces @p out with @p text (@p length units and a terminating zero unit) in the local
    // code page, as XMLString::transcode gives it; ASCII text is copied when the code page keeps
    // it as it is.
    void transcode(const XMLCh* text, std::size_t length, std::string& out) const;
    // Whether transcoding @p text (@p length units) gives @p local, told without transcoding:
    // true only for ASCII text equal to @p local unit by byte, where the code page keeps ASCII.
    bool transcodesToAscii(const XMLCh* text, std::size_t length, const std::string& local) const;
    // Transcodes the collected run of character data into the current node's text.
    void flushText();
    // The report text of an error: heading, system identifier, line, column and message.
    std::string report(const char* heading, const xercesc::SAXParseException& exc) const;

    std::unique_ptr<XMLNode> rootNode;
    // The element being read, inside the tree of rootNode.
    XMLNode* currentNode;
    std::unique_ptr<xercesc::SAX2XMLReader> reader;
    std::string documentName;

    // Memory of the reader and of the input source of a string parse, reset with each reader.
    ParseArena arena_;
    // The manager of the current reader: the arena, or a manager a program gave the library.
    xercesc::MemoryManager* manager_ = nullptr;

    xercesc::SecurityManager securityManager_;
    std::size_t depth_;
    std::size_t budget_;
    // Report of the first fatal error of the parse, thrown when the reader returns.
    std::string fatalReport_;
    // Character data of the current run, collected until the next tag.
    std::basic_string<XMLCh> pendingText_;
    // Whether the local code page writes ASCII characters as themselves, asked per parse.
    bool keepsAscii_;
    // Transcoding target reused across calls.
    std::string scratch_;
    std::string scratchValue_;
};

} // namespace Velmora::Net::VmQuorvane::Util

#endif
