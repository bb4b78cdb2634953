#ifndef VMQRV_STORES_CONNINFOMASK_H
#define VMQRV_STORES_CONNINFOMASK_H

#include <string>
#include <string_view>

namespace Velmora::Net::VmQuorvane::Stores {

// The text with every password of a postgresql connection string replaced by "********": the
// password of a URI's user part and the value of each password keyword (key=value form or a URI
// parameter), both as written and percent-decoded. For any text that may repeat the connection
// string or part of it, such as libpq's parse errors.
std::string maskConninfoPasswords(std::string text, std::string_view conninfo);

} // namespace Velmora::Net::VmQuorvane::Stores

#endif
