#ifndef VMQRV_VMQRVBINDING_H
#define VMQRV_VMQRVBINDING_H

/* The message channel interface: seven C functions through which the client library carries one
 * request/answer exchange at a time to the Quorvane service. Results are signed ints; a negative
 * value is a failure code (for VmQrv_Init, any non-zero value), whose description
 * VmQrv_GetLastError hands out. See docs/user-guide.md for the codes. */

/* clang-format off */
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
typedef void *(*VmQrvAllocFn)(size_t size);
typedef void (*VmQrvFreeFn)(void *block);
int VmQrv_Init(VmQrvAllocFn allocate, VmQrvFreeFn release); /* 0 = success */
int VmQrv_Term(void);                          /* negative = failure */
int VmQrv_SendNoAck(const char *text);         /* zero-terminated text */
int VmQrv_SendEOF(void);
int VmQrv_Receive(char *buffer);               /* buffer of 16384 bytes */
int VmQrv_Complete(void);
int VmQrv_GetLastError(const char **text);     /* may set *text; returns a status */
#ifdef __cplusplus
}
#endif

#endif
