/* APILIB32.h : our build of the Louth automation system's client library.
 *
 * LouthConnect is exported by name (the module fetches it at run time); the other
 * five by ordinal only, and the module imports them by ordinal (APILIB32.def).
 * All use the C calling convention.  The handle is the 8-bit value LouthConnect
 * returned, passed in a 32-bit argument.
 */
#ifndef APILIB32_H
#define APILIB32_H

#include <stdint.h>

#ifdef _WIN32
#  define LOUTH_CALL __cdecl
#else
#  define LOUTH_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum
{
    LOUTH_ERROR_TEXT_SIZE   = 256,   /* error text buffer given to LouthConnect */
    LOUTH_SYSTEM_STATUS_SIZE = 132,  /* selector -1 */
    LOUTH_LIST_STATUS_SIZE  = 51,    /* one record of the selector 0 table */
    LOUTH_LIST_COUNT        = 16,
    LOUTH_MESSAGE_SIZE      = 4584   /* event request and event buffer */
};

/* By name.  server is "host[:port]".  Returns a non-zero handle, or 0 with the
 * reason in errorText (never written past LOUTH_ERROR_TEXT_SIZE bytes). */
typedef unsigned char (LOUTH_CALL *LouthConnectFn)(const char* server, const char* client,
                                                   char* errorText, int32_t mode, int32_t flags);
unsigned char LOUTH_CALL LouthConnect(const char* server, const char* client,
                                      char* errorText, int32_t mode, int32_t flags);

/* Ordinal 2: send the event request held in the first bytes of request. */
int32_t LOUTH_CALL LouthSendRequest(int32_t handle, unsigned char* request, int32_t size);
/* Ordinal 3: receive the reply; *length is the buffer's size on entry, the bytes received on return. */
int32_t LOUTH_CALL LouthReceiveReply(int32_t handle, unsigned char* reply, int32_t* length);
/* Ordinal 4: close the connection. */
int32_t LOUTH_CALL LouthClose(int32_t handle);
/* Ordinal 5: selector -1 fills the 132-byte system status record, 0 the 16 x 51 list status table. */
int32_t LOUTH_CALL LouthReadStatus(int32_t handle, int32_t selector, unsigned char* destination);
/* Ordinal 6: 1 when both status reads before it succeeded. */
unsigned char LOUTH_CALL LouthStatusResult(int32_t handle);

#ifdef __cplusplus
}
#endif

#endif /* APILIB32_H */
