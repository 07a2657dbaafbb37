/* APILIB32.h : our build of the Louth automation system's client library.
 *
 * LouthConnect is exported by name (the module fetches it at run time); the other
 * five by ordinal only, and the module imports them by ordinal (APILIB32.def).
 * All use the C calling convention.  The handle is the 8-bit value LouthConnect
 * returned, passed in a 32-bit argument.
 *
 * Behaviour of the link
 * - Every call except LouthConnect returns within LOUTH_CALL_TIMEOUT_MS (250 ms),
 *   connect, handshake and exchange included; LouthConnect within
 *   LOUTH_CONNECT_TIMEOUT_MS.  No call waits on a silent system for longer, and an
 *   answer that comes before that deadline is read.
 * - A link that fails (peer gone, time-out, broken frame) is closed at once and the
 *   failing call reports it.  The next ordinal 5 or 2 tries to connect again, at most
 *   once every LOUTH_RECONNECT_INTERVAL_MS, so a link survives a restart of the
 *   automation system without a new LouthConnect.
 * - After such a reconnect the first change byte (offset 1) of every list record of
 *   the first successful status read differs from the one last handed out, so a
 *   caller comparing change bytes reads every list again.
 * - Ordinal 5 with selector -1 reads both status records in one exchange and keeps
 *   them; ordinal 5 with selector 0 then hands out the list table of that same
 *   reading.  Ordinal 6 answers 1 only when both calls of this poll happened and that
 *   reading succeeded on the current link.  On any failure the destination of
 *   ordinal 5 is zero-filled: a failed read never leaves stale data behind.
 * - Ordinal 2 makes the whole request/reply exchange and keeps the reply; ordinal 3
 *   hands it out.  A reply longer than *length is refused (nothing written); a
 *   shorter one is copied, *length set to its size, and the rest of the buffer up to
 *   LOUTH_MESSAGE_SIZE bytes zero-filled.  On failure *length is 0 and the buffer is
 *   untouched.
 *
 * Event records in the event buffer (offset 8 on, head count at offset 6, signed).
 * Plain layout (first byte not 1): 104 bytes.  Extended layout (first byte 1): the
 * marker, a 16-bit extension kind, a 104-byte plain record, then blocks, each a
 * 16-bit length L and L bytes:
 *   kinds 0000 0080 0085 00A0 00A4 00A5 00B0 00B1 00B5 00E0: two blocks (identifier
 *       and title extensions), 111 + L1 + L2 bytes;
 *   kinds 0100 0180 0185 01A0: one block, 109 + L1 bytes;
 *   kinds 0200 0280: the two blocks of the first row, a 16-bit word at 111 + L1 + L2
 *       that the module does not read, then a third block (L3 at 113 + L1 + L2, its
 *       bytes after it): 115 + L1 + L2 + L3 bytes;
 *   any other kind: no blocks, 107 bytes.
 */
#ifndef APILIB32_H
#define APILIB32_H

#include <stdint.h>

#ifdef _WIN32
#  define LOUTH_CALL __cdecl
#  ifdef APILIB32_BUILD
#    define LOUTH_API __declspec(dllexport)
#  else
#    define LOUTH_API __declspec(dllimport)
#  endif
#else
#  define LOUTH_CALL
#  define LOUTH_API __attribute__((visibility("default")))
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

enum
{
    LOUTH_DEFAULT_PORT          = 3811,
    LOUTH_CALL_TIMEOUT_MS       = 250,
    LOUTH_CONNECT_TIMEOUT_MS    = 1000,
    LOUTH_RECONNECT_INTERVAL_MS = 500
};

/* Results of ordinals 2 to 5. */
enum
{
    LOUTH_OK           = 0,
    LOUTH_E_HANDLE     = -1,  /* no such connection */
    LOUTH_E_ARGUMENT   = -2,  /* null buffer, bad selector or size */
    LOUTH_E_LINK       = -3,  /* not connected, connection lost or the system did not answer in time */
    LOUTH_E_REFUSED    = -4,  /* the system answered with a refusal */
    LOUTH_E_BAD_REPLY  = -5,  /* a reply of the wrong size or kind */
    LOUTH_E_NO_REPLY   = -6,  /* ordinal 3 without a successful ordinal 2 before it */
    LOUTH_E_TOO_LONG   = -7   /* the reply does not fit the caller's buffer */
};

/* Results of ordinal 6: 1 is success, everything else a failure. */
enum
{
    LOUTH_STATUS_LINK_DOWN  = 0,
    LOUTH_STATUS_OK         = 1,
    LOUTH_STATUS_REFUSED    = 2,
    LOUTH_STATUS_INCOMPLETE = 3,  /* the two ordinal 5 calls of this poll did not both happen */
    LOUTH_STATUS_BAD_REPLY  = 4
};

/* By name.  server is "host[:port]" (port LOUTH_DEFAULT_PORT when none is given);
 * client is sent to the system as this link's name; mode and flags (2 and 0 from the
 * module) are reserved.  Returns a non-zero handle, or 0 with the reason in
 * errorText (never written past LOUTH_ERROR_TEXT_SIZE bytes, always terminated). */
typedef unsigned char (LOUTH_CALL *LouthConnectFn)(const char* server, const char* client,
                                                   char* errorText, int32_t mode, int32_t flags);
LOUTH_API unsigned char LOUTH_CALL LouthConnect(const char* server, const char* client,
                                                char* errorText, int32_t mode, int32_t flags);

/* Ordinal 2: send the event request held in the first 8 bytes of request (size >= 8)
 * and wait for the reply, which ordinal 3 hands out. */
LOUTH_API int32_t LOUTH_CALL LouthSendRequest(int32_t handle, unsigned char* request, int32_t size);
/* Ordinal 3: receive the reply; *length is the buffer's size on entry, the bytes received on return. */
LOUTH_API int32_t LOUTH_CALL LouthReceiveReply(int32_t handle, unsigned char* reply, int32_t* length);
/* Ordinal 4: close the connection. */
LOUTH_API int32_t LOUTH_CALL LouthClose(int32_t handle);
/* Ordinal 5: selector -1 fills the 132-byte system status record, 0 the 16 x 51 list status table. */
LOUTH_API int32_t LOUTH_CALL LouthReadStatus(int32_t handle, int32_t selector, unsigned char* destination);
/* Ordinal 6: 1 when both status reads before it succeeded. */
LOUTH_API unsigned char LOUTH_CALL LouthStatusResult(int32_t handle);

#ifdef __cplusplus
}
#endif

#endif /* APILIB32_H */
