#ifndef VMQRV_TESTS_SUPPORT_THROWNCLASS_H
#define VMQRV_TESTS_SUPPORT_THROWNCLASS_H

#include <ostream>
#include <string>

#include <vmqrv/Exception.h>

namespace Velmora::Net::VmQuorvane::Client {

/// Which class of the family a call threw.
enum class ThrownClass { nothing, connection, protocol, runtime, unrecognised, other };

inline std::ostream& operator<<(std::ostream& out, ThrownClass kind) {
    static const char* const names[] = {"nothing", "connection",   "protocol",
                                        "runtime", "unrecognised", "other"};
    return out << names[static_cast<int>(kind)];
}

struct Thrown {
    ThrownClass kind = ThrownClass::nothing;
    int type = 0;
    std::string message;
};

/// Runs @p call and reports the class, type code and message of the family member it threw.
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
    } catch (const Exception& e) {
        return caught(ThrownClass::other, e);
    }
    return Thrown{};
}

} // namespace Velmora::Net::VmQuorvane::Client

#endif
