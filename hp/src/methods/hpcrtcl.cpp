// The create method of dynamic clusters (YCRTCL) and the steps the cluster methods share: member lists,
// the cluster's create request and the attributes it takes from its first member, the cluster name's
// member lock, and the check that no unique index holds one key in two members.
#include "hpcrtcl.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "acstore.h"
#include "dacdf.h"
#include "dafidops.h"
#include "daidx.h"
#include "daiom.h"
#include "damlock.h"
#include "hpaccess.h"
#include "hpaudit.h"
#include "hphdl.h"
#include "hplkmsg.h"
#include "hpmemq.h"
#include "hpmeth.h"
#include "hpmreq.h"
#include "hpsock.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hsutil.h"
#include "ixfile.h"
#include "rllwrap.h"

namespace {

// Exactly eight characters with no terminating zero, so it must be passed or copied as a fixed
// eight-byte field, not as a C string.
const char kType[8] = {'D', 'A', 'T', 'A', ' ', ' ', ' ', ' '};

struct lockname_t {
  uint16_t len;
  char text[32];
};

// Names of different length differ at once. The casts are needed because toupper is undefined for
// a negative char. hpcrtcl uses this to refuse a cluster as its own member, so "Sales" and "SALES"
// count as one name there.
bool same_nocase(const hp_clname_t &a, const hp_clname_t &b) {
  if (a.len != b.len) return false;
  for (int i = 0; i < a.len; ++i)
    if (std::toupper(static_cast<unsigned char>(a.name[i])) != std::toupper(static_cast<unsigned char>(b.name[i])))
      return false;
  return true;
}

hp_clname_t trimmed(const char *field) {
  hp_clname_t n;
  n.len = static_cast<uint16_t>(hptrim(field, 32));
  std::memcpy(n.name, field, n.len);
  return n;
}

// A connection without a positive limit of its own gets 512.
int32_t max_generations(const HPDGCB *gcb) { return gcb->maxgennum > 0 ? gcb->maxgennum : 512; }

}  // namespace

// Cuts the list into 32-byte fields. A shorter remainder is ignored: 70 bytes give two names. An
// empty list returns 0 with no array and a count of 0, so the caller must test the count itself.
// On success the caller owns the array and frees it with hsmemfre.
hs_rc_t hpclnames(const char *list, int32_t len, hp_clname_t **names, int32_t *count) {
  *names = nullptr;
  *count = 0;
  if (list == nullptr || len <= 0) return 0;
  const int32_t n = len / 32;
  if (n == 0) return 0;
  auto *a = static_cast<hp_clname_t *>(hsmemcal(static_cast<size_t>(n), sizeof(hp_clname_t)));
  if (a == nullptr) return HP_RC_NOMEMH;
  for (int32_t i = 0; i < n; ++i) {
    a[i] = trimmed(list + 32 * i);
    // Each name is compared with those before it, byte for byte, so two names that differ only in
    // case both pass.
    for (int32_t k = 0; k < i; ++k)
      if (a[k].len == a[i].len && std::memcmp(a[k].name, a[i].name, a[i].len) == 0) {
        // The outputs are still null and 0 here, so a caller that sees an error has nothing to
        // free.
        hsmemfre(a);
        return HP_RC_CLDUPNAME;
      }
  }
  *names = a;
  *count = n;
  return 0;
}

namespace {

// One member's index read in key order, a batch at a time.
struct keystream_t {
  ix_file_t *ix = nullptr;
  std::vector<uint8_t> keys;
  std::vector<int64_t> rows;
  // A key is ready while at is below have. fill resets both to 0, so a stream that has ended
  // offers no key.
  int32_t have = 0, at = 0;
  bool done = false;
  // The next batch; false at the end (or on a failure, in *rc).
  bool fill(int32_t batch, int32_t kl, hs_rc_t *rc) {
    at = have = 0;
    if (done) return false;
    // Goes in as the room in the arrays, in rows, and comes back as the number of rows read.
    int32_t got = batch;
    hs_rc_t r = ix->IXGGETPNT(ix, nullptr, keys.data(), rows.data(), &got);
    if (r != 0 || got <= 0) {
      done = true;
      // A positive status or an empty batch is a normal end; only a negative status reaches the
      // caller.
      if (r < 0) *rc = r;
      return false;
    }
    have = got;
    (void)kl;
    return true;
  }
};

}  // namespace

// Counts equal neighbours in each checked index by a merge over its members. Works on a plain
// table too, as a merge of one stream. Returns 0 without duplicates, HP_RC_CLDUPKEY with some, or
// the status of a failed step. The table must still be open.
hs_rc_t hpclunqchk(da_fid_t *fid) {
  if (fid == nullptr || fid->hdr == nullptr || fid->hdr->rows <= 0) return 0;
  // A cluster's index is its members' indexes: each member's keys come in key order, and the members' streams
  // are merged so that equal keys of two members meet as neighbours.
  std::vector<da_fid_t *> tables;
  if (fid->cfcb != nullptr) {
    for (const da_cmem_t &m : fid->cfcb->mems)
      if (m.fid != nullptr && m.fid->hdr->rows > 0) tables.push_back(m.fid);
  } else {
    tables.push_back(fid);
  }
  if (tables.empty()) return 0;
  const std::vector<da_idxname_t> names = fid->cfcb != nullptr ? fid->cfcb->idxnames : fid->fcb->idxnames;
  // About 65536 rows of buffer are shared among the tables. With 1,000,000 rows in 4 members each
  // stream gets 65536 / 4 = 16384; with 3 rows in 4 members the division gives 0, which is raised
  // to 1.
  const int32_t batch = static_cast<int32_t>(std::max<int64_t>(
      1, std::min<int64_t>(fid->hdr->rows, 65536) / static_cast<int64_t>(tables.size())));
  int64_t equal = 0;
  for (const da_idxname_t &n : names) {
    da_icbpub_t *q = nullptr;
    hs_rc_t rc = DAQUERYICB(fid, n.name, n.len, &q);
    if (rc != 0) return rc;
    if (q == nullptr || !(q->flags & 0x1) || q->keylen <= 0) continue;
    const size_t kl = static_cast<size_t>(q->keylen);
    std::vector<keystream_t> st(tables.size());
    // The loops below leave by break and not by return, so this runs once for each index that got
    // as far as opening streams. Streams that were not reached have a null ix and are skipped.
    auto close_all = [&] {
      for (keystream_t &k : st)
        if (k.ix != nullptr) (void)ixclose(k.ix);
    };
    for (size_t t = 0; rc == 0 && t < tables.size(); ++t) {
      keystream_t &k = st[t];
      try {
        k.keys.resize(static_cast<size_t>(batch) * kl);
        k.rows.resize(static_cast<size_t>(batch));
      } catch (const std::bad_alloc &) {
        // Turned into a status so that the streams already open are still closed.
        rc = HP_RC_NOMEMH;
        break;
      }
      // An index with a global component reads its keys in one order there.
      if ((rc = ixopen(tables[t], &n, (q->flags & IX_CR_GLOBAL) ? IX_OPEN_GLOBAL : 0, 1, nullptr, &k.ix)) < 0) {
        // Keeps close_all from closing an index whose open failed.
        k.ix = nullptr;
        break;
      }
      rc = k.ix->IXGSETPNT(k.ix, nullptr, 3, 0, nullptr, 5, 0, 0);
      // Loads the first batch, so the merge can compare the streams' current keys from its first
      // pass.
      if (rc == 0) (void)k.fill(batch, q->keylen, &rc);
    }
    std::vector<uint8_t> last(kl);
    bool prev = false;
    // Each pass takes the smallest current key of all streams. Members with keys A, C and B, C
    // give A, B, C, C, and the second C counts as one duplicate.
    while (rc == 0) {
      keystream_t *best = nullptr;
      for (keystream_t &k : st) {
        if (k.at >= k.have) continue;
        if (best == nullptr || std::memcmp(k.keys.data() + k.at * kl, best->keys.data() + best->at * kl, kl) < 0)
          best = &k;
      }
      if (best == nullptr) break;
      const uint8_t *key = best->keys.data() + best->at * kl;
      // The first key has no predecessor. Without prev, a first key of all zero bytes would match
      // the zero-filled buffer.
      if (prev && std::memcmp(key, last.data(), kl) == 0) ++equal;
      // The copy must come before fill, which overwrites the batch that key points into.
      std::memcpy(last.data(), key, kl);
      prev = true;
      if (++best->at >= best->have) (void)best->fill(batch, q->keylen, &rc);
    }
    close_all();
    if (rc < 0) return rc;
  }
  return equal > 0 ? HP_RC_CLDUPKEY : 0;
}

// Adds to the request's options and leaves the bits already there, so it must run after hpclcrreq,
// which clears the whole request.
void hpclattrs(const da_dshdr_t &h, da_openreq_t *req) {
  req->dmrows = h.dmrows;
  req->partsize = h.partsize;
  // Only the second 16 bytes are taken; the first 16 stay as the request has them.
  std::memcpy(req->valI + 16, h.valI + 16, 16);
  req->bufsize = static_cast<int32_t>(h.blocklen);
  req->valA = h.valA;
  req->org = static_cast<int32_t>(h.org);
  req->valB = h.valB;
  req->valF = h.valF;
  req->valG = h.valG;
  req->valH = h.valH;
  req->labellen = std::min<uint16_t>(h.labellen, 256);
  std::memcpy(req->label, h.label, req->labellen);
  // Header flags and request options use different bits, so each is translated. A header with 0x5
  // adds 0x2000 and 0x8000 and brings conv and access along.
  const uint32_t f = h.flags;
  if (f & 0x1) {
    req->options |= 0x2000;
    std::memcpy(req->conv, h.conv, 8);
  }
  // Bit 0x2 wins: a header with both bits gets only 0x4000.
  if (f & 0x2) req->options |= 0x4000;
  else if (f & 0x100000) req->options |= 0x800;
  if (f & 0x4) {
    req->options |= 0x8000;
    // Counts the entries before the first zero byte; a field with no zero gives 12.
    int32_t n = 0;
    while (n < 12 && h.access[n] != 0) ++n;
    std::memcpy(req->access, h.access, 12);
    req->acclen = n;
  }
  if (f & 0x2000) req->options |= 0x10000000;
  if (f & 0x10) req->options |= 0x10000;
}

// Starts from an empty request, so anything the caller adds must be set afterwards.
void hpclcrreq(HPDGCB *gcb, hp_yhehdl_t *h, const hp_clname_t &name, int32_t slots, uint32_t flags, da_openreq_t *req) {
  *req = da_openreq_t{};
  req->namelen = name.len;
  std::memcpy(req->name, name.name, name.len);
  std::memcpy(req->memtype, kType, 8);
  req->mode = 1;
  req->nslots = slots;
  req->options = flags | ((h->options & 0x200) ? 0x20000000u : 0u);
  std::memcpy(req->crdt, gcb->user, 8);
  std::memcpy(req->moddt, gcb->user, 8);
  const double now = hsdatetime();
  // One clock reading serves both fields, so the whole number and the exact time cannot disagree.
  req->valD = static_cast<int64_t>(now);
  req->valE = now;
  std::memcpy(req->owner, gcb->token, 28);
  req->encnum = 20;
  std::memset(req->encname, ' ', 32);
}

// Joins the error text, the member name and the reason from the member's header. The size allows
// for two blanks and the terminator. The name and the reason are printed by length, as they need
// no terminator. Returns null when memory runs out; otherwise the text passes to the caller.
char *hpclrejtext(hs_rc_t rc, const hp_clname_t &member, const da_dshdr_t &mh) {
  const char *et = hserrtxt(rc);
  const size_t n = std::strlen(et) + 2 + member.len + sizeof mh.reject + 1;
  char *t = static_cast<char *>(hsmemget(n));
  if (t != nullptr)
    std::snprintf(t, n, "%s %.*s %.*s", et, static_cast<int>(member.len), member.name,
                  static_cast<int>(hptrim(reinterpret_cast<const char *>(mh.reject), sizeof mh.reject)),
                  reinterpret_cast<const char *>(mh.reject));
  return t;
}

// On false the status and text of the call are already set, so the caller only has to stop. On
// true the caller holds the lock and must release it.
bool hpcllock(hp_methcall_t *call, hp_yhehdl_t *h, const hp_clname_t &name, int kind, int mode, uint32_t owner,
              void **lock) {
  lockname_t ln{};
  ln.len = name.len;
  std::memcpy(ln.text, name.name, name.len);
  int holder = 0;
  *lock = nullptr;
  hs_rc_t rc = rllkmem(h->lib, &ln, kType, kind, mode, owner, 0, lock, &holder, nullptr);
  // A positive status still counts as a granted lock.
  if (rc >= 0) return true;
  *lock = nullptr;
  char *text = nullptr;
  call->status = hplkmsg(h, name.name, mode, rc, holder, &text);
  call->text = text;
  return false;
}

// Tests the handle, the server mode, the member's existence and then the right, and sets the
// call's status at the first failure. With right 0 no right is demanded, yet chk and mask are
// still filled in.
bool hpclcheck(hp_methcall_t *call, int32_t id, const hp_clname_t &name, const char *file, int line, int32_t right,
               hs_rc_t norights, hs_rc_t missing, hp_clchk_t *out) {
  *out = hp_clchk_t{};
  HPDGCB *gcb = call->gcb;
  hp_yhehdl_t *h = hpyheget(gcb, id, file, line);
  if (h == nullptr) {
    call->status = HP_RC_BADID;
    return false;
  }
  out->h = h;
  if (hpgcblist.mode == HP_MODE_RLS) {
    call->status = HP_RC_CLPROXY;
    return false;
  }
  out->user = hpgcbuser(gcb);
  hs_rc_t rc = hpdaexs(h->lib, name.name, name.len, kType, out->owner.b);
  if (rc == HP_RC_NOMEMBER) rc = missing;
  if (rc != 0) {
    call->status = rc;
    return false;
  }
  acpkres(name.name, name.len, kType, out->key);
  out->chk = hpaccess(h, &out->user, &out->owner, hpmemtyp(kType), out->key, &out->mask);
  if (right != 0 && !(out->mask & right)) {
    call->status = norights;
    return false;
  }
  return true;
}

// A library without an owner grants everything: mask stays 15 and chk keeps its preset status, as
// no access check is made.
bool hpcllibright(hp_yhehdl_t *h, const hp_usertok_t &user, hs_rc_t *chk, int32_t *mask) {
  static const char zero28[28] = {};
  *chk = hs_rc(0x8000000b);
  *mask = 15;
  if (std::memcmp(h->owner, zero28, 28) == 0) return true;
  hp_usertok_t libown{};
  std::memcpy(libown.b, h->owner, 28);
  char key[64] = {};
  // The library itself is checked under this reserved name instead of a member's.
  acpkres("*LIBNAM*", 8, kType, key);
  *mask = 0;
  *chk = hpaccess(h, &user, &libown, hpmemtyp(kType), key, mask);
  return (*mask & HP_AUD_CONTROL) != 0;
}

// Returns its status and leaves the call untouched. chk and mask are written only once the member
// is found.
hs_rc_t hpclright(hp_yhehdl_t *h, const hp_usertok_t &user, const hp_clname_t &name, int32_t right, hs_rc_t missing,
                  hs_rc_t norights, hs_rc_t *chk, int32_t *mask) {
  hp_usertok_t own{};
  hs_rc_t rc = hpdaexs(h->lib, name.name, name.len, kType, own.b);
  if (rc == HP_RC_NOMEMBER) return missing;
  if (rc != 0) return rc;
  char key[64] = {};
  acpkres(name.name, name.len, kType, key);
  *mask = 0;
  *chk = hpaccess(h, &user, &own, hpmemtyp(kType), key, mask);
  return (*mask & right) ? 0 : norights;
}

// Reads n names, each ended by a zero byte. For "AB", 0, "C", 0 the position goes 0, 3, 5; a third
// name would start at the end of the block and be refused. Empty names and duplicates pass. The
// caller frees the array.
hs_rc_t hpclnulnames(const char *block, int32_t len, int32_t n, hp_clname_t **names) {
  *names = nullptr;
  if (n <= 0) return 0;
  if (block == nullptr || len <= 0) return HP_RC_NOBODY;
  auto *a = static_cast<hp_clname_t *>(hsmemcal(static_cast<size_t>(n), sizeof(hp_clname_t)));
  if (a == nullptr) return HP_RC_NOMEMH;
  int32_t at = 0;
  for (int32_t i = 0; i < n; ++i) {
    // The search stops at the end of the block, so a name without its zero byte is refused, not
    // read past.
    const char *p = at < len ? static_cast<const char *>(std::memchr(block + at, 0, static_cast<size_t>(len - at)))
                             : nullptr;
    const int32_t k = p != nullptr ? static_cast<int32_t>(p - (block + at)) : 0;
    if (p == nullptr || k > 32) {
      hsmemfre(a);
      return HP_RC_NOBODY;
    }
    a[i].len = static_cast<uint16_t>(k);
    std::memcpy(a[i].name, block + at, static_cast<size_t>(k));
    at += k + 1;
  }
  *names = a;
  return 0;
}

// Checks come first, so a refused user never takes the lock. On true the caller must release it.
bool hpclopen(hp_methcall_t *call, int32_t id, const hp_clname_t &name, const char *file, int line, int32_t right,
              hs_rc_t norights, int kind, int mode, hp_yhehdl_t **out, void **lock) {
  *out = nullptr;
  *lock = nullptr;
  hp_clchk_t k;
  if (!hpclcheck(call, id, name, file, line, right, norights, HP_RC_CLNOCLU, &k)) return false;
  if (!hpcllock(call, k.h, name, kind, mode, 0xFFFFFFFFu, lock)) return false;
  *out = k.h;
  return true;
}

// Checks the cluster name, the library right and each member, then locks the name, opens the
// members, creates the cluster and tests its unique indexes. From the member checks on, a failure
// is kept in rc and skips the remaining steps, so all of them pass through the same cleanup.
void hpcrtcl(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 44, &body); rc < 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  char field[32];
  body.fixed(field, 32);
  const hp_clname_t cl = trimmed(field);
  const int32_t slots = body.i32();
  const int32_t listlen = body.i32();
  const char *list = listlen > 0 ? body.bytes(listlen) : nullptr;
  const uint32_t opts = static_cast<uint32_t>(body.i32());
  // One test after the last read covers all the fields, before any is acted on.
  if (body.bad) {
    call->status = HP_RC_NOBODY;
    return;
  }
  hp_yhehdl_t *h = hpyheget(gcb, id, "hp/src/hpcrtcl", __LINE__);
  if (h == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpgcblist.mode == HP_MODE_RLS) {
    call->status = HP_RC_CLPROXY;
    return;
  }
  // The cast relies on the mode test above: in the record-level proxy, lib is a different kind of
  // object.
  da_lib_t *lib = static_cast<da_lib_t *>(h->lib);
  hp_usertok_t user = hpgcbuser(gcb), owner{};
  hs_rc_t rc = hpdaexs2(h->lib, cl.name, cl.len, kType, owner.b);
  if (rc == 0) {
    call->status = HP_RC_CLTAKEN;
    return;
  }
  // Not finding the name is the wanted result; any other status is a failure.
  if (rc != HP_RC_NOMEMBER) {
    call->status = rc;
    return;
  }
  int32_t mask = 15, chk = 0;
  char key[64] = {};
  if (!hpcllibright(h, user, &chk, &mask)) {
    call->status = HP_RC_CLNOCTL;
    return;
  }
  const int32_t libmask = mask;
  hp_clname_t *names = nullptr;
  int32_t count = 0;
  if (list == nullptr || listlen == 0) {
    call->status = HP_RC_CLNOLIST;
    return;
  }
  if ((rc = hpclnames(list, listlen, &names, &count)) != 0) {
    call->status = rc;
    return;
  }
  std::vector<da_cluent_t> ents;
  int32_t opened = 0;
  void *lock = nullptr;
  da_fid_t *cfid = nullptr;
  bool created = false, undo = false;
  // A list shorter than 32 bytes passes the length test but yields no name.
  rc = count < 1 ? HP_RC_CLNOLIST : 0;
  char mkey[64] = {};
  for (int32_t i = 0; rc == 0 && i < count; ++i) {
    hp_usertok_t mown{};
    hs_rc_t e = hpdaexs2(h->lib, names[i].name, names[i].len, kType, mown.b);
    if (e == HP_RC_NOMEMBER) rc = HP_RC_CLNOMEMB;
    else if (e < 0) rc = e;
    else if (same_nocase(names[i], cl)) rc = HP_RC_CLSAMENAME;
    else {
      acpkres(names[i].name, names[i].len, kType, mkey);
      int32_t mm = 0;
      chk = hpaccess(h, &user, &mown, hpmemtyp(kType), mkey, &mm);
      if (!(mm & HP_AUD_CONTROL)) rc = HP_RC_CLNOCTL;
    }
  }
  da_openreq_t req;
  if (rc == 0 && slots > max_generations(gcb)) rc = HP_RC_CLTOOMANY;
  if (rc == 0) {
    hpclcrreq(gcb, h, cl, slots, 0x10A0008, &req);
    acpkres(cl.name, cl.len, kType, key);
    hpaudit(h, key, &user, user.b, YCRTCL, 2, chk, HP_AUD_CONTROL, libmask);
    // The lock stays held until the members are released and any undo is done. hpcllock has
    // already set the status; rc only makes the later steps skip.
    if (!hpcllock(call, h, cl, 1, 1, 0, &lock)) rc = call->status;
  }
  if (rc == 0) {
    try {
      ents.assign(static_cast<size_t>(count), da_cluent_t{});
    } catch (const std::bad_alloc &) {
      rc = HP_RC_NOMEMH;
    }
  }
  // The break skips the increment, so opened counts only members that were opened and the cleanup
  // leaves the failed one alone.
  for (; rc == 0 && opened < count; ++opened)
    if ((rc = dacluopen(lib, &names[opened], &ents[static_cast<size_t>(opened)], nullptr)) != 0) break;
  // The first member is the standard, since the cluster takes its attributes from it.
  for (int32_t i = 1; rc == 0 && i < count; ++i) {
    if ((rc = daclucheck(&ents[0], &ents[static_cast<size_t>(i)])) == DA_RC_CLNOTMEM)
      call->text = hpclrejtext(rc, names[i], *ents[static_cast<size_t>(i)].fid->hdr);
  }
  if (rc == 0) {
    hpclattrs(*ents[0].fid->hdr, &req);
    // The same option bit also skips the unique-key test below.
    if (opts & 0x1) req.options |= 0x80000000u;
    if (opts & 0x8) req.options |= 0x10;
    rc = daccreate(lib, &req, ents.data(), count, &cfid);
    if (rc < 0)
      hslog("hpcrtcl: daccreate failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(rc));
    else {
      // A positive status from the create is dropped, or the steps below would take it for a
      // failure.
      rc = 0;
      created = true;
    }
  }
  // The merge needs the cluster open, so duplicates show only after it is made; it is then undone.
  if (rc == 0 && !(opts & 0x1) && (rc = hpclunqchk(cfid)) != 0) undo = true;
  if (cfid != nullptr) {
    hs_rc_t c = DACLOSE(cfid);
    cfid = nullptr;
    if (c < 0) {
      hslog("hpcrtcl: CLOSE failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(c));
      if (rc == 0) rc = c;
      undo = true;
    }
  }
  // The cluster owns the members' tables once made; the entries only release their locks.
  for (int32_t i = 0; i < opened && i < count; ++i) {
    if (created) ents[static_cast<size_t>(i)].fid = nullptr;
    (void)dacluclose(&ents[static_cast<size_t>(i)]);
  }
  // Runs after the cluster is closed and its members released. A failed undo is only logged, so
  // the client still gets the first reason.
  if (undo) {
    da_memname_t m = cl;
    if (hs_rc_t u = dacundo(lib, &m); u != 0)
      hslog("hpcrtcl: dacundo failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(u));
  }
  if (lock != nullptr) (void)rlunlkmem(h->lib, lock, 1, 0);
  hsmemfre(names);
  if (rc != 0) {
    // A refused lock has set its own status and text, which must stand.
    if (call->status == 0) call->status = rc;
    return;
  }
  if (hs_rc_t s = hprplymsg(gcb, 106, 0, false, nullptr, 0); s != 0) call->status = s;
}
