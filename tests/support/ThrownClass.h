#ifndef VMQRV_TESTS_SUPPORT_THROWNCLASS_H
#define VMQRV_TESTS_SUPPORT_THROWNCLASS_H

#include <ostream>
#include <string>

#include <vmqrv/DomException.h>
#include <vmqrv/Exception.h>

namespace Velmora::Net::VmQuorvane::Client {

// Which class a call threw: one of the four specific classes, their base VmQRVException itself,
// a plain Exception, a DomException, or a pointer to a VmQRVProtocolException (kept: callers
// rely on the pointer throw).
enum class ThrownClass {
    nothing,
    connection,
    protocol,
    runtime,
    unrecognised,
    family,
    plain,
    dom,
    protocolPointer
};

inline std::ostream& operator<<(std::ostream& out, ThrownClass kind) {
    switch (kind) {
    case ThrownClass::nothing:
        return out << "nothing";
    case ThrownClass::connection:
        return out << "connection";
    case ThrownClass::protocol:
        return out << "protocol";
    case ThrownClass::runtime:
        return out << "runtime";
    case ThrownClass::unrecognised:
        return out << "unrecognised";
    case ThrownClass::family:
        return out << "family";
    case ThrownClass::plain:
        return out << "plain";
    case ThrownClass::dom:
        return out << "dom";
    case ThrownClass::protocolPointer:
        return out << "protocolPointer";
    }
    return out << "?";
}

struct Thrown {
    ThrownClass kind = ThrownClass::nothing;
    int type = 0;
    std::string message;
};

// Runs @p call and reports the class, type code (0 for a DomException) and message of what it
// threw; a thrown pointer is deleted.
template <typename Call> Thrown catchThrown(Call call) {
    const auto caught = [](ThrownClass kind, const Exception& e) {
        return Thrown{kind, e.getType(), e.getMessage()};
    };
    try {
        call();
    } catch (const VmQRVConnectionException& e) {
        return caught(ThrownClass::connection, e);
    } catch (const VmQRVProtocolException& e) {
        return caught(ThrownClass::protocol, e);
    } catch (const VmQRVRuntimeException& e) {
        return caught(ThrownClass::runtime, e);
    } catch (const VmQRVUnrecognisedException& e) {
        return caught(ThrownClass::unrecognised, e);
    } catch (const VmQRVException& e) {
        return caught(ThrownClass::family, e);
    } catch (const Exception& e) {
        return caught(ThrownClass::plain, e);
    } catch (const Util::DomException& e) {
        return Thrown{ThrownClass::dom, 0, e.getMessage()};
    } catch (VmQRVProtocolException* e) {
        const Thrown thrown = caught(ThrownClass::protocolPointer, *e);
        delete e;
        return thrown;
    }
    return Thrown{};
}

} // namespace Velmora::Net::VmQuorvane::Client

#endif
