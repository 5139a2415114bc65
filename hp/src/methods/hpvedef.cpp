// Column definitions of a table opened for output (YVEDEF), one request per column in column order, with the
// server's own aligned row layout when the table's header asks for it; and the change of one existing column's
// attributes (YVENMU).
#include <algorithm>
#include <cstring>

#include "dafidops.h"
#include "daliom.h"
#include "dariom.h"
#include "hpbkcols.h"
#include "hpmreq.h"
#include "hpobs.h"
#include "hpoeopn.h"
#include "hpsock.h"
#include "hpwire.h"
#include "hslog.h"
#include "hsmempool.h"

namespace {

constexpr int32_t kNameRoom = 32, kLabelRoom = 256, kTextRoom = 3 * kNameRoom + kLabelRoom;
constexpr int32_t kMaxCols = 32767;

// One column request: the fixed fields, the label and the attribute block.
struct colreq_t {
  int32_t id, rowlen, ncols, col;
  char name[32];
  uint8_t bytes8[8];
  int32_t labellen;
  const char *label;
  const char *attr;  // 123 bytes
};

hs_rc_t read_col(hp_methcall_t *call, colreq_t *c) {
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 64, &body); rc != 0) return rc;
  c->id = body.i32();
  c->rowlen = body.i32();
  c->ncols = body.i32();
  c->col = body.i32();
  (void)body.i32();
  body.fixed(c->name, 32);
  body.fixed(reinterpret_cast<char *>(c->bytes8), 8);
  c->labellen = body.i32();
  if (body.bad) return HP_RC_NOBODY;
  // A label is at most 256 bytes: a longer one is refused, never read past the room kept for it.
  if (c->labellen < 0 || c->labellen > kLabelRoom) return HP_RC_BADID;
  c->label = body.bytes(c->labellen);
  c->attr = body.bytes(123);
  return body.bad ? HP_RC_NOBODY : 0;
}

int32_t be32(const char *p) { return static_cast<int32_t>(hpget32(p)); }
int16_t be16(const char *p) {
  return static_cast<int16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}

// Fills a descriptor and its texts from a column request.
void fill(const colreq_t &c, da_namestr_t *v, char *texts) {
  *v = da_namestr_t{};
  const char *a = c.attr;
  char *name = texts, *fmt = texts + kNameRoom, *ifmt = texts + 2 * kNameRoom, *label = texts + 3 * kNameRoom;
  std::memcpy(name, c.name, 32);
  std::memcpy(fmt, a + 14, 32);
  std::memcpy(ifmt, a + 50, 32);
  if (c.labellen > 0) std::memcpy(label, c.label, static_cast<size_t>(c.labellen));
  v->name = name;
  v->namelen = static_cast<int16_t>(hptrim(name, 32));
  v->label = c.labellen > 0 ? label : nullptr;
  v->labellen = static_cast<int16_t>(c.labellen);
  v->format = fmt;
  v->formlen = static_cast<int16_t>(hptrim(fmt, 32));
  v->informat = ifmt;
  v->iformlen = static_cast<int16_t>(hptrim(ifmt, 32));
  v->flags = static_cast<uint32_t>(be32(a));
  v->npos = be32(a + 4);
  v->nlng = static_cast<uint16_t>(be16(a + 8));
  v->nvar0 = be32(a + 10);
  v->nfl = be16(a + 46);
  v->nfd = be16(a + 48);
  v->nifl = be16(a + 82);
  v->nifd = be16(a + 84);
  if (be32(a + 86) == 1) v->flags |= DA_VF_MINMAX;
  v->npos2 = be32(a + 102);
  v->nipos = be32(a + 106);
  const int32_t stored = be32(a + 110);
  v->nlng2 = stored > 0 ? stored : v->nlng;
  v->nprec = be32(a + 114);
  v->nscale = be16(a + 118);
  v->ntattr = be16(a + 120);
  v->attr[2] = static_cast<uint8_t>(a[122]);
  v->type = c.bytes8[0];
  v->subtype = c.bytes8[1];
  v->attr[0] = c.bytes8[5];
  v->attr[1] = c.bytes8[6];
}

// The aligned row layout: 8-byte numbers first, then 4-wide, then 2-wide columns, then the rest, each group
// in column order. The row length, or a negative status when a column is left without a place.
int32_t align_layout(da_namestr_t *v, int32_t n) {
  for (int32_t i = 0; i < n; ++i) v[i].npos = -1;
  int64_t sum = 0;
  int32_t align = 0;
  auto advance = [](const da_namestr_t &c) {
    return c.type == DA_VT_CHAR && c.nlng2 > 0 ? c.nlng2 : c.nlng;
  };
  auto place = [&](auto pick, int32_t a) {
    for (int32_t i = 0; i < n; ++i) {
      if (v[i].npos >= 0 || !pick(v[i])) continue;
      v[i].npos = static_cast<int32_t>(sum);
      sum += advance(v[i]);
      if (align == 0 && a > 0) align = a;
    }
  };
  place([](const da_namestr_t &c) { return c.type == DA_VT_NUM && c.nlng == 8; }, 8);
  place([](const da_namestr_t &c) {
    return (c.type == DA_VT_NUM && c.nlng == 4) || (c.type == DA_VT_CHAR && c.nlng2 == 4 * c.nlng);
  }, 4);
  place([](const da_namestr_t &c) {
    return (c.type == DA_VT_NUM && c.nlng == 2) || (c.type == DA_VT_CHAR && c.nlng2 == 2 * c.nlng);
  }, 2);
  place([](const da_namestr_t &) { return true; }, 0);
  if (align > 0) sum = (sum + align - 1) / align * align;
  for (int32_t i = 0; i < n; ++i)
    if (v[i].npos < 0) return HP_RC_VELAYOUT;
  if (sum > 0x7fffffff) return HP_RC_VELAYOUT;
  return static_cast<int32_t>(sum);
}

hs_rc_t reply137(HPDGCB *gcb, int32_t a, int32_t b) {
  char r[28];
  hprplyhdr(r, 137, 28, 0);
  hpput32(r + 20, static_cast<uint32_t>(a));
  hpput32(r + 24, static_cast<uint32_t>(b));
  hpsnsend(gcb, r, 28);
  return 0;
}

}  // namespace

void hpfrvdefs(hp_yoehdl_t *t) {
  if (t->vdefs != nullptr) {
    hsmemfre(t->vdefs->descs);
    hsmemfre(t->vdefs->texts);
    hsmemfre(t->vdefs);
  }
  t->vdefs = nullptr;
  t->vdef_count = -1;
}

void hpvedef(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  colreq_t c{};
  if (hs_rc_t rc = read_col(call, &c); rc != 0) {
    call->status = rc;
    return;
  }
  hp_yoehdl_t *t = hpyoeget(gcb, c.id, "hp/src/hpvedef", __LINE__);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  auto *fid = static_cast<da_fid_t *>(t->table);
  if (t->vdefs == nullptr) {
    if (c.ncols < 1 || c.ncols > kMaxCols) {
      call->status = HP_RC_BADID;
      return;
    }
    const int32_t cap = c.ncols + ((fid != nullptr && (fid->hdr->flags & HP_HDR_BKCOLS)) ? 3 : 0);
    auto *d = static_cast<hp_vdefs_t *>(hsmemcal(1, sizeof(hp_vdefs_t)));
    if (d != nullptr) {
      d->cap = c.ncols;
      d->descs = static_cast<da_namestr_t *>(hsmemcal(static_cast<size_t>(cap), sizeof(da_namestr_t)));
      d->texts = static_cast<char *>(hsmemcal(static_cast<size_t>(cap), kTextRoom));
    }
    t->vdefs = d;
    if (d == nullptr || d->descs == nullptr || d->texts == nullptr) {
      hpfrvdefs(t);
      call->status = HP_RC_NOMEMH;
      return;
    }
    t->vdef_count = 0;
    t->vdef_rowlen = c.rowlen;
  }
  hp_vdefs_t *d = t->vdefs;
  if (c.col != t->vdef_count + 1) {
    call->status = HP_RC_VEORDER;
    return;
  }
  // A column beyond the count of the first request would be written outside the descriptors.
  if (c.col > d->cap) {
    call->status = HP_RC_BADID;
    return;
  }
  da_namestr_t *v = &d->descs[c.col - 1];
  char *texts = d->texts + static_cast<size_t>(c.col - 1) * kTextRoom;
  fill(c, v, texts);
  v->nvar0 = c.col;
  if (v->nlng <= 0 || v->npos < 0 || int64_t{t->vdef_rowlen} < int64_t{v->npos} + v->nlng) {
    hslog("Assertion failed: %s/%d\n", "hp/src/hpvedef", __LINE__);
    call->status = HP_RC_BADID;
    return;
  }
  t->vdef_count = c.col;
  const bool last = c.col == d->cap;
  const bool aligned = fid != nullptr && (fid->hdr->flags & DA_HF_ALIGN) != 0;
  if ((t->openflags & HP_OE_OUTPUT) != 0 && last && fid != nullptr) {
    // A table of a domain that keeps backup columns gets the three it lacks at the end of its list (the room
    // for them was allocated with the first column).
    if ((fid->hdr->flags & HP_HDR_BKCOLS) != 0) {
      int32_t n = d->cap;
      if (const hs_rc_t rc = hpbkcols(&n, d->descs); rc != 0) {
        call->status = rc;
        return;
      }
      d->cap = n;
    }
    if (aligned) {
      const int32_t len = align_layout(d->descs, d->cap);
      if (len < 0) {
        call->status = len;
        return;
      }
      t->vdef_rowlen = len;
    }
    const hs_rc_t rc = DADEFVARS(fid, d->cap, d->descs);
    if (rc < 0) {
      call->status = rc;
      return;
    }
    if (fid->hdr->rowlen > 0) hpsetblk(t);
    if (!aligned) hpfrvdefs(t);
  }
  if (last && aligned && t->vdefs != nullptr) {
    for (int32_t i = 0; i < d->cap; ++i) (void)reply137(gcb, t->vdef_rowlen, d->descs[i].npos);
    hpfrvdefs(t);
    return;
  }
  (void)reply137(gcb, 0, 0);
}

void hpvenmu(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  colreq_t c{};
  if (hs_rc_t rc = read_col(call, &c); rc != 0) {
    call->status = rc;
    return;
  }
  hp_yoehdl_t *t = hpyoeget(gcb, c.id, "hp/src/hpvenmu", __LINE__);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  auto *fid = static_cast<da_fid_t *>(t->table);
  if (fid == nullptr || c.col < 1 || c.col > fid->ncols) {
    call->status = HP_RC_BADID;
    return;
  }
  char texts[kTextRoom];
  da_namestr_t v;
  fill(c, &v, texts);
  if (v.nlng == 0) hslog("Assertion failed: %s/%d\n", "hp/src/hpvenmu", __LINE__);
  v.nvar0 = c.col;
  const hs_rc_t rc = DADEFVARS(fid, 1, &v);
  if (rc < 0) {
    call->status = rc;
    return;
  }
  call->status = hprplybare(gcb, 32, 0);
}
