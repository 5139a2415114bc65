// The table open routine: reads the open request, checks the user's rights on the member, takes the member
// lock, opens or creates the table through the storage layer and fills the open-table handle. Secrets of the
// request (table password, key text, binary key) are handed to the storage open and wiped from every copy
// the open makes; none is ever logged.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "acstore.h"
#include "damdf.h"
#include "damlock.h"
#include "dafidops.h"
#include "dapub.h"
#include "dariom.h"
#include "hpaccess.h"
#include "hpaudit.h"
#include "hpfryoe.h"
#include "hphelok.h"
#include "hplkmsg.h"
#include "hplmt.h"
#include "hpmemq.h"
#include "hpmeth.h"
#include "hpmreq.h"
#include "hpobs.h"
#include "hpoeopn.h"
#include "hpoeupd.h"
#include "hptktrans.h"
#include "hptok.h"
#include "hpwire.h"
#include "hserrtxt.h"
#include "hsidt.h"
#include "hslog.h"
#include "hsutil.h"
#include "hsmempool.h"
#include "hsopt.h"
#include "whinitj.h"
#include "hsnls.h"
#include "srbatch.h"
#include "rllwrap.h"

namespace {

// Wipes memory the compiler may not leave out.
void wipe(void *p, size_t n) {
  if (p == nullptr || n == 0) return;
  volatile auto *v = static_cast<volatile unsigned char *>(p);
  while (n-- > 0) *v++ = 0;
}

bool blank8(const char *s) {
  for (int i = 0; i < 8; ++i)
    if (s[i] != ' ' && s[i] != '\0') return false;
  return true;
}

bool isletter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The system tables that no one reads without a READ right of their own.
// Whether the 32 blank-padded bytes of a new member's name make a member name: letters, digits and "_",
// a "." only as the first character (the system tables' mark), nothing after the first blank. A name of
// other bytes (a dot, a quote, a blank, a slash, a byte above 0x7F) would reach the file names.
bool membername(const char *name) {
  int32_t n = 32;
  while (n > 0 && name[n - 1] == ' ') --n;
  if (n == 0) return false;
  for (int32_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool ok = (c < 0x80 && std::isalnum(c) != 0) || c == '_' || (c == '.' && i == 0 && n > 1);
    if (!ok) return false;
  }
  return true;
}

bool systable(const char *name, int32_t len) {
  static const char *const kSys[] = {".VNPWD11", ".VNRES11", ".VNPRO11"};
  if (len != 8) return false;
  for (const char *s : kSys) {
    bool same = true;
    for (int i = 0; i < 8 && same; ++i) same = (name[i] & ~0x20) == (s[i] & ~0x20) || name[i] == s[i];
    if (same) return true;
  }
  return false;
}

da_lib_t *dalib(const hp_yhehdl_t *h) { return rlstorelib(h->lib); }

hs_rc_t add_univ(acl_handle *acl, const hp_usertok_t *user, const hp_usertok_t *owner, const char *key,
                 int32_t univ) {
  return acrsapd(acl, user, owner, AC_KIND_TABLE, key, univ, 0);
}

}  // namespace

hs_rc_t hpoeparse(char *body, int64_t len, hp_oereq_t *r) {
  *r = hp_oereq_t{};
  bool bad = false;
  auto at = [&](int64_t off, int64_t n) -> char * {
    if (off < 0 || n < 0 || off > len || n > len - off) {
      bad = true;
      return nullptr;
    }
    return body + off;
  };
  auto i32 = [&](int64_t off) -> int32_t {
    const char *p = at(off, 4);
    return p != nullptr ? static_cast<int32_t>(hpget32(p)) : 0;
  };
  auto i64 = [&](int64_t off) -> int64_t {
    const char *p = at(off, 8);
    return p != nullptr ? static_cast<int64_t>((uint64_t{hpget32(p)} << 32) | hpget32(p + 4)) : 0;
  };
  auto fixed = [&](int64_t off, char *out, int n) {
    const char *p = at(off, n);
    if (p != nullptr) std::memcpy(out, p, static_cast<size_t>(n));
    else std::memset(out, ' ', static_cast<size_t>(n));
  };
  r->yhe = i32(0);
  fixed(4, r->name, 32);
  fixed(36, r->type, 8);
  r->flags = static_cast<uint32_t>(i32(44));
  r->pass_word = i32(48);
  r->net_bufsize = i32(52);
  fixed(56, r->xfer_name, 8);
  r->pass_len = i32(64);
  if (bad || r->pass_len < 0 || r->pass_len > 256) return HP_RC_NOBODY;
  r->pass_text = at(68, r->pass_len);
  const int64_t b = 68 + int64_t{r->pass_len};
  r->stamp_a = i64(b + 8);
  r->stamp_b = i64(b + 16);
  r->pl_switch = i32(b + 24);
  r->io_blocksize = i32(b + 28);
  r->asyncix = i32(b + 32);
  r->quick_sort = i32(b + 36);
  r->out_bufsize = i32(b + 40);
  r->codec = i32(b + 44);
  r->mmap_mode = i32(b + 48);
  r->opt_name_len = i32(b + 52);
  if (bad || r->opt_name_len < 0 || r->opt_name_len > 8) return HP_RC_NOBODY;
  r->opt_name = at(b + 56, r->opt_name_len);
  const int64_t c = b + 56 + r->opt_name_len;
  r->opt_text_len = i32(c);
  if (bad || r->opt_text_len < 0) return HP_RC_NOBODY;
  r->opt_text = at(c + 4, r->opt_text_len);
  const int64_t d = c + 4 + int64_t{r->opt_text_len};
  r->d = i32(d);
  r->acl_univ = i32(d + 4);
  r->acl_len = i32(d + 8);
  if (bad || r->acl_len < 0) return HP_RC_NOBODY;
  r->acl_text = at(d + 12, r->acl_len);
  const int64_t e = d + 12 + int64_t{r->acl_len};
  // The last section must lie whole inside the body.
  if (bad || at(e, 328) == nullptr) return HP_RC_NOBODY;
  r->acl_list = i32(e);
  r->noindex = i32(e + 4);
  r->daflag1 = i32(e + 8);
  r->obs_first = i64(e + 12);
  r->obs_last = i64(e + 20);
  fixed(e + 32, r->out_pass_a, 4);
  r->out_pass_b = i32(e + 36);
  r->lock_owner = i32(e + 40);
  r->append_mode = i32(e + 44);
  r->e48 = i32(e + 48);
  fixed(e + 56, r->cipher_name, 8);
  r->key_len = i32(e + 64);
  if (r->key_len < 0 || r->key_len > 40) return HP_RC_NOBODY;
  r->key_text = at(e + 68, 40);
  r->wh_options = static_cast<uint32_t>(i32(e + 108));
  r->cmp_factor = i32(e + 112);
  fixed(e + 116, r->stamp8, 8);
  r->mem_size = i64(e + 124);
  r->thread_req = i32(e + 132);
  r->ev2_threads = i32(e + 136);
  r->ev1_threads = i32(e + 140);
  fixed(e + 144, r->subst_a, 8);
  fixed(e + 152, r->subst_b, 8);
  r->ix_ratio = i32(e + 160);
  r->gen_num = i32(e + 164);
  r->gen_count = i32(e + 168);
  const int64_t gt = i64(e + 172);
  std::memcpy(&r->gen_time, &gt, 8);
  r->gen_base = i32(e + 220);
  r->client_enc = i32(e + 224);
  r->sort_limit = i64(e + 228);
  r->key_derived = i32(e + 236);
  r->bin_given = i32(e + 240);
  r->key_word_a = i32(e + 244);
  r->key_word_b = i32(e + 248);
  r->bin_key = at(e + 252, 64);
  r->key_form = i32(e + 316);
  r->hd_mode = i32(e + 320);
  r->hd_read = i32(e + 324);
  return bad ? HP_RC_NOBODY : 0;
}

hp_yoehdl_t *hpyoeget(HPDGCB *gcb, int32_t id, const char *file, int line) {
  return static_cast<hp_yoehdl_t *>(hpidget(gcb, id, HP_TAG_YOE, file, line));
}

bool hpyoegone(hp_methcall_t *call, const hp_yoehdl_t *t) {
  if (t->table != nullptr) return false;
  call->status = HP_RC_HDLDAMAGED;
  call->status2 = t->msg_arg;
  return true;
}

int32_t hpixbad(hp_yoehdl_t *t) {
  auto *fid = static_cast<da_fid_t *>(t->table);
  if (fid == nullptr || fid->fcb == nullptr) return 0;
  for (const da_idxname_t &n : fid->fcb->idxnames) {
    da_icbpub_t *q = nullptr;
    if (DAQUERYICB(fid, n.name, n.len, &q) == 0 && q != nullptr && (q->flags & 0x8) != 0) return 1;
  }
  return 0;
}

uint32_t hplktask(const HPDGCB *gcb) {
  const auto v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(gcb) >> 4);
  return v == 0 || v == 0xFFFFFFFFu ? 2 : v;
}

hs_rc_t hpyoelock(hp_yoehdl_t *t, int32_t kind, int *pid) {
  struct {
    uint16_t len;
    char text[32];
  } ln{};
  ln.len = static_cast<uint16_t>(std::clamp<int32_t>(t->namelen, 0, 32));
  std::memcpy(ln.text, t->name, ln.len);
  void *lk = nullptr;
  const bool shared = (t->openflags & HP_OF_DYNLOCK) != 0 || (t->da_options & DA_OPT_DYNLOCK) != 0;
  const uint32_t lkflags = shared ? DA_LKF_SHARE : 0;
  // Through the domain's library object: in the record-level proxy its shared library grants the lock
  // between the connections of the process, with the holder's connection named on a refusal.
  const hs_rc_t rc = rllkmem(t->lib->lib, &ln, t->memtype, 0, kind, t->locktask, lkflags, &lk, pid, nullptr);
  if (rc < 0) return rc;
  t->memlock = lk;
  t->lockkind = kind;
  return rc;
}

hs_rc_t hpmkyoe(HPDGCB *gcb, hp_yhehdl_t *h, hp_oereq_t *r, hp_yoehdl_t **out, char **text) {
  *out = nullptr;
  uint32_t flags = r->flags;
  // 1: share bits, refusals before anything is made, record-level bits only in the proxy.
  if (flags & HP_OE_UPDATE) flags |= HP_OF_SHARE20;
  else if ((flags & (HP_OF_SHARE20 | HP_OF_SHARE40)) == 0) flags |= HP_OF_SHARE40;
  if ((h->options & 0x1) != 0 && (flags & HP_OE_OUTPUT) != 0 && r->key_len > 0) return HP_RC_OEKEYTEXT;
  if ((flags & HP_OE_OUTPUT) != 0 && !membername(r->name)) return HP_RC_OEBADNAME;
  if (r->mem_size < 0) return HP_RC_OEMEMSIZE;
  const bool proxy = hpgcblist.mode == HP_MODE_RLS;
  if (!(proxy && (flags & HP_OE_UPDATE) && (flags & HP_OF_NOSHARE))) flags &= ~HP_OE_RECLOCK;

  // 2: the handle and its ID.
  auto *t = static_cast<hp_yoehdl_t *>(hsmemcal(1, sizeof(hp_yoehdl_t)));
  if (t == nullptr) return HP_RC_NOMEMH;
  t->tag = HP_TAG_YOE;
  t->listensock = t->datasock = -1;
  t->vdef_count = -1;
  if (hs_rc_t rc = hsidtadd(gcb->ids, t, &t->id); rc != 0) {
    hsmemfre(t);
    return rc;
  }
  // 3: linked into the domain's list, filled from the request.
  hslock(&h->tablock);
  ++h->tablecount;
  ++gcb->tablecount;
  t->gcb = gcb;
  t->lib = h;
  if (h->tables == nullptr) {
    h->tables = t;
  } else {
    hp_yoehdl_t *p = h->tables;
    while (p->next != nullptr) p = p->next;
    p->next = t;
    t->prev = p;
  }
  // The teardown unlinks the handle under the domain's mutex itself, so a failure lets the mutex go first.
  auto fail = [&](hs_rc_t rc) {
    hsunlock(&h->tablock);
    (void)hpfryoe(t, (t->state & HP_OS_CREATED) ? HP_FR_DISCARD : 0);
    return rc;
  };
  t->namelen = hptrim(r->name, 32);
  std::memcpy(t->name, r->name, 32);
  // Storage names hold no dot: a member named with a leading "." is kept with "_" in its place, as the
  // system table store keeps the password and ACL tables.
  const bool dotted = t->name[0] == '.';
  if (dotted) t->name[0] = '_';
  std::memcpy(t->memtype, r->type, 8);
  t->cur_obs = 1;
  t->bufreq = r->net_bufsize;
  t->pl_switch = r->pl_switch;
  t->pl_buffers = std::max(r->pl_switch, 1);
  if (r->asyncix != 0) t->state |= HP_OS_ASYNCIX;
  t->net_codec = r->codec == 1 ? 1 : 0;
  t->mmap_mode = r->mmap_mode;
  // A library kept on a Hadoop file system has no local files to map.
  if (dalib(h) != nullptr && dalib(h)->hconn != nullptr) t->mmap_mode = 0;
  if (gcb->allowmmap == 0) t->mmap_mode = 0;
  t->quick_sort = r->quick_sort;
  if (r->noindex != 0) t->state |= HP_OS_NOINDEX;
  if (r->e48 != 0) t->state |= HP_OS_E48;
  t->obs_first = r->obs_first == 0 ? 1 : r->obs_first;
  t->obs_last = r->obs_last;
  t->lock_owner = r->lock_owner;
  t->locktask = hplktask(gcb);
  t->wh_options = r->wh_options;
  t->append_mode = r->append_mode;
  t->ix_ratio = r->ix_ratio;
  const int32_t defthreads = gcb->maxwhthreads > 0 ? gcb->maxwhthreads : 1;
  int32_t threads = r->thread_req != 0 && r->thread_req < defthreads ? r->thread_req : defthreads;
  if (threads < 1) threads = 1;
  char key[64] = {};
  acpkres(r->name, t->namelen, t->memtype, key);

  // 4: a Hadoop domain gets its acceleration block.
  if (h->hadoop != nullptr) {
    auto *acc = static_cast<hp_hdacc_t *>(hsmemcal(1, sizeof(hp_hdacc_t)));
    t->hadoop = acc;
    if (acc == nullptr) return fail(hs_rc(0x80000407));
    if (flags & HP_OE_UPDATE) threads = 1;
    if (r->hd_read == 2) acc->readswitch = 2;
    // The mode follows HADOOPACCELWH: NO is off; YES the request's mode (on when it asked for none); no
    // answer either way the request's mode (off when it asked for none).
    const int yes = hsoptyes(hsopttab(), "HADOOPACCELWH");
    const uint32_t asked = static_cast<uint32_t>(r->hd_mode);
    acc->mode = yes == 0 ? HP_HDA_OFF : yes == 1 ? (asked != 0 ? asked : HP_HDA_ON) : (asked != 0 ? asked : HP_HDA_OFF);
  }
  // 5: thread counts, sort limit.
  t->ev1_threads = r->ev1_threads;
  t->ev2_threads = r->ev2_threads;
  t->thread_req = r->thread_req;
  t->wh_threads = t->wh_threads_open = threads;
  // A sort limit counts only below the server's own sort budget.
  if (r->sort_limit > 0 && static_cast<uint64_t>(r->sort_limit) < srsortsize()) t->sort_limit = r->sort_limit;
  if (h->encoding == -1) t->state |= HP_OS_OWNENC;

  // 6: the user the checks run as. A substitute user is named by the client; whether the connection may act
  // for it is decided by the access check (CONTROL for the connection's own user, step 12).
  const hp_usertok_t own = hpgcbuser(gcb);
  hp_usertok_t user = own;
  bool substitute = false;
  if (!blank8(r->subst_a)) {
    hp_usertok_t alt{};
    char a[9] = {}, g[9] = {};
    std::memcpy(a, r->subst_a, 8);
    std::memcpy(g, r->subst_b, 8);
    if (hs_rc_t rc = hptokmake(a, blank8(r->subst_b) ? nullptr : g, &alt); rc != 0) return fail(rc);
    if (hpanonck(&own, &alt)) {
      std::memset(r->subst_a, ' ', 8);
    } else {
      substitute = true;
      user = alt;
      std::memcpy(t->alt_token, alt.b, 28);
      t->substituted = 1;
    }
  }
  // 7: input-only switches.
  if (flags & HP_OF_INONLY) flags |= HP_OE_KEEPADDED;
  const bool input = (flags & HP_OE_INPUT) != 0 && (flags & (HP_OE_OUTPUT | HP_OE_UPDATE | HP_OE_EXCL)) == 0;
  const bool output = (flags & HP_OE_OUTPUT) != 0;
  if (!input) flags &= ~HP_OF_INONLY;
  t->openflags = flags;
  // 8: generation checks of an output.
  if (output) {
    if (r->gen_count > 0 && !(r->gen_time > 0)) return fail(HP_RC_OEGENTIME);
    if (r->gen_count > 0 && gcb->maxgennum > 0 && r->gen_count > gcb->maxgennum) return fail(HP_RC_OEGENMAX);
    if (r->gen_num == -1111) return fail(HP_RC_OEMODE);
  }
  // 9: the key record: key text or binary key with its form.
  mdf_encparms keyrec;
  const bool keyed = r->bin_given != 0 || r->key_derived != 0 || r->key_len > 0;
  if (keyed) {
    t->key_word_a = r->key_word_a;
    t->key_word_b = r->key_word_b;
    keyrec.type = r->key_word_a;
    keyrec.value = r->key_word_b;
    if (r->key_len > 0 && r->key_text != nullptr) {
      std::memcpy(keyrec.cipher, "VORNCRYP", 8);
      std::memcpy(keyrec.key, r->key_text, static_cast<size_t>(r->key_len));
      keyrec.keylen = r->key_len;
    } else if (r->bin_given != 0) {
      if (r->key_form != 1) return fail(r->key_form == 2 ? HP_RC_OEKEYFORM2 : HP_RC_OEKEYFORM);
      std::memcpy(keyrec.cipher, r->cipher_name, 8);
      if (r->bin_key != nullptr) std::memcpy(keyrec.key, r->bin_key, 64);
      keyrec.keylen = 64;
    }
  }
  struct wiper {
    mdf_encparms *k;
    ~wiper() { wipe(k, sizeof *k); }
  } keywipe{&keyrec};

  // 10: existence and owner.
  da_lib_t *lib = dalib(h);
  hp_usertok_t owner{};
  uint32_t mflags = 0;
  hs_rc_t rc = hpdaexs3(h->lib, t->name, t->namelen, t->memtype, owner.b, &mflags);
  const bool exists = rc >= 0;
  if (rc == HP_RC_NOMEMBER) {
    if (!output) return fail(rc);
    owner = user;
  } else if (rc < 0) {
    return fail(rc);
  }
  std::memcpy(t->owner, owner.b, 28);

  // 11: ACL changes asked for with the open.
  hs_rc_t warning = 0;
  auto *acl = static_cast<acl_handle *>(h->acl);
  if (r->acl_univ != 0 || r->acl_len > 0) {
    if (input) {
      t->acl_upd_status = HP_RC_OEACLINPUT;
      warning = 769;
      t->msg_arg = HP_RC_OEACLINPUT;
    } else if (acl != nullptr) {
      hs_rc_t arc = 0;
      if (r->acl_univ != 0 && (arc = add_univ(acl, &user, &owner, key, r->acl_univ)) < 0)
        hslog("ACL universal update failed: Member=%.*s Reason=%s\n", static_cast<int>(t->namelen), t->name,
              hserrtxt(arc));
      if (arc >= 0 && r->acl_len > 0 && r->acl_text != nullptr) {
        char nm[1][32];
        std::memcpy(nm[0], t->name, 32);
        hp_aclctx_t ctx{acl, &user, &owner, nm, 1, 0};
        if ((arc = hpaclparse(r->acl_text, r->acl_len, hpacladd, &ctx)) < 0)
          hslog("ACLLIST update failed: Member=%.*s Reason=%s\n", static_cast<int>(t->namelen), t->name,
                hserrtxt(arc));
      }
      if (arc < 0) {
        t->acl_upd_status = arc;
        warning = 769;
        t->msg_arg = arc == hs_rc(0x80000003) ? 781 : arc;
      }
    }
  }

  // 12: the access check.
  int32_t mask = 0;
  hs_rc_t chk = 0;
  const int32_t typecode = hpmemtyp(t->memtype);
  if (output && !exists) {
    hp_usertok_t libowner{};
    std::memcpy(libowner.b, lib->ownerrec + 12, 28);
    bool none = true;
    for (char ch : libowner.b) none = none && ch == 0;
    char libkey[64] = {};
    acpkres("*LIBNAM*", 8, "DATA    ", libkey);
    if (none) {
      mask = hpguestcap(&user, HP_AM_FULL);
      chk = hs_rc(0x8000000b);
    } else {
      chk = hpaccess(h, &user, &libowner, typecode, libkey, &mask);
    }
    // Acting as another user takes CONTROL for the connection's own user, on the domain for a new member.
    if (substitute) {
      int32_t ownmask = HP_AM_FULL;
      if (!none) (void)hpaccess(h, &own, &libowner, typecode, libkey, &ownmask);
      if ((ownmask & HP_AM_CONTROL) == 0) return fail(HP_RC_OENOCTL);
    }
    const int32_t need = (h->options & 0x2) ? HP_AM_ALTER : HP_AM_WRITE;
    hpaudit(h, key, &user, t->owner, YOEOPN, flags, chk, need, mask);
    if ((mask & need) == 0) return fail(need == HP_AM_ALTER ? HP_RC_OENEWALTER : HP_RC_OENEWWRITE);
  } else {
    // Acting as another user takes CONTROL of the member for the connection's own user, in every mode and
    // before anything is checked for the user acted for.
    if (substitute) {
      int32_t ownmask = 0;
      (void)hpaccess(h, &own, &owner, typecode, key, &ownmask);
      if ((ownmask & HP_AM_CONTROL) == 0) return fail(HP_RC_OENOCTL);
    }
    chk = hpaccess(h, &user, &owner, typecode, key, &mask);
    // A member whose name begins with "." of type "DATA" is readable by all, except the password and ACL
    // tables.
    if (dotted && std::memcmp(t->memtype, "DATA    ", 8) == 0 && !systable(r->name, t->namelen)) mask |= HP_AM_READ;
    int32_t need;
    hs_rc_t denied;
    if (input) {
      need = HP_AM_READ;
      denied = HP_RC_OENOREAD;
    } else if (output) {
      need = HP_AM_ALTER;
      denied = HP_RC_OENOALTER;
    } else if (flags & HP_OE_UPDATE) {
      need = HP_AM_WRITE;
      denied = HP_RC_OENOWRITE;
    } else if (flags & HP_OE_EXCL) {
      need = HP_AM_ALTER;
      denied = HP_RC_OENOALTER8;
    } else {
      return fail(HP_RC_OENOMODE);
    }
    hpaudit(h, key, &user, t->owner, YOEOPN, flags, chk, need, mask);
    if ((mask & need) == 0) return fail(denied);
    if (output && (mflags & 0x10) && !(flags & HP_OF_FORCE)) return fail(HP_RC_OENOALTER);
    if (!output && (flags & HP_OE_UPDATE) && (mflags & 0x40) && !(flags & HP_OF_FORCE)) return fail(HP_RC_OENOWRITE);
  }
  t->aclstatus = chk;
  t->aclmask = mask;
  t->acl_rights = mask;

  // 13: the storage open request.
  da_openreq_t q;
  struct reqwiper {
    da_openreq_t *q;
    ~reqwiper() {
      wipe(q->access, sizeof q->access);
      wipe(q->strongkey, sizeof q->strongkey);
      q->acclen = 0;
    }
  } reqwipe{&q};
  int32_t mode;
  if (input) mode = 0;
  else if (output) mode = 1;
  else if (flags & HP_OE_EXCL) mode = 4;
  else if (flags & HP_OE_UPDATE) mode = 2;
  else return fail(HP_RC_OEMODE);
  t->open_mode = mode;
  t->share_flag = (flags & HP_OF_NOSHARE) ? 0 : 1;
  uint32_t opts = 0;
  if (flags & HP_OF_SHARE80) opts |= 0x1;
  if (flags & HP_OF_SHARE20) opts |= 0x4;
  if (flags & HP_OF_SHARE40) opts |= 0x8;
  if (t->mmap_mode == -1) opts |= 0x1000;
  // Table storage loads a stored clause only for reads unless asked: update and exclusive opens ask, so that
  // the table's own clause filters their deliveries and index reads as it filters those of an input open.
  if (mode == 2 || mode == 4) opts |= DA_OPT_STEXT;
  // Record-level update opens of the proxy share the member with each other the way dynamically locked
  // opens do (the member lock shared, every change under the storage's update share), so that record locks,
  // not the member lock, decide between their connections.
  const bool rlshare = proxy && mode == 2 && (flags & HP_OE_RECLOCK) != 0;
  if ((flags & HP_OF_DYNLOCK) != 0 || rlshare) opts |= 0x40000000;
  t->out_bufsize = r->out_bufsize;
  int32_t gen_value = 0;
  double gen_time = -1;
  if (input) {
    if (r->gen_num < -999) {
      if (r->gen_time > 0) gen_time = r->gen_time;
      if (r->gen_count >= 1) warning = warning != 0 ? warning : 784;
    } else if (r->gen_num <= 999) {
      opts |= 0x400000;
      gen_value = r->gen_num;
    } else {
      opts |= 0x200000;
      gen_value = r->gen_num == 0x7fffffff ? 0x7fffffff : r->gen_num - 999;
    }
  } else if (output) {
    if (flags & HP_OF_REPLACE) opts |= 0x800000;
    if (h->encoding < 0 && h->encoding != -1) return fail(HP_RC_OENOENC);
    if (r->gen_count > 0) {
      gen_value = r->gen_count;
      gen_time = r->gen_time;
      opts |= 0x80000 | ((flags & HP_OF_GENNEW) ? 0x8000000 : 0x4000000);
    } else if (flags & HP_OF_FORCE) {
      gen_value = 100;
      opts |= 0x10c0000;
    } else if (r->gen_base > 0) {
      gen_value = r->gen_base;
      gen_time = 0;
      opts |= 0x80000;
    }
  }
  t->gen_value = gen_value;
  t->gen_time = gen_time;
  // 14: block size, stamps, table password, codec and cipher names.
  int64_t io = r->io_blocksize == 0 ? 4096 : r->io_blocksize;
  io = io / 32 * 32;
  if (io < 32) io = 32;
  t->io_blocksize = io;
  char codec[8];
  std::memset(codec, ' ', 8);
  // The key text itself is not kept in the handle: the storage open has it in the key record.
  if (r->key_len > 0 && r->key_text != nullptr && !isletter(r->cipher_name[0]))
    std::memcpy(r->cipher_name, "DEFAULT ", 8);
  if (std::memcmp(r->cipher_name, "ZOR     ", 8) == 0) {
    opts |= 0x8000;
    std::memcpy(r->cipher_name, "DEFAULT ", 8);
  }
  if (output) {
    if (isletter(r->cipher_name[0])) {
      std::memcpy(codec, r->cipher_name, 8);
      opts |= (r->key_len > 0 || r->key_derived != 0) ? 0x4000 : r->bin_given != 0 ? 0x800 : 0x2000;
    }
    if (h->options & 0x1) opts |= 0x10000;
    if (h->options & 0x200) opts |= 0x20000000;
  } else if (input && (flags & HP_OF_INCHK)) {
    opts |= 0x2000000;
  }
  t->da_options = opts;
  t->mem_size = r->mem_size;
  if (t->mem_size > 0 && t->mem_size < 0x8000000 && (h->options & 0x4) != 0) t->mem_size = 0x8000000;

  // 15: the record-level proxy's refusals. The explicit lock list stays held until the member lock is taken,
  // so that a YHELOK lock made meanwhile is either seen here or meets this open's member lock.
  std::unique_lock<std::mutex> lkhold(hp_mlkmutex, std::defer_lock);
  if (proxy) {
    lkhold.lock();
    int32_t holder = 0;
    hp_mbrlock_t *mine = nullptr;
    if ((rc = hplkfind(h, t->name, t->namelen, t->memtype, &holder, &mine)) != 0 ||
        (flags & HP_OF_DYNLOCK) != 0) {
      lkhold.unlock();
      char *msg = nullptr;
      rc = hplkmsg(h, t->name, mode, HP_RC_OEPROXY, holder, &msg);
      *text = msg;
      return fail(rc);
    }
  }
  // 16: the member lock. The holder's text looks its connection up in the connection list, whose mutex is
  // taken before a domain's table-list lock, never under it: the text is made once the open is undone.
  {
    int pid = 0;
    rc = hpyoelock(t, mode, &pid);
    if (lkhold.owns_lock()) lkhold.unlock();
    if (rc < 0) {
      const hs_rc_t lockrc = rc;
      (void)fail(rc);
      char *msg = nullptr;
      rc = hplkmsg(h, r->name, mode, lockrc, pid, &msg);
      *text = msg;
      return rc;
    }
  }
  // 17: a WHERE planning trace goes to an anonymous file of the temporary directory.
  if ((t->wh_options & 0x2) != 0 && gcb->out == nullptr) {
    const char *dir = getenv("TMPDIR");
    int fd = ::open(dir != nullptr && dir[0] != '\0' ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      gcb->out = fdopen(fd, "w+");
      if (gcb->out == nullptr) ::close(fd);
    }
  }
  // 18: the storage open. An output over an existing member is written under a scratch name and takes the
  // member's place at close.
  q.mode = mode;
  // A member opened to be written is stamped: its creation time when it is made, its modification time
  // always, so that readers can tell that it changed (the sources of a materialized view).
  if (mode != 0) {
    const double now = hsdatetime();
    if (mode == 1) std::memcpy(q.crdt, &now, 8);
    std::memcpy(q.moddt, &now, 8);
  }
  std::memcpy(q.memtype, t->memtype, 8);
  q.options = opts;
  q.bufsize = static_cast<int32_t>(std::min<int64_t>(io, 0x7fffffff));
  std::memcpy(q.owner, t->owner, 28);
  std::memcpy(q.conv, codec, 8);
  q.memnum = gen_value;
  // A forced output makes a dynamic grid cluster: its value is the block's member capacity. An output with
  // a generation count makes a monthly or yearly cluster of that many generations from the generation date.
  if (output && (opts & 0x10c0000) == 0x10c0000) q.nslots = gen_value;
  if (output && r->gen_count > 0) {
    q.nslots = gen_value;
    q.partdate = gen_time;
  }
  if (gen_time >= 0) q.valE = gen_time;
  // The request's text at A+64/A+68 is the table's label (the 16-bit length and 256 bytes of the header's label
  // block), which a new table keeps; it is no access text.
  if (r->pass_len > 0 && r->pass_text != nullptr) {
    q.labellen = static_cast<uint16_t>(std::min(r->pass_len, static_cast<int32_t>(sizeof q.label)));
    std::memcpy(q.label, r->pass_text, q.labellen);
  }
  if (r->bin_given != 0 && r->bin_key != nullptr) std::memcpy(q.strongkey, r->bin_key, 64);
  q.blockvals[0] = r->key_word_a;
  q.blockvals[1] = r->key_word_b;
  if ((flags & HP_OF_DYNLOCK) != 0 || rlshare) q.memlock = rlstorelock(h->lib, t->memlock);
  if (output) {
    // The unit size the request names becomes the new table's segment size (rows per delete-map page and
    // index segment, the delivery unit): a table made without one could never have a row deleted or an
    // index built.
    q.dmrows = io;
    const int32_t enc = r->client_enc != 0 ? r->client_enc : (h->encoding > 0 ? h->encoding : 20);
    q.encnum = enc;
    std::memset(q.encname, ' ', 32);
    std::memcpy(q.encname, h->locale, static_cast<size_t>(std::clamp(h->localelen, 0, 32)));
    if (exists) {
      const std::string tmp = dauniqname(0);
      t->physlen = static_cast<int16_t>(std::min<size_t>(tmp.size(), 32));
      t->physname = static_cast<char *>(hsmemget(static_cast<size_t>(t->physlen) + 1));
      if (t->physname == nullptr) return fail(HP_RC_NOMEMH);
      std::memcpy(t->physname, tmp.data(), static_cast<size_t>(t->physlen));
      t->physname[t->physlen] = '\0';
      t->replflags |= HP_RP_REPLACE;
      q.namelen = static_cast<uint16_t>(t->physlen);
      std::memcpy(q.name, t->physname, static_cast<size_t>(t->physlen));
    }
  }
  if (q.namelen == 0) {
    q.namelen = static_cast<uint16_t>(t->namelen);
    std::memcpy(q.name, t->name, static_cast<size_t>(t->namelen));
  }
  da_fid_t *fid = nullptr;
  if (proxy) {
    // The proxy opens the member through its shared library: one storage handle per member for every
    // connection, each opener with a wrapper whose changes take the member's access lock. That handle
    // outlives any one opener's member lock, so it never keeps one for dynamic locking: the access lock
    // is what serialises the openers' changes.
    q.options &= ~static_cast<uint32_t>(DA_OPT_DYNLOCK);
    q.memlock = nullptr;
    rc = rlopenfid(static_cast<rl_shrlib_t *>(h->lib), &q, keyed ? &keyrec : nullptr, &fid);
    // Every opener's reads and changes take the share modes, which on the wrapper are the layer's sharing
    // locks: readers share the member's access lock, a change holds it alone, whoever else has it open.
    if (rc >= 0) fid->share_ok = true;
  } else {
    rc = DAOPEN(lib, &q, keyed ? &keyrec : nullptr, &fid);
  }
  if (rc < 0) return fail(rc);
  if (rc > 0 && warning == 0) warning = rc;
  t->table = fid;
  t->da_ret1 = static_cast<uint16_t>(q.level[0]);
  t->da_ret2 = static_cast<uint16_t>(q.level[1]);
  // A value-partitioned cluster answers with its partition count; the open reply lists their range texts.
  t->gen_base = q.nparts;
  if (output) {
    t->state |= exists ? (HP_OS_CREATED | HP_OS_OUTPUT) : (HP_OS_CREATED | HP_OS_OUTPUT | HP_OS_NEWMEMBER);
  } else if ((h->options & 0x200) == 0) {
    if (fid->hdr->ncols > 32767) return fail(HP_RC_OECOLS);
    if (fid->hdr->rows > 0x7fffffff) return fail(HP_RC_OEROWS);
    for (int32_t i = 0; i < fid->ncols && fid->vars != nullptr; ++i)
      if (hptrim(fid->vars[i].format != nullptr ? fid->vars[i].format : "", fid->vars[i].formlen) > 8 ||
          hptrim(fid->vars[i].informat != nullptr ? fid->vars[i].informat : "", fid->vars[i].iformlen) > 8)
        return fail(HP_RC_OEFMT);
    if (r->client_enc != 0 && static_cast<uint32_t>(r->client_enc) != fid->hdr->encnum && warning == 0) warning = 918;
  }
  // 19: the handle owns the table object.
  if (flags & HP_OF_APPEND) fid->flags |= 0x2;
  // 20: the index order check of an old table open for update.
  if ((flags & HP_OE_UPDATE) && fid->level < 0x200 && hpixbad(t)) return fail(HP_RC_OEIXORDER);
  // 21: block geometry, lock member table, index flags.
  if (fid->hdr->rowlen > 0) hpsetblk(t);
  if ((flags & HP_OE_RECLOCK) != 0 && (rc = hpoplmt(t)) != 0) return fail(rc);
  if (r->daflag1 != 0) fid->flags |= 0x1;
  if (r->ix_ratio >= 0) fid->segratio = std::min(r->ix_ratio, 100);
  // 22: column ACLs.
  if (fid->hdr->ncols > 0 && acl != nullptr && acison(acl) && (rc = hpacchk(t, &user)) != 0) return fail(rc);
  // 23: option name and text, the damaged mark.
  std::memset(t->opt_name, ' ', 8);
  if (r->opt_name != nullptr) std::memcpy(t->opt_name, r->opt_name, static_cast<size_t>(r->opt_name_len));
  if (r->opt_text_len > 0 && r->opt_text != nullptr) {
    t->opt_text = static_cast<char *>(hsmemget(static_cast<size_t>(r->opt_text_len)));
    if (t->opt_text == nullptr) return fail(HP_RC_NOMEMH);
    std::memcpy(t->opt_text, r->opt_text, static_cast<size_t>(r->opt_text_len));
    t->opt_textlen = r->opt_text_len;
  }
  if (fid->hdr->flags & 0x8) t->state |= HP_OS_DAMAGED;
  // 24: the encoding of the rows.
  if (t->state & HP_OS_OWNENC) {
    t->enc_no = static_cast<int32_t>(fid->hdr->encnum);
    std::memcpy(t->enc_name, fid->hdr->encname, 32);
  } else if (input) {
    t->enc_no = h->encoding;
    std::memset(t->enc_name, ' ', 32);
    std::memcpy(t->enc_name, h->locale, static_cast<size_t>(std::clamp(h->localelen, 0, 32)));
  } else {
    t->enc_no = q.encnum;
    std::memcpy(t->enc_name, q.encname, 32);
  }
  t->enc_name_len = hptrim(t->enc_name, 32);
  if (t->enc_no > 0 && (rc = hsnlsgetenc(t->enc_no, t->enc_name, t->enc_name_len, nullptr, &t->nls_enc)) != 0)
    return fail(rc);
  if (input) {
    hptrnmode(t);
    if ((t->trnmode & HP_TRN_WRITE) != 0 && (rc = hptrnwrinit(t, &t->trnwr)) < 0) return fail(rc);
  }
  if (t->msg_arg == 0 && warning == 769) t->msg_arg = HP_RC_OEACLINPUT;
  // 25: done.
  hsunlock(&h->tablock);
  *out = t;
  return warning;
}
