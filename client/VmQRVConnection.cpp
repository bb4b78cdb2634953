#include <cstdlib>

#include <vmqrv/Exception.h>
#include <vmqrv/VmQRVConnection.h>
#include <vmqrv/VmQrvBinding.h>

#include "client/SharedClientsAnswer.h"
#include "client/XmlPlatform.h"
#include "transport/ChannelError.h"
#include "transport/TextBody.h"
#include "transport/VmQRVRequest.h"

namespace Velmora::Net::VmQuorvane::Client {

namespace {

const char* const notRegistered = "Client not Registered with Quorvane";

} // namespace

VmQRVConnection::VmQRVConnection() : channelInitialised(false) {
    initXmlPlatform();
}

VmQRVConnection::VmQRVConnection(const VmQRVConnection& other)
    : serverId(other.serverId), clientId(other.clientId),
      channelInitialised(other.channelInitialised), locale(other.locale) {}

VmQRVConnection::~VmQRVConnection() {
    // Kept, callers rely on both: the XML library ends here even while other connections are
    // alive (the operations that read an XML answer initialise it again before they parse), and
    // the channel is never terminated (termVmQrv is not called).
    termXmlPlatform();
}

VmQRVConnection& VmQRVConnection::operator=(const VmQRVConnection& other) {
    if (this != &other) {
        serverId = other.serverId;
        clientId = other.clientId;
        locale = other.locale;
    }
    channelInitialised = other.channelInitialised;
    return *this;
}

int VmQRVConnection::getStatus() {
    std::string answer;
    const std::string body = "VmQRV Status check";
    try {
        std::string operationName = "getStatus";
        std::string correlationText = "VmQRVConnection.getStatus";
        answer = exchange(operationName, correlationText, body, false);
    } catch (const Exception&) {
        throw VmQRVConnectionException(-1, "VmQRV Connection failed");
    }
    return answer == body ? 0 : -2;
}

void VmQRVConnection::registerClient(std::string& serverId, std::string& clientId,
                                     std::string& locale, std::vector<std::string>& sharedClients) {
    this->serverId = serverId;
    this->clientId = clientId;
    this->locale = locale;
    std::string operationName = "registerClient";
    std::string correlationText = "VmQRVConnection.registerClient";
    const std::string answer =
        exchange(operationName, correlationText, "VmQRV register client", true);
    initXmlPlatform(); // again, if a destruction has ended it (see ~VmQRVConnection)
    readSharedClients(answer, sharedClients);
}

void VmQRVConnection::unregisterClient(std::vector<std::string>& sharedClients) {
    try {
        std::string operationName = "unregisterClient";
        std::string correlationText = "VmQRVConnection.unregisterClient";
        const std::string answer =
            exchange(operationName, correlationText, "VmQRV unregister client", true);
        initXmlPlatform(); // again, if a destruction has ended it (see ~VmQRVConnection)
        readSharedClients(answer, sharedClients);
    } catch (const Exception& caught) {
        serverId.clear();
        clientId.clear();
        // Rethrown as a plain Exception: callers rely on the specific class being dropped.
        throw Exception(caught);
    }
    serverId.clear();
    clientId.clear();
}

void VmQRVConnection::getSharedClients(std::vector<std::string>& sharedClients) {
    if (!isClientRegistered()) {
        // Thrown as a pointer, which callers rely on; the catcher owns the object.
        throw new VmQRVProtocolException(-2, notRegistered);
    }
    std::string operationName = "getSharedClients";
    std::string correlationText = "VmQRVConnection.getSharedClients";
    const std::string answer =
        exchange(operationName, correlationText, "VmQRV getClients Operation", true);
    initXmlPlatform(); // again, if a destruction has ended it (see ~VmQRVConnection)
    readSharedClients(answer, sharedClients);
}

void VmQRVConnection::getEvents(std::string& events, std::vector<std::string>& sharedClients,
                                std::string& correlationId) {
    if (!isClientRegistered()) {
        throw VmQRVProtocolException(-2, notRegistered);
    }
    std::string operationName = "getEvents";
    events = exchange(operationName, correlationId, "Get Events Request", true);
    sharedClients.clear();
    getSharedClients(sharedClients);
}

void VmQRVConnection::putEvents(std::string& events, std::vector<std::string>& sharedClients,
                                std::string& correlationId) {
    if (!isClientRegistered()) {
        throw VmQRVProtocolException(-2, notRegistered);
    }
    std::string operationName = "putEvents";
    const std::string answer = exchange(operationName, correlationId, events, true);
    initXmlPlatform(); // again, if a destruction has ended it (see ~VmQRVConnection)
    readSharedClients(answer, sharedClients);
}

std::string VmQRVConnection::exchange(std::string& operationName, std::string& correlationText,
                                      const std::string& body, bool identity) {
    // The channel takes the body as zero-terminated chunks: what it would cut short is refused
    // before any channel call, VmQrv_Init included. Only the events of putEvents come from the
    // caller; every other body is a fixed text.
    TextBody text(body);
    if (text.zeroOffset() != std::string::npos) {
        throw VmQRVProtocolException("The events hold a zero byte at offset " +
                                     std::to_string(text.zeroOffset()) +
                                     "; the channel cannot carry them whole.");
    }
    VmQRVRequest request;
    setRequestHeader(request, operationName, correlationText, identity);
    request.setRequestBody(&text);
    return request.execute();
}

void VmQRVConnection::setRequestHeader(VmQRVRequest& request, std::string& operationName,
                                       std::string& correlationText, bool identity) {
    initVmQrv();
    request.addHeader("Service-Name", "VmQRVRequest");
    request.addHeader("Operation-Name", operationName.c_str());
    request.addHeader("Log-Correlation-ID", correlationText.c_str());
    if (!locale.empty()) {
        request.addHeader("Locale", locale.c_str());
    }
    if (identity) {
        request.addHeader("Server-ID", serverId.c_str());
        request.addHeader("Client-ID", clientId.c_str());
    }
}

bool VmQRVConnection::isClientRegistered() {
    return !serverId.empty();
}

void VmQRVConnection::initVmQrv() {
    if (channelInitialised) {
        return;
    }
    const int result = VmQrv_Init(std::malloc, std::free);
    if (result != 0) {
        throwChannelError(result);
    }
    channelInitialised = true;
}

void VmQRVConnection::termVmQrv() {
    if (!channelInitialised) {
        return;
    }
    const int result = VmQrv_Term();
    if (result < 0) {
        throwChannelError(result);
    }
    channelInitialised = false;
}

} // namespace Velmora::Net::VmQuorvane::Client
