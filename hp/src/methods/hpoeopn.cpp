// The table open method: reads the open request, runs the open routine, opens the table's data-path listen
// socket and answers with the open reply; after the client's acknowledgement byte it sends one record per
// column, per index and, when asked, per access-list entry.
#include <cmath>
#include <cstring>
#include <string>

#include "acstore.h"
#include "dacdf.h"
#include "dacluinfo.h"
#include "dafidops.h"
#include "daidx.h"
#include "daliom.h"
#include "damdf.h"
#include "dariom.h"
#include "hpaccess.h"
#include "hpfryoe.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hpsock.h"
#include "hpterm.h"
#include "hptok.h"
#include "hpwire.h"
#include "hsenc64.h"
#include "hserrtxt.h"
#include "hslog.h"

namespace {

// A reply under construction: big-endian integers, raw bytes.
struct out_t {
  std::string b;
  void i32(uint32_t v) {
    char x[4];
    hpput32(x, v);
    b.append(x, 4);
  }
  void i64(uint64_t v) {
    i32(static_cast<uint32_t>(v >> 32));
    i32(static_cast<uint32_t>(v));
  }
  void i16(uint16_t v) {
    const char x[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
    b.append(x, 2);
  }
  void raw(const void *p, size_t n) {
    if (p != nullptr) b.append(static_cast<const char *>(p), n);
    else b.append(n, '\0');
  }
  void zero(size_t n) { b.append(n, '\0'); }
  void padded(const char *p, int32_t len, size_t n) {
    const size_t k = p == nullptr || len < 0 ? 0 : std::min(static_cast<size_t>(len), n);
    if (k > 0) b.append(p, k);
    b.append(n - k, ' ');
  }
};

// Starts a reply of `kind`: the header is filled by finish().
out_t start() {
  out_t o;
  o.zero(20);
  return o;
}
void finish(out_t *o, int32_t kind, hs_rc_t status) {
  hprplyhdr(o->b.data(), kind, static_cast<int32_t>(o->b.size()), status);
}

// The rights summary word of rights bits.
uint32_t summary(uint32_t r) {
  return ((r & 1) ? 1u : 8u) | ((r & 2) ? 2u : 0x10u) | ((r & 4) ? 4u : 0x20u) | ((r & 8) ? 0x40u : 0x80u) |
         ((r & 0x40) ? 0x10000u : 0u);
}

void name8(out_t *o, hs_rc_t (*dec)(const hp_usertok_t *, char[8]), const char token[28]) {
  hp_usertok_t t;
  std::memcpy(t.b, token, 28);
  char n[9] = {};
  if (dec(&t, n) != 0) n[0] = '\0';
  o->padded(n, static_cast<int32_t>(strnlen(n, 8)), 8);
}

// The sort information of the table: the plain table's view, or its control block's record.
const uint8_t *sortinfo(const da_fid_t *fid) {
  if (fid->sortinfo != nullptr) return fid->sortinfo;
  if (fid->fcb != nullptr) return fid->fcb->sort;
  return nullptr;
}

// What the open tells of a cluster table: the members in use, the highest member number + 1 (for an open that
// named a generation, the negated generation of the table's information code 6), the feature bit 0x10 (the
// members are served elsewhere, or the member table may grow) and, for a dynamic cluster, its member names.
struct cluster_t {
  int32_t members = 0, next = 0;
  uint32_t feat = 0;
  std::vector<da_memname_t> names;
  std::string texts;  // the members' range texts, each ended by a zero byte
};

void cluster_info(hp_yoehdl_t *t, da_fid_t *fid, cluster_t *cl) {
  da_cfcb_t *c = fid->cfcb;
  if (c == nullptr) return;
  const int32_t high = c->high();
  for (int32_t i = 0; i <= high && i < c->nslots(); ++i)
    if (c->slotpos(i) >= 0) ++cl->members;
  cl->next = high + 1;
  if (t->da_options & 0x600000) {
    int32_t g[2] = {};
    if (DAINFO(fid, 6, g, nullptr) == 0) cl->next = -g[0];
  }
  int32_t w[2] = {};
  if ((DAINFO(fid, 17, w, nullptr) == 0 && w[0] != 0) || (c->hflags() & DA_CF_DEFSLOTS)) cl->feat |= 0x10;
  // A table the storage open found partitioned by value: the range text of every partition by member number
  // (none for the partition that takes the other rows).
  for (int32_t i = 0; i < t->gen_base; ++i) {
    // In: the member number; out: the text's address.
    alignas(8) unsigned char rec[sizeof(const char *)] = {};
    std::memcpy(rec, &i, 4);
    if (DAINFO(fid, 11, rec, nullptr) != 0) break;
    const char *text = nullptr;
    std::memcpy(&text, rec, sizeof text);
    if (text != nullptr) cl->texts += text;
    cl->texts.push_back('\0');
  }
  w[0] = 0;
  const bool forced_output = (t->openflags & HP_OE_OUTPUT) && (t->openflags & HP_OF_FORCE);
  if (DAINFO(fid, 12, w, nullptr) == 0 && w[0] == DA_CK_DYNAMIC && high >= 0 && !forced_output) {
    hs_rc_t rc = dacluinfo(c->lib, &c->name, &cl->names);
    if (rc != 0) {
      hslog("dacluinfo failed: Member=%.*s Reason=%s\n", static_cast<int>(t->namelen), t->name, hserrtxt(rc));
      cl->names.clear();
    }
  }
}

// The open reply (kind 136).
void open_reply(out_t *o, hp_yoehdl_t *t, hs_rc_t warning, uint32_t aclw1, uint32_t aclw2, int32_t aclcount,
                const cluster_t &cl) {
  const auto *fid = static_cast<const da_fid_t *>(t->table);
  const da_dshdr_t &hd = *fid->hdr;
  const char *txt = nullptr;
  int32_t ml = 0;
  if (warning != 0) ml = hpmsgfmt(&txt, warning, t->msg_arg);
  o->i32(static_cast<uint32_t>(ml));
  o->raw(txt, static_cast<size_t>(ml));
  o->i32(static_cast<uint32_t>(t->id));
  o->i64(static_cast<uint64_t>(hd.rows));
  o->i32(hd.rowlen);
  o->i32(static_cast<uint32_t>(t->xferbytes));
  o->i32(static_cast<uint32_t>(t->xferrows));
  o->i32(static_cast<uint32_t>(t->dataport));
  o->i32(hd.ncols);
  o->i32(hd.nidx);
  o->i32(0);  // header byte 72 holds nothing of this layout
  o->i32(static_cast<uint32_t>(hd.dmrows));
  o->i32(static_cast<uint32_t>(hd.valB));
  o->zero(8);
  o->raw(hd.memtype, 8);
  o->raw(hd.crdt, 8);
  o->raw(hd.moddt, 8);
  const int32_t la = std::min<int32_t>(hd.labellen, 256);
  o->i32(static_cast<uint32_t>(la));
  o->raw(hd.label, static_cast<size_t>(la));
  o->i64(static_cast<uint64_t>(hd.valD));
  uint64_t e;
  std::memcpy(&e, &hd.valE, 8);
  o->i64(e);
  o->i32(0);  // LB
  o->i32(0);  // LC
  o->i64(static_cast<uint64_t>(hd.deleted));
  const uint8_t *s = sortinfo(fid);
  uint8_t none[16] = {};
  if (s == nullptr) s = none;
  int32_t n = static_cast<int32_t>(dale_get32(s + 12));
  // A plain table keeps 22 keys; anything else read there is not sort information.
  const int32_t cap = fid->cfcb != nullptr ? 128 : 22;
  if (n < 0 || n > cap) n = 0;
  o->raw(s, 8);
  o->i16(dale_get16(s + 8));
  o->i32(static_cast<uint32_t>(n));
  o->i32(static_cast<uint32_t>(4 * n));
  for (int32_t i = 0; i < n; ++i) o->i32(dale_get32(s + 16 + 4 * i));
  // k
  o->i32(aclw1);
  o->i32(summary(static_cast<uint32_t>(t->acl_rights)));
  o->i32(static_cast<uint32_t>(t->acl_upd_status));
  name8(o, hptokdec, t->owner);
  o->padded(t->gcb->user, static_cast<int32_t>(strnlen(t->gcb->user, 8)), 8);
  o->i32(static_cast<uint32_t>(aclcount));
  uint8_t raw4[4];
  dale_put32(raw4, static_cast<uint32_t>(hd.valG));
  o->raw(raw4, 4);
  o->i32(static_cast<uint32_t>(hd.valH));
  o->zero(8);
  const bool compressed = (hd.flags & 0x1) != 0;
  if (!compressed) o->padded("", 0, 8);
  else if (std::memcmp(hd.conv, "VORNRLC2", 8) == 0) o->raw("DEFAULT ", 8);
  else o->raw(hd.conv, 8);
  o->i32((hd.flags & 0x2) ? 1 : 0);
  const bool withrows = compressed && hd.rows > 0;
  o->i32(0);
  o->zero(16);
  o->i32(withrows ? hd.blocklen : 0);
  o->i64(withrows && hd.rowsperblock > 0 ? static_cast<uint64_t>((hd.rows + hd.rowsperblock - 1) / hd.rowsperblock) : 0);
  o->zero(8);
  name8(o, hptokuser, t->owner);
  o->i32(aclw2);
  o->i64(static_cast<uint64_t>(hd.partsize));
  o->i32(0);
  o->i32(t->da_ret1);
  o->i32(t->da_ret2);
  o->i32(0);
  o->zero(40);
  o->i32((hd.flags & 0x10) ? 1 : 0);
  o->i32((t->state & HP_OS_OWNENC_HDR) ? 1u : (t->state & HP_OS_NOTRANS_ENC) ? 0xffffffffu : 0u);
  o->i32(static_cast<uint32_t>(cl.members));
  o->i32(static_cast<uint32_t>(cl.next));
  uint32_t feat = cl.feat;
  if (!cl.texts.empty()) feat |= 2;
  if (hd.flags & 0x200) feat |= 1;
  if (hd.flags & 0x10000) feat |= 4;
  if (hd.flags & 0x40000) feat |= 8;
  o->i32(feat);
  o->zero(40);
  const int32_t le = static_cast<int32_t>(cl.texts.size());
  o->i32(static_cast<uint32_t>(le));
  o->raw(cl.texts.data(), cl.texts.size());
  // l
  o->i32(static_cast<uint32_t>((t->state & HP_OS_OWNENC) ? -static_cast<int32_t>(hd.encnum) : t->enc_no));
  const int32_t lf = 32 * static_cast<int32_t>(cl.names.size());
  o->i32(static_cast<uint32_t>(lf));
  for (const da_memname_t &n : cl.names) o->padded(n.name, n.len, 32);
  // m
  int32_t mm = 0;
  for (int32_t i = 0; i < fid->ncols && fid->vars != nullptr; ++i)
    if (fid->vars[i].flags & DA_VF_MINMAX) ++mm;
  o->i32(static_cast<uint32_t>(mm));
  o->i32(hd.encnum);
  const bool strong = (hd.flags & 0x100000) != 0;
  o->i32(strong ? 1 : 0);
  o->i32(strong ? static_cast<uint32_t>(t->key_word_a) : 0);
  o->i32(strong ? static_cast<uint32_t>(t->key_word_b) : 0);
  const int32_t expect = 426 + ml + la + 4 * n + le + lf;
  if (static_cast<int32_t>(o->b.size()) != expect) hslog("Assertion failed: %s/%d\n", "hp/src/hpoeopn", __LINE__);
}

// The index mark of a column: 0 no index, 1 simple only, 2 composite only, 3 both.
int32_t ixmark(da_fid_t *fid, int32_t col) {
  if (fid->fcb == nullptr || col < 1 || static_cast<size_t>(col) > fid->fcb->colidx.size()) return 0;
  const da_colidx_t *c = fid->fcb->colidx[static_cast<size_t>(col - 1)];
  if (c == nullptr || c->count == 0) return 0;
  if (c->ncomposite == 0) return 1;
  return c->ncomposite == c->count ? 2 : 3;
}

// One column record (kind 7).
void column_record(out_t *o, da_fid_t *fid, const da_namestr_t &v, bool cluster) {
  o->i32(static_cast<uint32_t>(v.nvar0));
  o->raw("NAME", 4);
  o->padded(v.name, v.namelen, 32);
  const char a[3] = {static_cast<char>(v.type), static_cast<char>(v.subtype), static_cast<char>(ixmark(fid, v.nvar0))};
  o->raw(a, 3);
  o->zero(2);
  const char sb[2] = {static_cast<char>(v.attr[0]), static_cast<char>(v.attr[1])};
  o->raw(sb, 2);
  o->zero(1);
  const int32_t ll = std::max<int32_t>(v.label != nullptr ? v.labellen : 0, 0);
  o->i32(static_cast<uint32_t>(ll));
  o->raw(v.label, static_cast<size_t>(ll));
  o->i32(v.flags);
  o->i32(static_cast<uint32_t>(v.npos));
  o->i16(static_cast<uint16_t>(v.nlng));
  o->i32(static_cast<uint32_t>(v.nvar0));
  o->padded(v.format, v.formlen, 32);
  o->i16(static_cast<uint16_t>(v.nfl));
  o->i16(static_cast<uint16_t>(v.nfd));
  o->padded(v.informat, v.iformlen, 32);
  o->i16(static_cast<uint16_t>(v.nifl));
  o->i16(static_cast<uint16_t>(v.nifd));
  const bool mm = (v.flags & DA_VF_MINMAX) != 0 && !cluster && v.min != nullptr && v.max != nullptr;
  o->i32(mm ? 1 : 0);
  o->zero(12);
  o->i32(static_cast<uint32_t>(v.npos2));
  o->i32(static_cast<uint32_t>(v.nipos));
  o->i32(static_cast<uint32_t>(v.nlng2));
  o->i32(static_cast<uint32_t>(v.nprec));
  o->i16(static_cast<uint16_t>(v.nscale));
  o->i16(static_cast<uint16_t>(v.ntattr));
  o->raw(&v.attr[2], 1);
  if (!mm) {
    o->i32(0);
    o->i32(0);
    return;
  }
  if (v.type == DA_VT_NUM) {
    // Order-preserving keys of the doubles; a missing extreme, or both of a column whose extremes were never
    // stored, become the missing value.
    double ext[2];
    std::memcpy(&ext[0], v.min, 8);
    std::memcpy(&ext[1], v.max, 8);
    for (double &d : ext) {
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      if ((bits >> 48) == 0xFFFF || (v.flags & DA_VF_MMSTORED) == 0) {
        bits = 0xFFFFD10000000000ull;
        std::memcpy(&d, &bits, 8);
      }
      uint8_t k[8];
      std::memcpy(k, &d, 8);
      hsdkey(k, 8);
      o->i32(8);
      o->raw(k, 8);
    }
  } else if (v.flags & DA_VF_MMSTORED) {
    o->i32(static_cast<uint32_t>(v.nlng));
    o->raw(v.min, static_cast<size_t>(v.nlng));
    o->i32(static_cast<uint32_t>(v.nlng));
    o->raw(v.max, static_cast<size_t>(v.nlng));
  } else {
    o->i32(0);
    o->i32(0);
  }
}

// One index record (kind 37); sets the handle's damaged mark for a damaged index.
void index_record(out_t *o, hp_yoehdl_t *t, const da_icbpub_t &q) {
  o->padded(q.name, q.namelen, 32);
  o->i64(static_cast<uint64_t>(q.statA));
  uint32_t f = q.flags & 0x3;
  if (q.flags & 0x40) f |= 0x8;
  if (q.flags & 0x208) f |= 0x4;
  if (q.flags & 0x20) f |= 0x10;
  if (q.flags & 0x8) {
    f |= 0x20;
    t->state |= HP_OS_DAMAGED;
  }
  f |= q.ncols > 1 ? 0x80 : 0x40;
  o->i32(f);
  o->i32(static_cast<uint32_t>(q.ncols));
  const int32_t lk = std::max(q.keylen, 0);
  o->i32(static_cast<uint32_t>(lk));
  o->raw(q.low, static_cast<size_t>(lk));
  o->i32(static_cast<uint32_t>(lk));
  o->raw(q.high, static_cast<size_t>(lk));
  o->i32(static_cast<uint32_t>(4 * q.ncols));
  for (int32_t i = 0; i < q.ncols; ++i) {
    const int32_t c = q.colnums != nullptr ? q.colnums[i] : 0;
    o->raw(&c, 4);  // the server's byte order
  }
}

void sendout(HPDGCB *gcb, const out_t &o) { hpsnsend(gcb, o.b.data(), static_cast<int64_t>(o.b.size())); }

// Wipes the secrets of the request in the received body.
void wipe_secrets(hp_oereq_t *r) {
  auto w = [](char *p, size_t n) {
    if (p == nullptr) return;
    volatile char *v = p;
    while (n-- > 0) *v++ = 0;
  };
  w(r->pass_text, static_cast<size_t>(std::max(r->pass_len, 0)));
  w(r->key_text, 40);
  w(r->bin_key, 64);
}

}  // namespace

void hpoeopn(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 1, &body); rc != 0) {
    call->status = rc;
    return;
  }
  char *raw = const_cast<char *>(body.p);
  hp_oereq_t r;
  hs_rc_t rc = hpoeparse(raw, body.len, &r);
  if (rc != 0) {
    wipe_secrets(&r);
    call->status = rc;
    return;
  }
  hp_yhehdl_t *h = hpyheget(gcb, r.yhe, "hp/src/hpoeopn", __LINE__);
  if (h == nullptr) {
    wipe_secrets(&r);
    call->status = HP_RC_BADID;
    return;
  }
  hp_yoehdl_t *t = nullptr;
  char *text = nullptr;
  const hs_rc_t warning = hpmkyoe(gcb, h, &r, &t, &text);
  wipe_secrets(&r);
  if (warning < 0) {
    call->status = warning;
    if (text != nullptr) call->text = text;
    return;
  }
  auto undo = [&](hs_rc_t status) {
    (void)hpfryoe(t, (t->state & HP_OS_CREATED) ? HP_FR_DISCARD : 0);
    call->status = status;
  };
  if (r.d != 0) return undo(HP_RC_OED);
  int sock = -1, port = 0;
  if ((rc = hpinsoc(gcb, &sock, &port)) != 0) {
    hslog("Unable to get data path listen socket: %s\n", hserrtxt(rc));
    return undo(rc);
  }
  t->listensock = sock;
  t->dataport = port;
  (void)hpdpreg(gcb, sock, t);

  // The access list of the member, when asked for, and the universal rights words of its resource.
  auto *acl = static_cast<acl_handle *>(h->acl);
  hp_usertok_t user = hpgcbuser(gcb), owner;
  if (t->substituted) std::memcpy(user.b, t->alt_token, 28);
  std::memcpy(owner.b, t->owner, 28);
  char key[64] = {};
  acpkres(t->name, t->namelen, t->memtype, key);
  uint32_t w1 = 0, w2 = 0;
  if (acl != nullptr) {
    uint8_t priv = 0, gpriv = 0;
    char group[8];
    if (acrsunv(acl, &user, &owner, AC_KIND_TABLE, key, &priv, group, &gpriv) == 0) {
      w1 = summary(priv);
      w2 = summary(gpriv);
    }
  }
  uint8_t *list = nullptr;
  int32_t count = 0;
  if (r.acl_list != 0 && acl != nullptr && acprget(acl, &user, &owner, AC_KIND_TABLE, key, &list) == 0 &&
      list != nullptr) {
    std::memcpy(&count, list, 4);
  }
  out_t o = start();
  auto *fid = static_cast<da_fid_t *>(t->table);
  cluster_t cl;
  cluster_info(t, fid, &cl);
  open_reply(&o, t, warning, w1, w2, count, cl);
  finish(&o, 136, warning);
  sendout(gcb, o);
  char ack = 1;
  if (hpsnrecv(gcb, &ack, 1) != 1 || ack != 0) {
    hslog("Table open aborted due to client error: Member=%.*s\n", static_cast<int>(t->namelen), t->name);
    free(list);
    (void)hpfryoe(t, (t->state & HP_OS_CREATED) ? HP_FR_DISCARD : 0);
    call->status = 0;
    return;
  }
  const bool cluster = fid->cfcb != nullptr;
  for (int32_t i = 0; i < fid->ncols && fid->vars != nullptr; ++i) {
    out_t c = start();
    column_record(&c, fid, fid->vars[i], cluster);
    finish(&c, 7, 0);
    sendout(gcb, c);
  }
  if (fid->fcb != nullptr) {
    for (const da_idxname_t &n : fid->fcb->idxnames) {
      da_icbpub_t *q = nullptr;
      if (DAQUERYICB(fid, n.name, n.len, &q) != 0 || q == nullptr) continue;
      out_t c = start();
      index_record(&c, t, *q);
      finish(&c, 37, 0);
      sendout(gcb, c);
    }
  }
  // The member records of a cluster, one per member number up to the highest, unless the open named a
  // generation or was a forced output open with flag 0x2.
  if ((fid->hdr->flags & 0x80) && fid->cfcb != nullptr && !(t->da_options & 0x600000) &&
      !((t->openflags & HP_OF_FORCE) && (t->openflags & HP_OE_OUTPUT))) {
    int32_t w[2] = {};
    (void)DAINFO(fid, 17, w, nullptr);
    for (int32_t i = 0; i < cl.next; ++i) {
      uint8_t rec[88] = {};
      int32_t *req = reinterpret_cast<int32_t *>(rec);
      req[0] = i;
      out_t c = start();
      if (DAINFO(fid, 5, rec, nullptr) == 0 && static_cast<int32_t>(dale_get32(rec + CS_POS)) >= 0) {
        c.i64(dale_get64(rec + CS_STAMP));
        c.i32(dale_get32(rec + CS_POS) + 1);
        c.i64(dale_get64(rec + CS_DATE));
        da_fid_t *mf = nullptr;
        int64_t first = 0, last = 0;
        std::memcpy(&mf, rec + 64, sizeof mf);
        std::memcpy(&first, rec + 72, 8);
        std::memcpy(&last, rec + 80, 8);
        int64_t live = 0;
        if (mf != nullptr && mf->hdr != nullptr) live = mf->hdr->rows - mf->hdr->deleted;
        else if (last >= first) live = last - first + 1;
        c.i64(static_cast<uint64_t>(live));
      } else {
        const double none = -1.0;
        uint64_t bits;
        std::memcpy(&bits, &none, 8);
        c.i64(bits);
        c.i32(0);
        c.i64(bits);
        c.i64(0);
      }
      if (c.b.size() != 48) hslog("Assertion failed: %s/%d\n", "hp/src/hpoeopn", __LINE__);
      finish(&c, 103, 0);
      sendout(gcb, c);
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t *ent = list + 8 + 9 * i;
    out_t c = start();
    c.raw(ent, 8);
    c.i32(summary(ent[8]));
    finish(&c, 38, 0);
    sendout(gcb, c);
  }
  free(list);
  call->status = 0;
}
