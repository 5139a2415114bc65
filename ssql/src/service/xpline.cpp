// Print lines and message sinks of the SQL layers, over the print layer's destinations and line writer.
#include "xpline.h"

#include <cstdarg>
#include <cstring>

#include "wznum.h"
#include "xkcat.h"
#include "zbtext.h"

void xpputline(void) {
  int32_t dest = xpdest(100);
  if (dest >= 1 && dest <= 3) xpwline(dest);
}

void xplogline(void) { xpwline(1); }

void xplistline(void) { xpwline(2); }

void xpnote(const char *text, ...) {
  va_list ap;
  va_start(ap, text);
  xpputsv(text, ap);
  va_end(ap);
  xpputline();
}

void xpmsgnv(int32_t group, int32_t number, const hs_msgarg_t *args, int32_t count) {
  const char *text = nullptr;
  int32_t len = 0;
  // The lookup only tests that the message exists; its text and length go unused, since xpmsgidv
  // takes the group and number again.
  if (xkgmsg(group, number, &text, &len) != 0) return;
  xpmsgidv(group, number, args, count);
  xpputline();
}

void xpnumfld(int32_t value, int32_t width, char *field) {
  // Checking the range before the sign is dropped keeps the most negative width from overflowing
  // when negated.
  if (field == nullptr || width > 15 || width < -15) return;
  int32_t w = width < 0 ? -width : width;
  if (w == 0) return;
  std::memset(field, ' ', static_cast<size_t>(w));
  (void)zitoa(value, field, w);
  // Value 42 with width -5 starts as three blanks and "42": lead is 3, two bytes move to the front
  // and the last three are blanked. The source and target can overlap, hence memmove.
  if (width < 0) {
    int32_t lead = 0;
    while (lead < w && field[lead] == ' ') lead++;
    std::memmove(field, field + lead, static_cast<size_t>(w - lead));
    std::memset(field + (w - lead), ' ', static_cast<size_t>(lead));
  }
}

void xphexfld(int32_t value, int32_t width, char *field) {
  if (field == nullptr || width > 15 || width < -15) return;
  int32_t w = width < 0 ? -width : width;
  if (w == 0) return;
  // Widening through int64_t extends the sign, so -1 at width 10 gives ten F digits, not two zeros
  // first.
  uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(value));
  wzhexfmt(&v, 8, w, 0, field);  // the low digits, leading zeros: nothing to move for a negative width
}

// The previous writer is not returned; a caller that means to restore it must fetch it with
// xpsinkget beforehand.
xp_pcb_t *xpsinkset(xp_sink_t sink, void *user) {
  xp_pcb_t *pcb = xpcurpcb();
  xpsetsink(pcb, sink, user);
  return pcb;
}

void xpsinkget(xp_sink_t *sink, void **user) { xpgetsink(xpcurpcb(), sink, user); }
