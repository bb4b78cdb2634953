#ifndef VMQRV_VMQRVCONNECTION_H
#define VMQRV_VMQRVCONNECTION_H

/// @file
/// The connection through which an application talks to the Quorvane service.

#include <string>
#include <vector>

#include <vmqrv/export.h>

namespace Velmora::Net::VmQuorvane::Client {

class VmQRVRequest;

/// One client of the Quorvane service: its identity (server ID, client ID, locale) and whether
/// this object has initialised the message channel.
///
/// Every operation runs one request/answer exchange (getEvents runs two) on the calling thread.
/// The message channel is initialised by the first request of each connection object (a failed
/// initialisation is tried again by the next request) and never terminated by the library.
///
/// Failures, common to the operations that send a request:
/// - VmQRVConnectionException, VmQRVProtocolException, VmQRVRuntimeException or
///   VmQRVUnrecognisedException (type code 0, the channel's description of its failure as the
///   message) for a failure code of the channel, including a failed channel initialisation.
/// - VmQRVProtocolException (type code 0) for a request that cannot be carried: a server ID,
///   client ID, locale or correlation text holding a carriage return or line feed (which would
///   add header lines), or a channel that breaks the exchange's rules. Nothing is sent then.
/// - VmQRVRuntimeException (type code 0) "Exception occurred while converting to UTF-8 bytes."
///   for a header value that is not valid text of the native code page (nothing is sent).
/// - VmQRVRuntimeException (type code 0) for an answer longer than 2^30 bytes, the most the
///   library accepts (no part of it is returned).
/// - Util::DomException for an answer that is not a shared-clients document: not well-formed, or
///   with a child other than "sharedClients" ("Unexpected node name: " and the name).
/// - std::bad_alloc when memory runs out.
/// Some operations change or narrow these; each member says how, and applications rely on the
/// odd cases as they stand: getStatus's single exception, getSharedClients' pointer throw,
/// unregisterClient's plain Exception, registerClient keeping the new identity on failure.
///
/// Thread-safety: one connection serves one thread at a time. The XML library is shared by the
/// whole process and guarded by a plain, unlocked flag: constructing a connection initialises it
/// when the flag is clear; destroying any connection terminates it and clears the flag, even
/// while other connections are alive; an operation that reads an XML answer (registerClient,
/// unregisterClient, getSharedClients, putEvents, getEvents) initialises it again if such a
/// destruction has terminated it. So constructions, destructions and XML-reading operations must
/// not overlap across threads: serialise them (for example with one mutex of the application).
/// getStatus reads no XML; whether exchanges of distinct connections may overlap on distinct
/// threads is the channel library's matter (the one shipped here keeps one exchange per thread).
class VMQRV_API VmQRVConnection {
public:
    /// Empty identity, channel not initialised. Initialises the XML library if this library
    /// has not done so; the XML library's own exception (xercesc::XMLException) leaves the
    /// constructor when that fails. Does not touch the channel.
    VmQRVConnection();
    /// Copies identity and channel flag; touches neither the XML library nor the channel, so a
    /// copy of a connection that has initialised the channel never initialises it again. Throws
    /// only std::bad_alloc.
    VmQRVConnection(const VmQRVConnection& other);
    /// Terminates the XML library if this library had initialised it, whatever other
    /// connections are alive. Never terminates the message channel. Not virtual. Never throws.
    ~VmQRVConnection();
    /// Copies identity and channel flag, like the copy constructor. Throws only std::bad_alloc.
    VmQRVConnection& operator=(const VmQRVConnection& other);

    /// Asks the service whether it answers: returns 0 when it echoes the status body
    /// "VmQRV Status check" byte for byte, -2 for any other answer. Registration is not needed;
    /// the request carries the locale, if set, but never the server or client ID.
    /// Single exception: every failure of the Exception family, whatever its class and cause, is
    /// reported as VmQRVConnectionException with type code -1 and "VmQRV Connection failed"; the
    /// cause is not kept. Only std::bad_alloc passes otherwise.
    int getStatus();

    /// Stores the identity, then registers the client and appends the IDs of the clients that
    /// share its events to @p sharedClients. An empty @p serverId is sent as it is and leaves
    /// the connection unregistered; an empty @p locale sends no "Locale" header, a non-empty one
    /// is sent with every later request. Texts are sent up to their first zero byte.
    /// The identity is kept even when the request fails: the connection then counts as
    /// registered (with a non-empty server ID) although the service may not know it, and later
    /// operations send that identity. Throws the common failures above as raised; on
    /// DomException the vector is unchanged.
    void registerClient(std::string& serverId, std::string& clientId, std::string& locale,
                        std::vector<std::string>& sharedClients);

    /// Withdraws the client and appends the remaining shared clients to @p sharedClients, then
    /// forgets server ID and client ID (the locale stays). No registration check: an
    /// unregistered connection sends empty IDs.
    /// Plain Exception: any failure of the family is rethrown as an object of class Exception
    /// itself (type code and message kept, the specific class lost: a handler for
    /// VmQRVException does not catch it; catch `const Exception&`), after server ID and client
    /// ID have been emptied. DomException passes unchanged and leaves the identity as it was.
    void unregisterClient(std::vector<std::string>& sharedClients);

    /// Appends the IDs of the clients that share this client's events to @p sharedClients.
    /// Pointer throw: on a connection that is not registered it throws a *pointer* to a new
    /// VmQRVProtocolException (type code -2, "Client not Registered with Quorvane") without
    /// sending anything or initialising the channel. A handler for `const Exception&` does not
    /// catch it: catch `VmQRVProtocolException*` (a handler for `Exception*` or `void*` also
    /// matches) and delete the object as a VmQRVProtocolException, since the family has no
    /// virtual destructor. The library never deletes it. Other failures: the common ones above,
    /// as raised; on DomException the vector is unchanged.
    void getSharedClients(std::vector<std::string>& sharedClients);

    /// Fetches the events queued for this client: @p events is replaced by the answer text,
    /// uninterpreted; then @p sharedClients is cleared and refilled by a second exchange
    /// (getSharedClients). @p correlationId, up to its first zero byte, is sent as
    /// "Log-Correlation-ID" with the first exchange only.
    /// On a connection that is not registered it throws VmQRVProtocolException by value (type
    /// code -2, "Client not Registered with Quorvane") and touches nothing. Otherwise the common
    /// failures above, as raised: a failure in the first exchange leaves both arguments
    /// unchanged; one in the second leaves @p events holding the events and the vector empty.
    void getEvents(std::string& events, std::vector<std::string>& sharedClients,
                   std::string& correlationId);

    /// Hands @p events to the service for the clients that share this client's events, and
    /// appends the IDs it was delivered to to @p sharedClients. @p correlationId, up to its
    /// first zero byte, is sent as "Log-Correlation-ID".
    /// On a connection that is not registered it throws VmQRVProtocolException by value (type
    /// code -2, "Client not Registered with Quorvane"). Events holding a zero byte cannot be
    /// carried by the channel: they are refused with VmQRVProtocolException (type code 0, naming
    /// the byte's offset) before anything is sent. Otherwise the common failures above, as
    /// raised; a DomException comes after the events have been delivered, with the vector
    /// unchanged.
    void putEvents(std::string& events, std::vector<std::string>& sharedClients,
                   std::string& correlationId);

private:
    /// The request step: one VmQRVRequest with the headers of setRequestHeader and @p body,
    /// checked for a zero byte and laid out in chunks before any channel call; returns the
    /// answer.
    std::string exchange(std::string& operationName, std::string& correlationText,
                         const std::string& body, bool identity);
    void setRequestHeader(VmQRVRequest& request, std::string& operationName,
                          std::string& correlationText, bool identity);
    bool isClientRegistered();
    void initVmQrv();
    void termVmQrv();

    std::string serverId;
    std::string clientId;
    bool channelInitialised;
    std::string locale;
};

} // namespace Velmora::Net::VmQuorvane::Client

#endif
