#ifndef VMQRV_VMQRVBINDING_H
#define VMQRV_VMQRVBINDING_H

/** @file
 * The message channel interface: seven C functions through which the client library carries one
 * request/answer exchange at a time to the Quorvane service. Results are signed ints; a negative
 * value is a failure code (for VmQrv_Init, any non-zero value), whose description
 * VmQrv_GetLastError hands out. See docs/user-guide.md for the codes and docs/wire-format.md for
 * the order of the calls. */

/* clang-format off */
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
/** The allocation function handed to VmQrv_Init (the client library passes malloc). */
typedef void *(*VmQrvAllocFn)(size_t size);
/** The release function handed to VmQrv_Init (the client library passes free). */
typedef void (*VmQrvFreeFn)(void *block);
/** Prepares the channel before a connection's first exchange. Any result but 0 is a failure. */
int VmQrv_Init(VmQrvAllocFn allocate, VmQrvFreeFn release); /* 0 = success */
/** Ends the use of the channel. 0 and positive results mean success. */
int VmQrv_Term(void);                          /* negative = failure */
/** Sends the UTF-8 header block, which begins an exchange, or one chunk of the body. In the
 * body a positive result means go on and 0 stop sending. */
int VmQrv_SendNoAck(const char *text);         /* zero-terminated text */
/** Ends the header block or the body. */
int VmQrv_SendEOF(void);
/** After the header block or the body: the hand-shake code (19 send the body, 20 or 0 read the
 * answer). Then the number of answer bytes written at the start of @p buffer (at most 16384),
 * -1 once the answer is complete, less than -1 a failure code. */
int VmQrv_Receive(char *buffer);               /* buffer of 16384 bytes */
/** Acknowledges an answer read to its end; the exchange is over. */
int VmQrv_Complete(void);
/** Hands out the description of the latest failure through @p text. */
int VmQrv_GetLastError(const char **text);     /* may set *text; returns a status */
#ifdef __cplusplus
}
#endif

#endif
