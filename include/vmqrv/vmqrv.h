#ifndef VMQRV_VMQRV_H
#define VMQRV_VMQRV_H

/// @file
/// Umbrella header of the client library: everything an application uses.

#include <vmqrv/BaseObject.h>
#include <vmqrv/DomException.h>
#include <vmqrv/Exception.h>
#include <vmqrv/SharedClientIDs.h>
#include <vmqrv/VmQRVConnection.h>
#include <vmqrv/XmlStream.h>
#include <vmqrv/export.h>
#include <vmqrv/version.h>

#endif
