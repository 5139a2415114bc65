// Thread settings, labels, exit callbacks, thread end and the error exit of the data server's threads.
#include "vvexit.h"

#include <cstring>

#include "hsglobal.h"
#include "hslog.h"
#include "hsthread.h"
#include "vvgcb.h"

// Overwrites only the parts whose pointer is non-null. The sources must supply 8, 8 and 28
// readable bytes, and a thread without a block changes nothing.
void vvslcbdt(const void *first, const void *second, const void *record) {
  vv_lcb_t *b = vvlcb();
  if (b == nullptr) return;
  if (first != nullptr) std::memcpy(&b->inherit.words[0], first, 8);
  if (second != nullptr) std::memcpy(&b->inherit.words[1], second, 8);
  if (record != nullptr) std::memcpy(b->inherit.settings, record, 28);
}

// The length is clamped to leave room for the terminator, so a long label is cut; zero or less
// stores an empty label without reading text.
void hsthrsetid(const char *text, int length) {
  vv_lcb_t *b = vvlcb();
  if (b == nullptr) return;
  if (length < 0) length = 0;
  if (length > static_cast<int>(sizeof b->label) - 1) length = sizeof b->label - 1;
  if (length > 0) std::memcpy(b->label, text, static_cast<size_t>(length));
  b->label[length] = 0;
}

const char *hsthrgetid(void) {
  vv_lcb_t *b = vvlcb();
  return b != nullptr ? b->label : "";
}

hs_rc_t vvexitpush(hs_exitfn_t callback, void *argument) {
  vv_lcb_t *b = vvlcb();
  if (b == nullptr) return 0;
  return hsexitlistpush(&b->exits, callback, argument);
}

// Unlike vvexitpush, a thread without a block still gets its callback registered, through
// hsexitpush.
hs_rc_t hsaexit(hs_exitfn_t callback, void *argument) {
  vv_lcb_t *b = vvlcb();
  if (b == nullptr) return hsexitpush(callback, argument);
  return hsexitlistpush(&b->exits, callback, argument) == 0 ? 0 : HS_RC_NOOBJECT;
}

// Returns only when the key is null; otherwise thr_exit leaves by throwing.
hs_rc_t vvthrexit(void *value) {
  if (vvgcb()->key == nullptr) {
    hslog("Thread key is null\n");
    return hs_rc(0x80010005);
  }
  // The thread's start wrapper (vvsslcb) releases the VVLCB in order while thr_exit unwinds to it.
  thr_exit(value);
}

namespace {

hs_holder_t abortkey() {
  if (hsqvroot() == nullptr) return nullptr;  // starts host services on first use
  hs_global_t *g = hsglobal();
  return g != nullptr ? g->abort_key : nullptr;
}

}  // namespace

hs_rc_t hsthrctxset(hs_errexit_t *exit, hs_errexit_t **previous) {
  hs_holder_t key = abortkey();
  if (key == nullptr) return HS_RC_NOOBJECT;
  if (previous != nullptr) {
    void *v = nullptr;
    // Read before the key is overwritten, so a failed read leaves the current frame in place.
    if (hskeyget(key, &v) != 0) return HS_RC_NOOBJECT;
    *previous = static_cast<hs_errexit_t *>(v);
  }
  return hskeyset(key, exit) == 0 ? 0 : HS_RC_NOOBJECT;
}

void hsraise(hs_rc_t status) {
  hs_holder_t key = abortkey();
  void *v = nullptr;
  // With no frame set, the thread ends with a null result and the status is dropped.
  if (key == nullptr || hskeyget(key, &v) != 0 || v == nullptr) thr_exit(nullptr);
  auto *exit = static_cast<hs_errexit_t *>(v);
  exit->status = status;
  throw hs_raise_t{exit, status};
}

hs_rc_t hsthrctxrun(void (*work)(void *argument), void *argument) {
  hs_errexit_t mine{0};
  hs_errexit_t *previous = nullptr;
  hs_rc_t rc = hsthrctxset(&mine, &previous);
  if (rc != 0) return rc;
  try {
    work(argument);
  } catch (const hs_raise_t &e) {
    // If work points the key at outer frame A, a raise carries A's address; this inner run
    // restores its previous frame and rethrows, and A's run matches and returns the status.
    if (e.exit != &mine) {
      hsthrctxset(previous, nullptr);
      throw;
    }
    rc = e.status;
  }
  // mine dies on return, so the key must stop pointing at it.
  hsthrctxset(previous, nullptr);
  return rc;
}
