#ifndef VMQRV_EXPORT_H
#define VMQRV_EXPORT_H

/// @file
/// VMQRV_API marks the classes and functions that the client library exports. Everything else
/// in the library is hidden. On ELF platforms it gives default visibility, so that the type
/// information of exported exception classes is shared with the application.

#if defined(_WIN32)
#if defined(VMQRV_BUILDING)
#define VMQRV_API __declspec(dllexport)
#else
#define VMQRV_API __declspec(dllimport)
#endif
#else
#define VMQRV_API __attribute__((visibility("default")))
#endif

#endif
