// The member contents listing (slots 133 and 134): the (label, value) pairs of the open member's attributes,
// access rights, generations or cluster members and, when the open asked for a verbose listing, its ranges,
// minimum and maximum values, indexes with their key ranges, access entries and compression statistics. The
// listing is built twice over the same steps: once to measure it, once into a block of exactly that size.
#include "hpxcontents.h"

#include <cstdio>
#include <cstring>

#include "hpxconn.h"
#include "hpxfield.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hstserv.h"
#include "mcnctx.h"
#include "mcutil.h"

namespace {

static_assert(sizeof(hpxxcoldir_t) == 40, "a minimum and maximum directory entry is 40 bytes");
static_assert(sizeof(hpxdirent_t) == 16, "an index or access directory entry is 16 bytes");

constexpr int64_t kHuge = 0x7FFFFFFFFFFFFFFF;
constexpr int32_t kSplit = 32000;  // a member list entry ends once its value passes this many characters
constexpr int32_t kMinMax = 50;    // the longest minimum and maximum value

// A label with its length (trailing blanks count).
struct label_t {
  const char *text;
  int32_t len;
};
template <size_t N>
constexpr label_t L(const char (&s)[N]) {
  return {s, static_cast<int32_t>(N - 1)};
}

// The listing in the making: with no block it only counts entries and text bytes.
struct out_t {
  hpxlibitem_t *items = nullptr;
  char *text = nullptr;
  int32_t count = 0, cap = 0;
  int64_t used = 0, room = 0;
  int64_t mark = 0;  // where the value being appended began

  bool measuring() const { return items == nullptr; }
  // Room for n text bytes: their place, or null (measuring, or no room).
  char *take(int64_t n) {
    if (n < 0) n = 0;
    char *p = nullptr;
    if (!measuring()) {
      if (used + n > room) return nullptr;
      p = text + used;
    }
    used += n;
    return p;
  }
  char *put(const void *src, int64_t n) {
    char *p = take(n);
    if (p != nullptr && n > 0) std::memcpy(p, src, static_cast<size_t>(n));
    return p;
  }
  void entry(const char *label, int32_t labellen, const char *value, int64_t valuelen) {
    if (!measuring()) {
      if (count >= cap) return;
      hpxlibitem_t &it = items[count];
      it.label = label;
      it.labellen = labellen;
      it.value = value;
      it.valuelen = static_cast<int32_t>(valuelen);
    }
    ++count;
  }
  void add(label_t l, const void *value, int64_t n) { entry(l.text, l.len, put(value, n), n); }
  void add(label_t l, const char *value) { add(l, value, static_cast<int64_t>(std::strlen(value))); }
  // A value written piece by piece: begin, append, then finish as an entry or drop.
  void begin() { mark = used; }
  int64_t length() const { return used - mark; }
  void append(const void *src, int64_t n) { put(src, n); }
  void finish(label_t l) { entry(l.text, l.len, measuring() ? nullptr : text + mark, used - mark); }
  void drop() { used = mark; }
};

// An integer right-aligned in a field of `width`, then left-justified: the entry's value length is the
// justified length (`fixed`: the whole field).
void number(out_t &o, label_t l, int64_t v, int32_t width, bool fixed = false) {
  char f[24];
  hpxi64toa(v, f, width);
  int32_t len = 0, start = 0;
  hpxjustify(f, width, 'l', &len, &start);
  o.add(l, f + start, fixed ? width - start : len);
}

// A count that may be huge: "Undetermined", the value in full, or a whole number of 2^40 followed by "T".
// 0 is written in full. The text (at most `width` digits and the letter) into t: its length.
int32_t huge(int64_t v, int32_t width, char *t) {
  if (v == kHuge) {
    std::memcpy(t, "Undetermined", 12);
    return 12;
  }
  const bool tera = v != 0 && (v & ((int64_t{1} << 40) - 1)) == 0;
  char f[24];
  hpxi64toa(tera ? v / (int64_t{1} << 40) : v, f, width);
  int32_t len = 0, start = 0;
  hpxjustify(f, width, 'l', &len, &start);
  std::memcpy(t, f + start, static_cast<size_t>(len));
  if (tera) t[len++] = 'T';
  return len;
}

// "(R,W,A,C)" with Y or N from a rights byte: 1 read, 2 write, 4 alter, 0x40 control.
void rights(uint8_t b, char *t) {
  std::memcpy(t, "(N,N,N,N)", 9);
  const uint8_t bits[4] = {1, 2, 4, 0x40};
  for (int i = 0; i < 4; ++i)
    if ((b & bits[i]) != 0) t[1 + 2 * i] = 'Y';
}
void rightsentry(out_t &o, label_t l, int32_t word) {
  char t[9];
  rights(static_cast<uint8_t>(word & 0xff), t);
  o.add(l, t, 9);
}

const char *platform(const hpxmem_t *m) {
  return m->lib != nullptr && m->lib->conn != nullptr ? m->lib->conn->platform : "        ";
}
bool among(const char *p8, const char *const *names, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (std::memcmp(p8, names[i], 8) == 0) return true;
  return false;
}

bool blank8(const char *f) { return f[0] == ' '; }

int32_t listlen(const hpxidxd_t *d) {
  int32_t n = 0;
  for (; d != nullptr; d = d->next) ++n;
  return n;
}
int32_t listlen(const hpxxnode_t *x) {
  int32_t n = 0;
  for (; x != nullptr; x = x->next) ++n;
  return n;
}

// Generations: the maximum, the heading row and one row per generation with its date and row count.
void generations(out_t &o, const hpxmem_t *m) {
  number(o, L("Max # of Generations"), m->genmax, 4);
  o.add(L("Generation  #"), "   Generation Date   # of obs");
  void *datefmt = hstformat("MMDDYY", 6, 10);
  const int32_t n = m->oinfo != nullptr && m->gencount > m->oinfo->gencount ? m->oinfo->gencount : m->gencount;
  for (int32_t j = 1; j <= n; ++j) {
    const hpxgen_t &g = m->genlist[j - 1];
    char lab[31], date[33] = {}, val[71];
    const int ll = std::snprintf(lab, sizeof lab, "      %d", j);
    double when = 0;
    std::memcpy(&when, &g.g3, 8);
    int32_t dl = datefmt != nullptr ? hstfmtput(datefmt, when, 10, 0, date, 32) : 0;
    date[dl < 0 ? 0 : dl > 32 ? 32 : dl] = '\0';
    const int vl = std::snprintf(val, sizeof val, "      %s         %lld", date, static_cast<long long>(g.g4));
    const int32_t labn = ll < 0 ? 0 : ll > 30 ? 30 : ll;
    const char *label = o.put(lab, labn);
    o.entry(label, labn, o.put(val, vl < 0 ? 0 : vl > 70 ? 70 : vl), vl < 0 ? 0 : vl > 70 ? 70 : vl);
  }
}

// The members of a cluster or distributed member: "name(rows)" separated by ",", a new entry once a value
// passes 32000 characters.
void members(out_t &o, const hpxmem_t *m, bool dist) {
  const label_t first = dist ? L("Distributed Members are   ") : L("Cluster Members are");
  const label_t more = dist ? L("Distributed Members continued   ") : L("Cluster Members continued       ");
  const int32_t n = m->yinfolen / 32;
  const int32_t rows = m->genlist != nullptr ? (m->oinfo != nullptr ? m->oinfo->gencount : 0) : 0;
  label_t l = first;
  o.begin();
  for (int32_t k = 0; k < n; ++k) {
    if (o.length() > 0) o.append(",", 1);
    const char *name = m->yinfo + 32 * k;
    o.append(name, mcblen(name, 32));
    if (k < rows) {
      char t[24];
      o.append("(", 1);
      o.append(t, huge(m->genlist[k].g4, 20, t));
      o.append(")", 1);
    }
    if (o.length() > kSplit && k + 1 < n) {
      o.finish(l);
      l = more;
      o.begin();
    }
  }
  o.finish(l);
}

// The defined partition ranges: every zero byte but the last becomes "&" in the handle's copy.
void ranges(out_t &o, hpxmem_t *m) {
  int32_t last = -1;
  for (int32_t i = 0; i < m->xinfolen; ++i)
    if (m->xinfo[i] == '\0') last = i;
  for (int32_t i = 0; i < last; ++i)
    if (m->xinfo[i] == '\0') m->xinfo[i] = '&';
  o.add(L("Partition Ranges Defined"), m->xinfo, m->xinfolen);
}

// One minimum and maximum row through the host's bounded formatter; a value that cannot be shown is left out.
void minmax(out_t &o, const hpxmem_t *m, const hpxxcoldir_t &d) {
  const hpxxcol_t *e = d.ent;
  if (e == nullptr) return;
  char t[kMinMax + 1] = {};
  int32_t n = 0;
  if (e->type == HPX_COL_NUM) {
    double lo = 0, hi = 0;
    if (!hpxnumdecode(m, e->x, e->xlen, &lo) || !hpxnumdecode(m, e->y, e->ylen, &hi)) return;
    n = hstbfmt(t, sizeof t, "%32b (%-12g,%-12g)", d.name, lo, hi);
  } else if (e->type == HPX_COL_CHAR) {
    if (e->xlen < 0 || e->ylen < 0 || (e->xlen > 0 && e->x == nullptr) || (e->ylen > 0 && e->y == nullptr)) return;
    n = hstbfmt(t, sizeof t, "%32b (%*s,%*s)", d.name, e->xlen, e->x != nullptr ? e->x : "", e->ylen,
                e->y != nullptr ? e->y : "");
  } else {
    return;
  }
  o.add(L(" Variable Name (MIN,MAX)"), t, n < 0 ? 0 : n > kMinMax ? kMinMax : n);
}

label_t indexkind(int32_t f) {
  const bool four = (f & 4) != 0, global = (f & 0x10) != 0, seg = (f & 8) != 0;
  if ((f & 0x20) == 0) {
    if (four) return global ? L("Index (with Global Index)") : L("Index");
    if (!seg) return L("B-tree Index (No Segmented Index)");
    return global ? L("B-tree Index (with Global Index)") : L("B-tree index");
  }
  if (four) return global ? L("Damaged Index (with Global Index)") : L("Damaged Index");
  return seg ? L("Damaged B-tree Index (With Segmented Index)") : L("Damaged B-tree Index");
}

// A numeric key column in its format when the host knows it, else in the default number format of width 12.
int32_t keynumber(const hpxcol_t &c, double v, char *t, int32_t size) {
  const int32_t width = c.fmtw != 0 ? c.fmtw : 7;
  if (c.fmtname != nullptr && c.fmtlen > 0 && width > 0 && width < size) {
    void *f = hstformat(c.fmtname, c.fmtlen, width);
    if (f != nullptr) {
      const int32_t n = hstfmtput(f, v, width, c.fmtd, t, size);
      return n < 0 ? 0 : n > size ? size : n;
    }
  }
  using numfmt_fn = int32_t (*)(double value, int32_t width, int32_t format, char *out);
  char b[64] = {};
  hstcall<numfmt_fn>(30, 63)(v, -12, 'b', b);
  const int32_t n = static_cast<int32_t>(strnlen(b, 12));
  std::memcpy(t, b, static_cast<size_t>(n));
  return n;
}

// One key of an index (part A or B), column by column, appended to the entry begun. False when a column
// number or length does not fit the member's columns or the key part: the entry is then left out.
bool keyvalue(out_t &o, const hpxmem_t *m, const hpxidxd_t *d, const char *part, int32_t partlen, int32_t clen) {
  if (d->ncols < 1 || int64_t{4} * d->ncols > clen || d->c == nullptr || part == nullptr) return false;
  int64_t at = 0;
  for (int32_t k = 0; k < d->ncols; ++k) {
    uint32_t w = 0;
    std::memcpy(&w, d->c + 4 * k, 4);
    if (m->swap != 0) w = __builtin_bswap32(w);
    const int32_t num = static_cast<int32_t>(w);
    if (num < 1 || num > m->xfer.ncols || m->xfer.cols == nullptr) return false;
    const hpxcol_t &c = m->xfer.cols[num - 1];
    if (c.length < 1 || at + c.length > partlen) return false;
    if (k > 0) o.append(",", 1);
    if (c.type == HPX_COL_CHAR) {
      o.append(part + at, c.length);
    } else {
      double v = 0;
      if (!hpxnumdecode(m, part + at, c.length, &v)) return false;
      char t[256];
      o.append(t, keynumber(c, v, t, static_cast<int32_t>(sizeof t)));
    }
    at += c.length;
  }
  return true;
}

void indexes(out_t &o, const hpxmem_t *m) {
  hpxsortby(m->idxdir, m->nidx, sizeof(hpxdirent_t), 8);
  o.add(L("            Alphabetic List of Index Info"), " ");
  const int32_t n = listlen(m->idxdesc) < m->nidx ? listlen(m->idxdesc) : m->nidx;
  const bool live = m->mattr == nullptr || m->mattr->deleted != m->nobs;
  for (int32_t i = 0; i < n; ++i) {
    const auto *d = static_cast<const hpxidxd_t *>(m->idxdir[i].node);
    if (d == nullptr) continue;
    o.add(indexkind(d->flags), d->name, 32);
    if (live && (d->flags & (4 | 0x10)) != 0) {
      o.begin();
      if (keyvalue(o, m, d, d->a, d->alen, d->clen)) o.finish(L("KeyValue (Min)"));
      else o.drop();
      o.begin();
      if (keyvalue(o, m, d, d->b, d->blen, d->clen)) o.finish(L("KeyValue (Max)"));
      else o.drop();
      number(o, L("# of Discrete values"), d->value, 12, true);
    } else {
      o.add(L("KeyValue (Min)"), "N/A");
      o.add(L("KeyValue (Max)"), "N/A");
      o.add(L("# of Discrete values"), "N/A");
    }
  }
}

void access(out_t &o, const hpxmem_t *m) {
  const int32_t nx = m->oinfo != nullptr ? m->oinfo->nxent : 0;
  o.add(L("            Alphabetic List of Acl Access Info"), " ");
  if (m->xdir == nullptr) return;
  hpxsortby(m->xdir, nx, sizeof(hpxdirent_t), 8);
  const int32_t n = listlen(m->xlist) < nx ? listlen(m->xlist) : nx;
  for (int32_t k = 0; k < n; ++k) {
    const auto *x = static_cast<const hpxxnode_t *>(m->xdir[k].node);
    if (x == nullptr) continue;
    o.begin();
    o.append(x->x1, mcblen(x->x1, 8));
    char t[9];
    rights(static_cast<uint8_t>(x->x2 & 0xff), t);
    o.append(t, 9);
    o.finish(L("Acluser Name (R,W,A,C)"));
  }
}

// Every entry, in order.
void build(out_t &o, hpxmem_t *m) {
  const hpxoinfo_t &r = *m->oinfo;
  const int32_t level = m->lib != nullptr ? m->lib->level : 0;
  const bool dist = m->lib != nullptr && m->lib->gridmark != 0;
  const bool cluster = m->yinfo != nullptr && m->yinfolen >= 32;
  number(o, L("Blocking Factor (obs/block)"), static_cast<int32_t>(m->blkrows), 10);
  if (level > 0 && !blank8(r.compname) && std::memcmp(r.compname, "DEFAULT ", 8) != 0)
    o.add(L("Disk Compression Name"), r.compname, 8);
  o.add(L("ACL Entry"), r.r28[0] != 0 ? "YES" : "NO ");
  if (r.r28[0] != 0) rightsentry(o, L("ACL Default Access(R,W,A,C)"), r.r28[0]);
  if (r.r49 != 0) rightsentry(o, L("ACL Group Access(R,W,A,C)"), r.r49);
  rightsentry(o, L("ACL User Access(R,W,A,C)"), r.r28[1]);
  o.add(L("ACL UserName"), r.r32, 8);
  o.add(L("ACL OwnerName"), r.r31, 8);
  if (level > 0 && !blank8(r.r48)) o.add(L("ACL GroupName"), r.r48, 8);
  if (r.partcols != 0) o.add(L("Column Security"), "YES");
  if (r.r56 != 0) o.add(L("Backup"), "YES");
  if (m->genlist != nullptr && (r.flags & 2) == 0 && !cluster) generations(o, m);
  o.add(L("Data set is Ranged"), (r.flags & 2) != 0 ? "YES" : " NO");
  o.add(dist ? L("Data set is Distributed") : L("Data set is a Cluster  "), cluster ? "YES" : " NO");
  if (cluster) members(o, m, dist);
  if (m->verbose == 0) return;
  if (m->xinfo != nullptr && m->xinfolen > 0) ranges(o, m);
  if (m->xcoldir != nullptr) {
    hpxsortent(m->xcoldir, m->xcolcnt);
    o.add(L("            Alphabetic List of MIN/MAX Info"), " ");
    for (int32_t i = 0; i < m->xcolcnt; ++i) minmax(o, m, m->xcoldir[i]);
  }
  if (m->idxdesc != nullptr && m->idxdir != nullptr) indexes(o, m);
  if (m->xlist != nullptr) access(o, m);
  if (r.r46 != 0) {
    o.add(L("           Compressed Info"), " ");
    number(o, L("# Compressed blocks   "), static_cast<int32_t>(r.r46), 10);
    number(o, L("Raw data blocksize    "), r.r40[5], 10);
    number(o, L("# blocks with overflow"), r.r40[0], 10);
    number(o, L("Max overflow chain len"), r.r40[1], 10);
    number(o, L("Block # for max chain "), r.r40[2], 10);
    number(o, L("Min overflow area     "), r.r40[3], 10);
    number(o, L("Max overflow area     "), r.r40[4], 10);
  }
  if (r.gencnt > 0) {
    char t[24];
    o.add(L("Data Partsize  "), t, huge(r.gencnt, 20, t));
  }
  if (r.genlimit != 0) {
    if ((r.flags & 0x10) != 0) o.add(L("Max Slots      "), "DYNAMIC");
    else number(o, L("Max Slots      "), r.genlimit, 20);
  }
  if (r.gencount > 0) number(o, L("In Use Slots   "), r.gencount, 20);
  if ((r.flags & 8) != 0) o.add(L("Data set has Constraint  "), "YES");
}

}  // namespace

void hpxkeydecode(uint8_t *bytes, int32_t n, int32_t sign) {
  if (bytes == nullptr || n <= 0 || sign < 0 || sign >= n) return;
  if ((bytes[sign] & 0x80) != 0) {
    bytes[sign] &= 0x7f;
    return;
  }
  for (int32_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(~bytes[i]);
}

void hpxnumconv(const uint8_t *source, int32_t n, uint8_t *target, int32_t tn, int32_t mode) {
  if (n < 1 || n > 8 || tn < 1 || tn > 8) return;
  // The missing-value codes of the server's numbers, by negated code.
  static const uint8_t kMissing[80] = {
      0x20, 0xD2, 0xD1, 0xBE, 0xBD, 0xBC, 0xBB, 0xBA, 0xB9, 0xB8, 0xB7, 0xB6, 0xB5, 0xB4, 0xB3, 0xB2,
      0xB1, 0xB0, 0xAF, 0xAE, 0xAD, 0xAC, 0xAB, 0xAA, 0xA9, 0xA8, 0xA7, 0xA6, 0xA5, 0x00, 0xFF, 0xFE,
      0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8, 0xF7, 0xF6, 0xF5, 0xF4, 0xF3, 0xF2, 0xF1, 0xF0, 0xEF, 0xEE,
      0xED, 0xEC, 0xEB, 0xEA, 0xE9, 0xE8, 0xE7, 0xE6, 0xE5, 0xE4, 0,    0,    0,    0,    0,    0,
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0};
  uint8_t v[8] = {};
  for (int32_t i = 0; i < n; ++i) v[8 - n + i] = mode == 80 ? source[n - 1 - i] : source[i];
  if (mode == 48 || mode == 80) {
    uint64_t bits = 0;
    std::memcpy(&bits, v, 8);
    if (((bits >> 52) & 0x7ff) == 0x7ff) {
      const uint8_t neg = static_cast<uint8_t>(-static_cast<int8_t>(v[5]));
      if (neg < 80) v[5] = kMissing[neg];  // codes outside the table stay as they are
    }
  }
  std::memcpy(target, v + 8 - tn, static_cast<size_t>(tn));
}

double hpxnumwiden(const uint8_t *bytes, int32_t n) {
  uint8_t v[8] = {};
  if (n >= 1 && n <= 8) std::memcpy(v + 8 - n, bytes, static_cast<size_t>(n));
  double d = 0;
  std::memcpy(&d, v, 8);
  return d;
}

bool hpxnumdecode(const hpxmem_t *m, const char *stored, int32_t n, double *value) {
  if (stored == nullptr || n < 1 || n > 8) return false;
  static const char *const kReversed[] = {"NT      ", "LIX     ", "SOL-x64 ", "LAX     ", "LNX     ", "ALPHAOSF"};
  static const char *const k48[] = {"ALPHAOSF", "LIX     ", "SOL-x64 ", "LNX     ", "LAX     "};
  const char *p = platform(m);
  uint8_t b[8];
  std::memcpy(b, stored, static_cast<size_t>(n));
  const bool rev = among(p, kReversed, 6);
  if (rev)
    for (int32_t i = 0; i < n / 2; ++i) {
      const uint8_t t = b[i];
      b[i] = b[n - 1 - i];
      b[n - 1 - i] = t;
    }
  hpxkeydecode(b, n, rev ? n - 1 : 0);
  if (m->xfer.transcode != 0) {
    uint8_t c[8];
    const int32_t mode = among(p, k48, 5) ? 48 : std::memcmp(p, "NT      ", 8) == 0 ? 128 : 80;
    hpxnumconv(b, n, c, n, mode);
    std::memcpy(b, c, static_cast<size_t>(n));
  }
  *value = hpxnumwiden(b, n);
  return true;
}

void hpxsortby(void *entries, int32_t count, int32_t size, int32_t keylen) {
  if (entries == nullptr || count < 2 || size <= 0 || size > 64 || keylen > size) return;
  auto *e = static_cast<uint8_t *>(entries);
  uint8_t t[64];
  for (int32_t gap = count / 2; gap > 0; gap /= 2) {
    for (int32_t i = gap; i < count; ++i) {
      std::memcpy(t, e + int64_t{size} * i, static_cast<size_t>(size));
      int32_t j = i;
      while (j >= gap && std::memcmp(e + int64_t{size} * (j - gap), t, static_cast<size_t>(keylen)) > 0) {
        std::memcpy(e + int64_t{size} * j, e + int64_t{size} * (j - gap), static_cast<size_t>(size));
        j -= gap;
      }
      std::memcpy(e + int64_t{size} * j, t, static_cast<size_t>(size));
    }
  }
}

void hpxsortent(void *entries, int32_t count) { hpxsortby(entries, count, 40, 32); }

hs_rc_t hpxcontents(hpxmrec_t *rec, hpxcontents_t **out) {
  if (out != nullptr) *out = nullptr;
  hpxmem_t *m = rec != nullptr ? rec->mem : nullptr;
  if (m == nullptr || m->oinfo == nullptr || out == nullptr) return HPX_RC_FAILED;
  out_t size;
  build(size, m);
  const int64_t bytes = int64_t{sizeof(hpxcontents_t)} + int64_t{sizeof(hpxlibitem_t)} * size.count + size.used;
  auto *c = static_cast<hpxcontents_t *>(mcnalloc(static_cast<size_t>(bytes)));
  if (c == nullptr) return HPX_RC_NOMEM;
  out_t o;
  o.items = hpxcontitems(c);
  o.cap = size.count;
  o.text = reinterpret_cast<char *>(o.items + size.count);
  o.room = size.used;
  build(o, m);
  c->count = o.count < o.cap ? o.count : o.cap;
  *out = c;
  return 0;
}

hs_rc_t hpxcontentsfree(void *listing) {
  if (listing != nullptr) mcnfree(listing);
  return 0;
}
