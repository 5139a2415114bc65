// whgsnotes: the warning text of a group-by, cut at its 64 KB buffer and never run past it.
#include "whgsnotes.h"

#include <cstring>

#include "daliom.h"
#include "hsmempool.h"
#include "whgs.h"

namespace {

// Builds the warning text in one buffer kept by the state: whgsnotes walks the delivered
// statistics, asks noted whether each overflowed, and appends through text_t, which drops whatever
// does not fit. A call with something to report writes from the start of the buffer again, so the
// text of an earlier call is overwritten.
constexpr int32_t kNotes = 65536;

// Appends to the text, as far as it fits before the closing NUL.
struct text_t {
  char *p;
  int32_t n = 0;
  void add(const char *s, int32_t len) {
    if (len <= 0) return;
    // One byte is held back for the closing NUL: with n at 65530 the room is 5, and a 12-byte
    // piece is cut to 5.
    const int32_t room = kNotes - 1 - n;
    const int32_t k = len < room ? len : room;
    if (k <= 0) return;
    std::memcpy(p + n, s, static_cast<size_t>(k));
    n += k;
  }
  void add(const char *s) { add(s, static_cast<int32_t>(std::strlen(s))); }
};

bool noted(const whgs_item_t *it) {
  if (it->ovfnoted != 0) return true;
  for (const whgs_item_t *h : it->helpers)
    if (h != nullptr && h->ovfnoted != 0) return true;
  return false;
}

}  // namespace

void whgsnotes(whgs_t *gs, const char **text, int32_t *len) {
  *text = nullptr;
  *len = 0;
  if (gs == nullptr || (gs->flags & (WHGS_F_OVF | WHGS_F_METADONE)) == 0) return;
  if (gs->notes == nullptr) gs->notes = static_cast<char *>(hsmemget(kNotes));
  if (gs->notes == nullptr) return;
  text_t t{gs->notes};
  if ((gs->flags & WHGS_F_OVF) != 0) {
    for (int32_t i = 0; i < gs->ndeliver && i < gs->nsel; ++i) {
      whgs_item_t *it = &gs->items[i];
      if (it->reported != 0 || !noted(it)) continue;
      // Stays set in the item, so a later call on this state does not name the statistic again.
      it->reported = 1;
      // The keyword is blank-padded to 8 bytes without a sure NUL, so its length is counted: SUM
      // gives 3.
      int32_t kl = 0;
      while (kl < 8 && it->sel.keyword[kl] != ' ' && it->sel.keyword[kl] != '\0') ++kl;
      t.add("\nVORN_WARNING:  ");
      t.add(it->sel.keyword, kl);
      t.add("(");
      if (it->col != nullptr && it->col->name != nullptr) t.add(it->col->name, it->col->namelen);
      t.add(") could not be computed because ");
      t.add("of an overflow/underflow.  A missing value is ");
      t.add("being returned as its result.\n");
    }
    t.add("\n");
  }
  if ((gs->flags & WHGS_F_METADONE) != 0) t.add("\nVORN_NOTE: Metascan used to resolve this query.\n");
  gs->notes[t.n] = '\0';
  *text = gs->notes;
  *len = t.n + 1;
}
