#ifndef VMQRV_EXPORT_H
#define VMQRV_EXPORT_H

/// @file
/// The export mark of the client library.

/// @def VMQRV_API
/// Marks the classes and functions that the client library exports. Everything else in the
/// library is hidden. On ELF platforms it gives default visibility, so that the type information
/// of exported exception classes is shared with the application; on Windows it is dllexport
/// while the library itself is built (VMQRV_BUILDING defined) and dllimport otherwise.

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
