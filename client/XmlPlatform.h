#ifndef VMQRV_CLIENT_XMLPLATFORM_H
#define VMQRV_CLIENT_XMLPLATFORM_H

namespace Velmora::Net::VmQuorvane::Client {

// The process-wide state of the XML library (Xerces-C) on behalf of this library: a plain flag,
// not a count, shared by every connection and read and written without a lock.

// Initialises the XML library with its defaults and sets the flag, unless the flag is set
// already. The XML library's exception leaves it with the flag still clear.
void initXmlPlatform();

// Terminates the XML library and clears the flag, if the flag is set.
void termXmlPlatform();

// Whether the flag is set.
bool isXmlPlatformInitialised();

} // namespace Velmora::Net::VmQuorvane::Client

#endif
