/*
 * Builds the tags of an XML document as returned strings; the tag methods write nothing to the
 * stream themselves. Start and end tags take their prefixes from one shared table of namespace
 * URIs. Namespaces must be added before the first startTag, since only that tag declares them.
 */
#include <vmqrv/XmlStream.h>

#include "markup/Escape.h"

namespace Velmora::Net::VmQuorvane::Util {

XmlStream::XmlStream()
    : std::stringstream(std::ios::in | std::ios::out), prefixCounter(0), firstElement(true) {}

XmlStream::~XmlStream() = default;

bool XmlStream::isFirstElement() {
    return firstElement;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes the set by value
void XmlStream::addNamespaces(std::set<std::string> namespaces) {
    for (const std::string& uri : namespaces) {
        // A known URI keeps its prefix and uses up no number. The set iterates in sorted order, so
        // urn:b and urn:a added to a new stream become ns1 and ns0.
        if (prefixes.find(uri) == prefixes.end()) {
            prefixes.emplace(uri, "ns" + std::to_string(prefixCounter));
            ++prefixCounter;
        }
    }
}

std::string XmlStream::getPrefix(const std::string& uri) {
    const auto entry = prefixes.find(uri);
    return entry == prefixes.end() ? std::string() : entry->second;
}

std::string XmlStream::startTag(const std::string& uri, const std::string& name) {
    // Left without its closing bracket so that attributes can follow before endStartTag.
    std::string tag = "\n<" + qualifiedName(uri, name);
    if (firstElement) {
        for (const auto& [namespaceUri, prefix] : prefixes) {
            tag.append(" xmlns:").append(prefix).append("=\"").append(namespaceUri).append("\"");
        }
        firstElement = false;
    }
    return tag;
}

std::string XmlStream::endStartTag(bool empty) {
    return empty ? "/>" : ">";
}

std::string XmlStream::endTag(const std::string& uri, const std::string& name) {
    return "</" + qualifiedName(uri, name) + ">";
}

std::string XmlStream::qualifiedName(const std::string& uri, const std::string& name) {
    // A name that already contains a colon is kept as it is, and its URI is ignored.
    if (!name.empty() && name.find(':') != std::string::npos) {
        return name;
    }
    const std::string prefix = getPrefix(uri);
    return prefix.empty() ? name : prefix + ":" + name;
}

std::string XmlStream::escapeXml(const std::string& text) {
    return Markup::escapeXml(text);
}

} // namespace Velmora::Net::VmQuorvane::Util
