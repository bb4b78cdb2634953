#ifndef VMQRV_SHAREDCLIENTIDS_H
#define VMQRV_SHAREDCLIENTIDS_H

/// @file
/// The shared-client-IDs document of the vocabulary version 2009-06.

#include <set>
#include <string>
#include <vector>

#include <vmqrv/BaseObject.h>
#include <vmqrv/XmlStream.h>
#include <vmqrv/export.h>

namespace Velmora::Net::VmQuorvane::Util {
class XMLNode;
}

namespace Velmora::Schemas::VmQuorvane::_2009_06::Base {

/// The list of shared client IDs that the service answers with: a document element holding one
/// "sharedClients" child per ID, in order. Duplicates and empty IDs are kept.
///
/// The namespace URI uses the reserved, fictitious host "velmora.example":
/// "http://velmora.example/Schemas/VmQuorvane/_2009_06/base". Reading ignores namespaces.
/// Operations fail only with std::bad_alloc unless stated. One object serves one thread at a
/// time.
class VMQRV_API SharedClientIDs : public Velmora::Net::VmQuorvane::Util::BaseObject {
public:
    /// The vocabulary's namespace URI.
    static constexpr const char* NAMESPACE_URI =
        "http://velmora.example/Schemas/VmQuorvane/_2009_06/base";

    /// Vocabulary URI, count 0, empty list.
    SharedClientIDs();
    /// Copies URI, count and list.
    SharedClientIDs(const SharedClientIDs& other);
    /// Copies URI and count; takes over the list, leaving the source's empty.
    // NOLINTNEXTLINE(performance-noexcept-move-constructor): copying the URI may throw
    SharedClientIDs(SharedClientIDs&& other);
    /// Copies URI, count and list.
    SharedClientIDs& operator=(const SharedClientIDs& other);
    /// Copies URI and count; unless self-assigned, replaces the list by the source's, leaving
    /// the source's empty.
    // NOLINTNEXTLINE(performance-noexcept-move-constructor): copying the URI may throw
    SharedClientIDs& operator=(SharedClientIDs&& other);
    ~SharedClientIDs() override;

    /// A new copy (count copied; BaseObject::clone() resets it to 0). The caller owns it.
    SharedClientIDs* reallyClone() override;
    /// Inserts the vocabulary URI into @p namespaces.
    void getNamespaces(std::set<std::string>& namespaces) const override;

    /// Appends the held IDs, in order, to @p sharedClients (not cleared first).
    void getSharedClients(std::vector<std::string>& sharedClients);
    /// Appends the IDs of @p sharedClients to the held list (not cleared first).
    void setSharedClients(const std::vector<std::string>& sharedClients);
    /// Appends one ID.
    void addSharedClientID(const std::string& id);
    /// Appends the text of every "sharedClients" child of @p node, untrimmed, whatever its
    /// namespace. Throws DomException "Unexpected node name: <name>" for any other child; the IDs
    /// of earlier children stay appended.
    void parse(const Velmora::Net::VmQuorvane::Util::XMLNode& node);
    /// Writes the whole document element named @p elementName: the open tag through
    /// outputXMLBase (with the namespace declaration on a stream's first element), ">", one
    /// "sharedClients" child per ID with its text escaped by XmlStream::escapeXml, and the end
    /// tag. No line breaks between children; never an empty-element tag.
    void outputXML(Velmora::Net::VmQuorvane::Util::XmlStream& stream,
                   const std::string& elementName) const;

private:
    std::vector<std::string> sharedClientIDs;
};

} // namespace Velmora::Schemas::VmQuorvane::_2009_06::Base

#endif
