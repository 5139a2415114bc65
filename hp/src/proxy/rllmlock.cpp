// In-process member locks of the record-level proxy: one record per member of a shared library grants
// input, output, update and exclusive use between (thread, connection) owners by fixed rules, reports a
// conflict at once with the holder's thread, and holds the member's lock file once for the whole process
// from the first grant to the last release.
#include <cstring>

#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "rllwrap.h"

namespace {

void assert_line(int line) { hslog("Assertion failed: %s/%d\n", "rllmlock", line); }

// The thread handle serves as a plain number, so exthread can use 0 to mean that there is no
// exclusive owner.
int64_t me() { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(hsthrid())); }

bool name_equal(const char *a, int alen, const char *b, int blen) {
  if (alen != blen) return false;
  for (int i = 0; i < alen; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Both halves must match: the same thread on another connection is a different owner. Because the
// calling thread is compared, a holding is found only from the thread that took it.
bool is_owner(int64_t thread, uint32_t conn, uint32_t connid) { return thread == me() && conn == connid; }

rl_lockholder_t *find(rl_holderlist_t *l, uint32_t connid) {
  for (int32_t i = 0; i < l->count; ++i)
    if (is_owner(l->ent[i].thread, l->ent[i].connid, connid)) return &l->ent[i];
  return nullptr;
}

// This owner's entry counts up by one (a new entry with count 1).
hs_rc_t count_up(rl_holderlist_t *l, uint32_t connid) {
  if (rl_lockholder_t *e = find(l, connid); e != nullptr) {
    ++e->count;
    return 0;
  }
  // A zeroed record starts with cap 0, so the first owner grows the list to 10 entries and the
  // eleventh to 20. The result goes to a separate pointer, so a failed growth leaves the list and
  // its count as they were.
  if (l->count == l->cap) {
    auto *grown = static_cast<rl_lockholder_t *>(
        hsmemrea(l->ent, static_cast<size_t>(l->cap + 10) * sizeof(rl_lockholder_t)));
    if (grown == nullptr) return HSTRACE(RL_RC_NOMEM);
    l->ent = grown;
    l->cap += 10;
  }
  l->ent[l->count++] = {me(), connid, 1};
  return 0;
}

// This owner's entry counts down by one; one that reaches 0 leaves the list. True when one was found.
bool count_down(rl_holderlist_t *l, uint32_t connid) {
  for (int32_t i = 0; i < l->count; ++i) {
    if (!is_owner(l->ent[i].thread, l->ent[i].connid, connid)) continue;
    if (--l->ent[i].count <= 0) {
      // Closing the gap keeps the entries in the order they were granted, so ent[0] stays the
      // earliest remaining holder, the one reported in a conflict.
      std::memmove(&l->ent[i], &l->ent[i + 1], static_cast<size_t>(l->count - i - 1) * sizeof(rl_lockholder_t));
      --l->count;
    }
    return true;
  }
  return false;
}

// Only the thread is compared, so a conflict with the caller's own thread on another connection
// gives HPE_SHRSELF.
hs_rc_t self_other(int64_t holder) { return holder == me() ? HPE_SHRSELF : HPE_SHROTHER; }

// Releases this owner's holding in `mode` (the use count is the caller's).
void release(rl_memlock_t *r, int mode, uint32_t connid) {
  // State bits: 1 for input, 2 for update, 4 for mode 1, 8 for mode 4. The first two summarise
  // their lists and are cleared only when the last entry leaves; the other two have a single
  // owner, held in exthread and exconn.
  switch (mode) {
    case 0:
      count_down(&r->inp, connid);
      if (r->inp.count == 0) r->state &= ~1u;
      break;
    case 2:
      count_down(&r->upd, connid);
      if (r->upd.count == 0) r->state &= ~2u;
      if (r->exthread != 0 && is_owner(r->exthread, r->exconn, connid)) r->exthread = 0, r->exconn = 0;
      break;
    case 1:
      r->state &= ~4u;
      r->exthread = 0;
      r->exconn = 0;
      break;
    case 4:
      r->state &= ~8u;
      r->exthread = 0;
      r->exconn = 0;
      break;
    default:
      assert_line(__LINE__);
  }
}

// The record must be off the library's list, or never linked, before it comes here.
void record_free(rl_memlock_t *r) {
  hsmemfre(r->upd.ent);
  hsmemfre(r->inp.ent);
  hsmemfre(r);
}

}  // namespace

// Tests and grants in one step, so the callers hold the library lock around it. A refusal changes
// nothing in the record, and holder stays 0 when the failure is not a conflict, such as a lack of
// memory.
hs_rc_t rllockchk(rl_memlock_t *r, int mode, int level, uint32_t connid, int64_t *holder) {
  *holder = 0;
  // Modes 1 and 4 and a level 1 update set exthread, and each mode tests this first, so such an
  // owner shuts out all others, input included.
  const bool exother = r->exthread != 0 && !is_owner(r->exthread, r->exconn, connid);
  const int64_t firstupd = r->upd.count > 0 ? r->upd.ent[0].thread : 0;
  auto other_input = [&]() -> const rl_lockholder_t * {
    for (int32_t i = 0; i < r->inp.count; ++i)
      if (!is_owner(r->inp.ent[i].thread, r->inp.ent[i].connid, connid)) return &r->inp.ent[i];
    return nullptr;
  };
  switch (mode) {
    case 0:
      if (exother) {
        *holder = r->exthread;
        return RL_RC_INPUTOTHER;
      }
      // Another owner was ruled out above, so this is the caller's own mode 4 holding, which
      // refuses even its own input.
      if (r->state & 8) {
        *holder = r->exthread;
        return RL_RC_INPUTSELF;
      }
      // Level 1 input tolerates other input only. State 1 masks to 0 and passes; state 3 masks to
      // 2 and is refused, even if the update is the caller's own.
      if (level == 1 && (r->state & ~1u) != 0) {
        *holder = r->exthread != 0 ? r->exthread : firstupd;
        return *holder == me() ? RL_RC_INPUTSELF : RL_RC_INPUTOTHER;
      }
      if (hs_rc_t rc = count_up(&r->inp, connid); rc != 0) return rc;
      r->state |= 1;
      return 0;
    case 2:
      if (exother) {
        *holder = r->exthread;
        return HPE_SHROTHER;
      }
      if (r->state & (4 | 8)) {
        *holder = r->exthread;
        return self_other(*holder);
      }
      // Level 1 wants to be the only update, so an earlier one by the same owner refuses it too.
      // The caller's own input does not.
      if (level == 1 && r->upd.count > 0) {
        *holder = firstupd;
        return self_other(*holder);
      }
      if (level == 1) {
        if (const rl_lockholder_t *h = other_input(); h != nullptr) {
          *holder = h->thread;
          return self_other(*holder);
        }
      }
      // The entry is made before the state changes, so a failed allocation leaves no update bit or
      // exclusive owner behind.
      if (hs_rc_t rc = count_up(&r->upd, connid); rc != 0) return rc;
      if (level == 1) r->exthread = me(), r->exconn = connid;
      r->state |= 2;
      return 0;
    case 1:
      if (exother) {
        *holder = r->exthread;
        return RL_RC_INPUTOTHER;
      }
      // Only input may be present for mode 1, and the next test requires all of it to be the
      // caller's own.
      if ((r->state & ~1u) != 0) {
        *holder = r->exthread != 0 ? r->exthread : firstupd;
        return self_other(*holder);
      }
      if (const rl_lockholder_t *h = other_input(); h != nullptr) {
        *holder = h->thread;
        return self_other(*holder);
      }
      r->exthread = me();
      r->exconn = connid;
      r->state |= 4;
      return 0;
    case 4:
      if (exother) {
        *holder = r->exthread;
        return HPE_SHROTHER;
      }
      // Mode 4 needs an entirely unused record: state 1 from the caller's own input is enough to
      // refuse it. The holder is sought as exclusive owner, then first update, then first input.
      if (r->state != 0) {
        *holder = r->exthread != 0 ? r->exthread : firstupd != 0 ? firstupd : r->inp.count > 0 ? r->inp.ent[0].thread : 0;
        return self_other(*holder);
      }
      r->exthread = me();
      r->exconn = connid;
      r->state |= 8;
      return 0;
    default:
      assert_line(__LINE__);
      return RL_RC_BADMODE;
  }
}

hs_rc_t rllockmem(rl_shrlib_t *lib, const void *name, const char *type, int level, int mode, uint32_t connid,
                  uint32_t, rl_memlock_t **out, int *conflict, const mdf_encparms *extra) {
  *out = nullptr;
  // The name is a two-byte length followed by its text. Copying the length avoids an unaligned
  // read.
  uint16_t nlen;
  std::memcpy(&nlen, name, 2);
  const char *ntext = static_cast<const char *>(name) + 2;
  if (nlen > 32) return HSTRACE(RL_RC_BADARG);
  hslock(&lib->lock);
  rl_memlock_t *r = lib->memlocks;
  while (r != nullptr && !(name_equal(r->name, r->namelen, ntext, nlen) && std::memcmp(r->type, type, 8) == 0))
    r = r->next;
  hs_rc_t rc;
  if (r != nullptr) {
    int64_t holder = 0;
    rc = rllockchk(r, mode, level, connid, &holder);
    if (rc == 0) {
      // A further grant only raises the count; storage is not called again. The count covers all
      // owners and modes together.
      ++r->usecount;
      *out = r;
    } else if (holder != 0 && conflict != nullptr) {
      *conflict = static_cast<int>(static_cast<uint32_t>(holder));
    }
    hsunlock(&lib->lock);
    return rc;
  }
  r = static_cast<rl_memlock_t *>(hsmemcal(1, sizeof(rl_memlock_t)));
  if (r == nullptr) {
    hsunlock(&lib->lock);
    return HSTRACE(RL_RC_NOMEM);
  }
  r->namelen = nlen;
  std::memcpy(r->name, ntext, nlen);
  std::memcpy(r->type, type, 8);
  r->lib = lib;
  int64_t holder = 0;
  rc = rllockchk(r, mode, level, connid, &holder);
  if (rc == 0) {
    r->usecount = 1;
    // A first input takes the storage lock in mode 2, since a later update in this process is
    // granted on the record alone. The mode is kept because the unlock must pass the same one.
    r->stmode = mode == 0 ? 2 : mode;
    int word = 0;
    rc = dalkmem(lib->store, name, type, 0, r->stmode, 0xFFFFFFFFu, 0, &r->sthandle, &word, extra);
    r->stword = word;
    // Here the conflict value comes from storage, whereas a conflict inside the process gives the
    // holder's thread.
    if (rc != 0 && conflict != nullptr) *conflict = word;
  }
  if (rc != 0) {
    record_free(r);
    hsunlock(&lib->lock);
    return rc;
  }
  // Linked at the end of the list.
  rl_memlock_t **p = &lib->memlocks;
  rl_memlock_t *prev = nullptr;
  while (*p != nullptr) {
    prev = *p;
    p = &(*p)->next;
  }
  r->prev = prev;
  *p = r;
  *out = r;
  hsunlock(&lib->lock);
  return 0;
}

hs_rc_t rlunlockmem(rl_shrlib_t *lib, rl_memlock_t *r, int32_t, int mode, uint32_t connid) {
  if (r == nullptr) return HSTRACE(RL_RC_BADARG);
  hslock(&lib->lock);
  // The mode must be the one currently held, as it selects which list or bit is given back.
  release(r, mode, connid);
  if (--r->usecount <= 0) {
    // A storage failure is only logged: the record is still unlinked and freed, and the caller
    // gets 0.
    hs_rc_t rc = daunlkmem(lib->store, r->sthandle, 0, r->stmode, 0xFFFFFFFFu);
    if (rc != 0)
      hslog("Error unlocking member: %.*s.%.8s Reason=%s\n", static_cast<int>(r->namelen), r->name, r->type,
            hserrtxt(rc));
    if (r->prev != nullptr) r->prev->next = r->next;
    else lib->memlocks = r->next;
    if (r->next != nullptr) r->next->prev = r->prev;
    record_free(r);
  }
  hsunlock(&lib->lock);
  return 0;
}

hs_rc_t rlrelockmem(rl_shrlib_t *lib, rl_memlock_t *r, int level, int oldmode, int newmode, uint32_t connid,
                    const mdf_encparms *, int *conflict) {
  if (r == nullptr) return HSTRACE(RL_RC_BADARG);
  hslock(&lib->lock);
  // The old holding's level: an update holding that made this owner the exclusive owner was level 1.
  const int oldlevel = (oldmode == 2 && r->exthread != 0 && is_owner(r->exthread, r->exconn, connid)) ? 1 : 0;
  // The old holding goes first so that it cannot refuse the new one: update to mode 4 takes state
  // 2 to 0 and then to 8. Its level had to be worked out before this, because the release clears
  // exthread. The use count does not change.
  release(r, oldmode, connid);
  int64_t holder = 0;
  hs_rc_t rc = rllockchk(r, newmode, level, connid, &holder);
  if (rc != 0) {
    int64_t again = 0;
    // The library lock is still held, so no other owner can have slipped in since the release.
    if (rllockchk(r, oldmode, oldlevel, connid, &again) != 0) {
      hslog("Unable to reconvert to old lock mode on %.*s.%.8s\n", static_cast<int>(r->namelen), r->name, r->type);
      rc = RL_RC_RECONVERT;
    }
    // This is the holder that refused the new mode, cut to the low 32 bits of its thread value.
    if (holder != 0 && conflict != nullptr) *conflict = static_cast<int>(static_cast<uint32_t>(holder));
  }
  hsunlock(&lib->lock);
  return rc;
}
