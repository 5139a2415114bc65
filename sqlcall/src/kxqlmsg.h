// Per-thread message blocks of the SQL call interface library (the error and server-message blocks under
// their thread keys), the call trace's thread numbers and line writer, and the first-error line.
#pragma once

#include <cstdint>

#include "hsthread.h"

struct kxqlmsg_t {
  char *text;        // NUL-terminated copy of the last message (may hold several NUL-separated lines)
  int32_t length;    // bytes of the message without the final NUL; 0: no message
  int32_t capacity;  // bytes allocated for the text
};

// Destructor of the message keys: frees the text, then the block.
void kxqlkeyfree(void *block);
// Stores n bytes of text into the calling thread's block under `key` (made on first use).
void kxqlstore(hs_holder_t key, const char *text, int32_t n);
// The calling thread's trace number, made on its first traced call; -1 when it cannot be kept.
int32_t kxqltid(void);
// Writes one formatted piece to the trace destination (nothing without one); kxqltraceflush ends a call's
// lines.
void kxqltracef(const char *format, ...) __attribute__((format(printf, 1, 2)));
void kxqltraceflush(void);
// The piece from the first "VORN_ERROR:" on, of a text of NUL-separated pieces walked up to `length` bytes:
// its start and, in *piecelen, its length; null without a hit.
const char *kxqlvornerr(const char *text, int32_t length, int32_t *piecelen);
// Writes the first error line ("        %s\n") of an error text; nothing without a hit.
void kxqlfirsterr(const char *text, int32_t length);
// A traced statement or connect string with every password value masked (optmask), at most cap - 1 bytes
// and NUL-terminated: its length.
int32_t kxqlmasktext(const char *text, int32_t length, char *out, int32_t cap);
// The entry lines that carry a caller's text, written with every password value masked:
// "(tid %4d) kxqlconnect: constr=%s\n" and "(tid %4d) kxqlperform: contok_p=%p stmt=%.*s\n" (a negative
// length: NUL-terminated). The caller flushes after its lines.
void kxqltraceconnect(const char *constr);
void kxqltraceperform(const void *contok, const char *stmt, int32_t length);
