// The kernel's function library stand-in: a process-wide registry of functions by name under one lock,
// answering lookups with a fresh object per instance.
#include "whkfn.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hslog.h"
#include "hsmem.h"
#include "whnode.h"

namespace {

// One registered function. The name is the lookup key, compared exactly and case-sensitively; desc
// and entry are borrowed pointers that the registry does not free.
struct reg_t {
  std::u16string name;
  const wh_kfndesc_t *desc;
  void *entry;
};

// The lock guards fns: registering, clearing and looking up all hold it while they touch the
// vector.
struct registry_t {
  std::mutex lock;
  std::vector<reg_t> fns;
};

registry_t &registry() {
  static registry_t *r = new registry_t;  // lives for the whole process, as the objects it hands out may
  return *r;
}

}  // namespace

// Widens each byte to one 16-bit unit. A zero byte is refused like a byte from 0x80 up, and
// *outlen is set only on success, while out may already hold the units before the refused byte.
int whkfnname(const char *name, int32_t len, uint16_t *out, int32_t *outlen) {
  if (name == nullptr || len < 0 || len > 32) return 1;
  for (int32_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80 || c == 0) return 1;
    out[i] = c;
  }
  *outlen = len;
  return 0;
}

hs_rc_t whkfnreg(const char *name, const wh_kfndesc_t *desc, void *entry) {
  uint16_t w[32];
  int32_t n = 0;
  if (desc == nullptr || entry == nullptr || name == nullptr ||
      whkfnname(name, static_cast<int32_t>(std::strlen(name)), w, &n) != 0 || n == 0) {
    return HSTRACE(WH_RC_BADARGS);
  }
  std::u16string key(reinterpret_cast<const char16_t *>(w), static_cast<size_t>(n));
  registry_t &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  // Replacing in place keeps names unique, so the first match in whkfnlookup is the only one.
  for (reg_t &e : r.fns) {
    if (e.name == key) {
      e.desc = desc;
      e.entry = entry;
      return 0;
    }
  }
  r.fns.push_back({key, desc, entry});
  return 0;
}

void whkfnclear(void) {
  registry_t &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  r.fns.clear();
}

// The object copies the two pointers under the lock, so a later whkfnclear or replacement leaves
// it unchanged. Null also means that no memory was left for the object.
wh_kfnobj_t *whkfnlookup(const uint16_t *name, int32_t len) {
  if (name == nullptr || len <= 0) return nullptr;
  std::u16string key(reinterpret_cast<const char16_t *>(name), static_cast<size_t>(len));
  registry_t &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  for (const reg_t &e : r.fns) {
    if (e.name == key) {
      auto *fn = static_cast<wh_kfnobj_t *>(hsmalloc(sizeof(wh_kfnobj_t)));
      if (fn == nullptr) return nullptr;
      fn->desc = e.desc;
      fn->entry = e.entry;
      return fn;
    }
  }
  return nullptr;
}

void whkfnfree(wh_kfnobj_t *fn) { hsfree(fn); }

void whkcalldrop(wh_kcall_t *blk) {
  if (blk == nullptr) return;
  if (blk->compiled != nullptr && blk->freecompiled != nullptr) blk->freecompiled(blk->compiled);
  // Cleared so that a second drop, or whkcallfree after a drop, does not release the pattern
  // twice.
  blk->compiled = nullptr;
}

void whkcallfree(wh_kcall_t *blk) {
  if (blk == nullptr) return;
  whkcalldrop(blk);
  hsfree(blk->patcopy);
  hsfree(blk);
}

wh_kcall_t *whkcallnew(int32_t room) {
  if (room < 1) room = 1;
  // Zeroed memory leaves compiled and patcopy null, so a block that was never used can go straight
  // to whkcallfree.
  auto *blk = static_cast<wh_kcall_t *>(hscalloc(1, whkcallsize(room)));
  if (blk != nullptr) blk->room = room;
  return blk;
}
