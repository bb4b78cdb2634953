#ifndef VMQRV_XMLSTREAM_H
#define VMQRV_XMLSTREAM_H

/// @file
/// The text sink into which schema data objects write themselves as XML.

#include <map>
#include <set>
#include <sstream>
#include <string>

#include <vmqrv/export.h>

namespace Velmora::Net::VmQuorvane::Util {

/// A string stream (read and write) with namespace bookkeeping: each registered namespace URI
/// gets a generated prefix "ns0", "ns1", ... and only the first start tag built on the stream
/// carries the xmlns declarations. The tag operations return text; the caller inserts it with
/// ordinary `<<`. The finished document is str(). Operations fail only with std::bad_alloc.
/// Not copyable; one stream serves one thread at a time.
class VMQRV_API XmlStream : public std::stringstream {
public:
    /// Empty text, no prefixes, counter 0, first element pending.
    XmlStream();
    XmlStream(const XmlStream&) = delete;
    XmlStream& operator=(const XmlStream&) = delete;
    ~XmlStream() override;

    /// True until startTag has built a tag once.
    bool isFirstElement();
    /// Gives every URI of @p namespaces that has no prefix yet the next generated prefix, in
    /// ascending URI order.
    void addNamespaces(std::set<std::string> namespaces);
    /// The prefix registered for @p uri, or an empty string. Registers nothing.
    std::string getPrefix(const std::string& uri);
    /// "\n<" and the qualified name; on the stream's first tag also one ` xmlns:P="URI"` per
    /// registered namespace, in URI order. The tag is left open (no ">"). Nothing is escaped.
    std::string startTag(const std::string& uri, const std::string& name);
    /// "/>" for an empty element, else ">".
    std::string endStartTag(bool empty);
    /// "</", the qualified name, ">".
    std::string endTag(const std::string& uri, const std::string& name);
    /// @p text with tab, line feed, '"', '%', '&', '\'', '<' and '>' replaced by character
    /// references ("&#9;", "&#10;", "&quot;", "&#x25;", "&amp;", "&apos;", "&lt;", "&gt;"); every
    /// other byte passes unchanged. Linear time. Thread-safe.
    static std::string escapeXml(const std::string& text);

private:
    std::string qualifiedName(const std::string& uri, const std::string& name);

    std::map<std::string, std::string> prefixes;
    int prefixCounter;
    bool firstElement;
};

} // namespace Velmora::Net::VmQuorvane::Util

#endif
