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
/// Failures are exceptions of the Exception family (see vmqrv/Exception.h) or, for answers that
/// are not the expected XML, Util::DomException.
///
/// Thread-safety: one connection serves one thread at a time. Construction and destruction use a
/// process-wide flag for the XML library without a lock, so connections must not be constructed
/// or destroyed on several threads at once. Constructing a connection initialises the XML
/// library when the flag is clear; destroying any connection terminates it and clears the flag.
/// An operation that reads an XML answer initialises the library again if another connection's
/// destruction has terminated it in the meantime.
class VMQRV_API VmQRVConnection {
public:
    /// Empty identity, channel not initialised. Initialises the XML library if this library
    /// has not done so; the XML library's initialisation failure leaves the constructor.
    VmQRVConnection();
    /// Copies identity and channel flag; touches neither the XML library nor the channel.
    VmQRVConnection(const VmQRVConnection& other);
    /// Terminates the XML library if this library had initialised it (whatever other
    /// connections are alive). Never terminates the message channel. Not virtual.
    ~VmQRVConnection();
    /// Copies identity and channel flag.
    VmQRVConnection& operator=(const VmQRVConnection& other);

    /// Asks the service whether it answers: returns 0 when it echoes the status body, -2 for any
    /// other answer. Registration is not needed. Every failure of the family is reported as
    /// VmQRVConnectionException with type code -1 and "VmQRV Connection failed"; the cause is
    /// not kept.
    int getStatus();

    /// Stores the identity (before anything is sent, kept even when the request fails) and
    /// registers the client; appends the IDs of the clients that share its events to
    /// @p sharedClients. An empty @p serverId is sent as it is and leaves the connection
    /// unregistered. An empty @p locale sends no "Locale" header. Throws the family's
    /// exceptions as raised by the channel, and DomException for an answer that is not a
    /// shared-clients document (the vector is then unchanged).
    void registerClient(std::string& serverId, std::string& clientId, std::string& locale,
                        std::vector<std::string>& sharedClients);

    /// Withdraws the client and appends the remaining shared clients to @p sharedClients, then
    /// forgets server ID and client ID (the locale stays). No registration check: an
    /// unregistered connection sends empty IDs.
    /// Any failure of the family is rethrown as a plain Exception object (type code and message
    /// kept, the specific class lost: catch `Exception`), after server ID and client ID have been
    /// emptied. DomException passes unchanged and leaves the identity as it was.
    void unregisterClient(std::vector<std::string>& sharedClients);

    /// Appends the IDs of the clients that share this client's events to @p sharedClients.
    /// On a connection that is not registered it throws a *pointer* to a new
    /// VmQRVProtocolException (type code -2, "Client not Registered with Quorvane") without
    /// sending anything: catch `VmQRVProtocolException*` (or `Exception*`) and delete the object.
    /// A handler for `Exception&` does not catch it. Other failures as registerClient.
    void getSharedClients(std::vector<std::string>& sharedClients);

    /// Fetches the events queued for this client: @p events is replaced by the answer text,
    /// uninterpreted; then @p sharedClients is cleared and refilled by a second exchange
    /// (getSharedClients), sent with @p correlationId cut at its first zero byte as
    /// "Log-Correlation-ID" only on the first. On a connection that is not registered it throws
    /// VmQRVProtocolException by value (type code -2) and touches nothing. A failure in the
    /// first exchange leaves both arguments unchanged; in the second, @p events holds the events
    /// and the vector is empty.
    void getEvents(std::string& events, std::vector<std::string>& sharedClients,
                   std::string& correlationId);

    /// Hands @p events to the service for the clients that share this client's events, and
    /// appends the IDs it was delivered to to @p sharedClients. On a connection that is not
    /// registered it throws VmQRVProtocolException by value (type code -2). Events holding a
    /// zero byte cannot be carried by the channel: they are refused with VmQRVProtocolException
    /// (type code 0, naming the byte's offset) before anything is sent. An answer that is not a
    /// shared-clients document throws DomException after the events have been delivered.
    void putEvents(std::string& events, std::vector<std::string>& sharedClients,
                   std::string& correlationId);

private:
    /// The request step: one VmQRVRequest with the headers of setRequestHeader and @p body as
    /// its stream; returns the answer.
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
