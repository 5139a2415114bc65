// The print layer: numbered messages and formatted texts written as lines to the log (1), the paged
// listing (2) or a scratch line (3), in the layer's own formatting language ("%" conversions), and the
// arguments that failing routines record for the status message their caller prints.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "hsmsgprt.h"
#include "hsrc.h"

struct xp_pcb_t;

// Receives every completed line: (user data, line code, text, length). The text starts with the carriage
// control character and the length counts it. Codes: 1 a message line of the log; the line class ('d' 100,
// 'e' 101, 'h', 's', 't', 'b', 'f', 'w', 'n') for lines of the page-aware writer (listing lines, log lines
// ended by skips and page flushes); 'd' for page ejects, blank fills and separators the layer makes.
typedef void (*xp_sink_t)(void *user, int code, const char *text, int32_t length);

// A new print control block: log destination current, page length 60, notes on. The process ends with exit
// status 1 when its line buffers cannot be allocated.
xp_pcb_t *xpinit(void);
// Ends a print control block.
void xpfree(xp_pcb_t *pcb);

// The calling thread's print control block (its own when its thread control block has one, else the
// process's block).
xp_pcb_t *xpcurpcb(void);
// Installs the sink of a print control block (null: lines go to standard output with a line end).
void xpsetsink(xp_pcb_t *pcb, xp_sink_t sink, void *user);
// The installed sink of a print control block and its user data (either pointer may be null).
void xpgetsink(xp_pcb_t *pcb, xp_sink_t *sink, void **user);

// Numbered messages. Their texts come from the message files, so their conversions are filled from typed
// arguments (hs_msgarg_t, hsmsgprt.h) and never read an argument the caller did not give or read one of
// another kind: a conversion with no argument left, or with one of another kind (a number where a text or
// pointer is read), takes it as an empty recorded piece would be taken (0, an empty text, nothing read
// through it; a missing %c puts no character). Texts are character pointers and arrays; the conversions that
// read through a pointer (%@d, %o, %p, %y) take other pointers, %o and %p texts as well, and %y prints a text
// as it stands instead of reading a record from it. A width written in the text stops at the end of a text.
//
// Formats catalog message `number` of `group` into the current destination and writes it as one line.
void xpmsgv(int32_t group, int32_t number, const hs_msgarg_t *args, int32_t count);
// Formats the message into the current line without writing it.
void xpmsgidv(int32_t group, int32_t number, const hs_msgarg_t *args, int32_t count);
// Formats the message on the scratch line and copies at most `size` characters (no NUL); the length, or 0
// when the catalog has no such message.
int32_t xpgmsgv(char *buf, int32_t size, int32_t group, int32_t number, const hs_msgarg_t *args, int32_t count);

// The same with the arguments as they come.
template <class... A>
void xpmsg(int32_t group, int32_t number, const A &...args) {
  const hs_msgargs_t<A...> a(args...);
  xpmsgv(group, number, a.v, a.count);
}
template <class... A>
void xpmsgid(int32_t group, int32_t number, const A &...args) {
  const hs_msgargs_t<A...> a(args...);
  xpmsgidv(group, number, a.v, a.count);
}
template <class... A>
int32_t xpgmsg(char *buf, int32_t size, int32_t group, int32_t number, const A &...args) {
  const hs_msgargs_t<A...> a(args...);
  return xpgmsgv(buf, size, group, number, a.v, a.count);
}

// Texts of the program itself, with the caller's variable arguments.
// Formats `text` on the log destination and writes it as one line.
void xpprintf(const char *text, ...);
// Formats `text` on the scratch line and copies at most `size` characters (no NUL); returns the length.
int32_t xpfmt(char *buf, int32_t size, const char *text, ...);

// Records `count` pieces, given as (pointer, 32-bit length) pairs, as the arguments of the next status
// message of the calling thread. 0, or HS_RC_WNOMEM (the previous pieces are then gone).
hs_rc_t xpwrite(int32_t count, ...);
// The next recorded piece; HS_RC_EOD when none is left.
hs_rc_t xpargnext(const char **piece, int32_t *length);
// Writes the message of `code` with the recorded pieces as one line of the log destination.
void xprcmsg(hs_rc_t code);
// Formats the message of `code` on the scratch line, copies at most `size` characters and pads the rest of
// the buffer with blanks; returns the length copied.
int32_t xprctext(char *buf, hs_rc_t code, int32_t size);

// Selects the destination: 1 log, 2 listing, 3 scratch; a negative code pushes the current one first; 0 pops;
// 4 takes it from the outside slot; 100 returns the current destination; other codes return 0.
int32_t xpdest(int32_t code);
// Ends the current line and skips n lines; n below 0 starts a new page.
void xpskip(int32_t n);
// Finishes the current page.
void xpflush(void);
// Wraps the current line at column `col` (0: at its last blank after the hang column).
void xpwrap(int32_t col);

// Formats `text` into the current line of the current destination without ending the line.
void xpputs(const char *text, ...);
void xpputsv(const char *text, va_list ap);
// Interprets one conversion whose text follows its '%' (`conv`), taking its arguments from *ap, into the
// current line; returns the characters of `conv` it consumed.
int32_t xpconv(const char *conv, va_list *ap);
// Writes the message of a status code with the calling thread's recorded pieces as one line of the current
// destination: its class prefix (error, warning or note) by the code's top bit and bit 29.
void xpnewln(hs_rc_t code);
// The columns in use on the current line of the current destination; *last (when given) receives its last
// character, a blank when the line is empty.
int32_t xplinelen(char *last);
// Formats the message of a status code on the scratch line and copies at most `size` characters (no NUL,
// no padding); returns the length.
int32_t xpfmtf(char *buf, hs_rc_t code, int32_t size);
// Ends and writes the line of destination `mode` (1 log, 2 listing with its carriage control and page
// counting); 3 blanks the scratch line. Other modes do nothing.
void xpwline(int32_t mode);
// 1: xpwrite records nothing and returns 0 until xpwritehold(0); other values change nothing. Returns 0.
int32_t xpwritehold(int32_t on);
