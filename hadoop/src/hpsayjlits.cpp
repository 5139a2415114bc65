// The literals of a pushed clause in the generated record reader: the byte arrays lit<n> of the job record's
// literal list, and the constructor statements that fill the TreeMaps of the IN sets (insetn<k>, insetc<k>)
// with one entry per value or range. Before anything is written, hpsayjsetok checks that the entries of a set
// can live in one TreeMap: no two entries may share a value unless they are the same single value, as the
// map's order of entries would not be one order then.
#include <cstring>
#include <string>
#include <vector>

#include "hpsayj.h"
#include "whinitj.h"
#include "whnode.h"

namespace {

const char *littext(const wh_node_t *n, int32_t *len) {
  *len = n->u.litc.len;
  return n->u.litc.text != nullptr ? n->u.litc.text : n->u.litc.buf;
}

bool ismissing(const wh_node_t *n) {
  uint64_t bits = 0;
  std::memcpy(&bits, &n->u.litn.value, 8);
  return (bits >> 48) == 0xFFFF;
}

// The first entry of the literal list with these bytes, or -1.
int32_t litnumber(const hp_hdacc_t *job, const char *bytes, int32_t len) {
  for (int32_t i = 0; i < job->nlit; ++i)
    if (job->lits[i].len == len && (len == 0 || std::memcmp(job->lits[i].bytes, bytes, static_cast<size_t>(len)) == 0))
      return i;
  return -1;
}

// One member of a value set: a value (both bounds the same node, comparands 0) or a range.
struct Member {
  const wh_node_t *lo = nullptr, *hi = nullptr;
  int32_t locomp = 0, hicomp = 0;
  bool range = false;
};

bool member(const wh_node_t *m, Member *out) {
  if (m == nullptr) return false;
  if (m->kind == WH_LITN || m->kind == WH_LITC) {
    out->lo = out->hi = m;
    return true;
  }
  if (m->kind < WH_RANB || m->kind > WH_RANN || whkidcount(m) != 2) return false;
  out->range = true;
  out->lo = whgetkid(m, 0);
  out->hi = whgetkid(m, 1);
  // The kind's lowest bit excludes the low bound, its second bit the high one.
  out->locomp = (m->kind & ~1) == WH_RANB ? 0 : 1;
  out->hicomp = (m->kind & ~2) == WH_RANB ? 0 : 1;
  return out->lo != nullptr && out->hi != nullptr;
}

// The order of two bounds as the generated classes order them: numbers with missing values below them (by
// code), or blank-padded text as unsigned bytes. `complemented`: the form of the table's code bytes.
int32_t mcode(const wh_node_t *n, bool complemented) {
  uint64_t bits = 0;
  std::memcpy(&bits, &n->u.litn.value, 8);
  if ((bits & 0xFFFFFFFFFFull) != 0) return 0;
  const int32_t b = static_cast<int8_t>((bits >> 40) & 0xFF);
  if (complemented) {
    const int32_t c = ~b;
    return c == 45 ? 1 : c == 46 ? 2 : c >= 65 && c <= 90 ? c - 62 : 0;
  }
  return -b >= 0 && -b <= 28 ? -b : 0;
}

int order(const wh_node_t *a, const wh_node_t *b, bool complemented) {
  if (a->kind == WH_LITN) {
    const bool ma = ismissing(a), mb = ismissing(b);
    if (ma && mb) {
      const int32_t x = mcode(a, complemented), y = mcode(b, complemented);
      return x == y ? 0 : x < y ? -1 : 1;
    }
    if (ma != mb) return ma ? -1 : 1;
    return a->u.litn.value == b->u.litn.value ? 0 : a->u.litn.value < b->u.litn.value ? -1 : 1;
  }
  int32_t la = 0, lb = 0;
  const auto *x = reinterpret_cast<const unsigned char *>(littext(a, &la));
  const auto *y = reinterpret_cast<const unsigned char *>(littext(b, &lb));
  const int32_t n = la > lb ? la : lb;
  for (int32_t k = 0; k < n; ++k) {
    const unsigned cx = k < la ? x[k] : 32u, cy = k < lb ? y[k] : 32u;
    if (cx != cy) return cx < cy ? -1 : 1;
  }
  return 0;
}

// A range that holds no value.
bool empty(const Member &m, bool complemented) {
  const int c = order(m.lo, m.hi, complemented);
  return c > 0 || (c == 0 && (m.locomp != 0 || m.hicomp != 0));
}

hs_rc_t put(hp_jout_t *out, const std::string &line) { return hpsayjput(out, line.c_str()); }

// The text of a bound: the literal's number (missing values and character literals) or the number itself.
hs_rc_t number(hs_fsctx_t *ctx, const wh_node_t *n, std::string *text) {
  char buf[65];
  if (const hs_rc_t rc = hpsayjdbl(ctx, n->u.litn.value, buf); rc != 0) return rc;
  *text = buf;
  return 0;
}

hs_rc_t litof(hs_fsctx_t *ctx, const hp_hdacc_t *job, const wh_node_t *n, std::string *text) {
  int32_t len = 8;
  const char *bytes = n->kind == WH_LITN ? reinterpret_cast<const char *>(&n->u.litn.value) : littext(n, &len);
  const int32_t at = litnumber(job, bytes, len);
  if (at < 0) return HP_RC_NOREADER;
  char buf[33];
  if (const hs_rc_t rc = hpsayjint(ctx, at, buf); rc != 0) return rc;
  *text = std::string("lit") + buf;
  return 0;
}

}  // namespace

bool hpsayjsetok(const wh_node_t *set, bool numeric, bool complemented) {
  if (set == nullptr || set->kind != WH_SET) return false;
  std::vector<Member> members;
  for (int32_t i = 0; i < whkidcount(set); ++i) {
    Member m;
    if (!member(whgetkid(set, i), &m)) return false;
    const int want = numeric ? WH_LITN : WH_LITC;  // numbers for a numeric column, texts for a character one
    if (m.lo->kind != want || m.hi->kind != want) return false;
    // A numeric range from a number to a missing value is not written (its high bound is below its low).
    if (want == WH_LITN && m.range && !ismissing(m.lo) && ismissing(m.hi)) return false;
    if (want == WH_LITN && ((ismissing(m.lo) && mcode(m.lo, complemented) == 0) ||
                            (ismissing(m.hi) && mcode(m.hi, complemented) == 0)))
      return false;
    if (!empty(m, complemented)) members.push_back(m);
  }
  for (size_t a = 0; a < members.size(); ++a)
    for (size_t b = a + 1; b < members.size(); ++b) {
      const Member &x = members[a], &y = members[b];
      if (x.lo->kind != y.lo->kind) return false;
      const bool apart = order(x.hi, y.lo, complemented) < 0 || order(y.hi, x.lo, complemented) < 0;
      const bool same = !x.range && !y.range && order(x.lo, y.lo, complemented) == 0;
      if (!apart && !same) return false;
    }
  return true;
}

hs_rc_t hpsayjlits(hs_fsctx_t *ctx, hp_jout_t *out, const hp_hdacc_t *job, const std::vector<bool> &reversed) {
  for (int32_t i = 0; i < job->nlit; ++i) {
    const int32_t n = job->lits[i].len;
    if (n <= 0) continue;
    char num[33];
    if (const hs_rc_t rc = hpsayjint(ctx, i, num); rc != 0) return rc;
    if (const hs_rc_t rc = hpsayjput(out, "   byte[] lit", num, " = {"); rc != 0) return rc;
    const bool rev = static_cast<size_t>(i) < reversed.size() && reversed[static_cast<size_t>(i)];
    std::string line = "    ";
    for (int32_t k = 0; k < n; ++k) {
      const auto b = static_cast<int8_t>(job->lits[i].bytes[rev ? n - 1 - k : k]);
      char v[33];  // each value formatted in full, -128 included
      if (const hs_rc_t rc = hpsayjint(ctx, b, v); rc != 0) return rc;
      line += v;
      const bool last = k + 1 == n;
      line += last ? "};" : ",";
      if (last || k % 8 == 7) {
        if (const hs_rc_t rc = put(out, line); rc != 0) return rc;
        line = "    ";
      }
    }
  }
  return 0;
}

hs_rc_t hpsayjinsetn(hs_fsctx_t *ctx, const wh_node_t *set, int32_t k, bool debug, hp_jout_t *out,
                     const hp_hdacc_t *job, bool complemented) {
  char kb[33];
  if (const hs_rc_t rc = hpsayjint(ctx, k, kb); rc != 0) return rc;
  const std::string ks = kb;
  for (int32_t i = 0; i < whkidcount(set); ++i) {
    Member m;
    if (!member(whgetkid(set, i), &m)) return HP_RC_NOREADER;
    // From a number up to a missing value: no entry (its high bound lies below its low bound).
    if (m.range && !ismissing(m.lo) && ismissing(m.hi)) return HP_RC_NOREADER;
    if (empty(m, complemented)) continue;  // holds nothing
    char ib[33];
    if (const hs_rc_t rc = hpsayjint(ctx, i, ib); rc != 0) return rc;
    const std::string id = ks + "_" + ib;
    hs_rc_t rc = 0;
    std::string lo, hi;
    if (!m.range) {
      if (!ismissing(m.lo)) {
        if ((rc = number(ctx, m.lo, &lo)) != 0) return rc;
        rc = put(out, "   insetnum insetnum" + id + " = new insetnum (0, " + lo + " );");
      } else {
        if ((rc = litof(ctx, job, m.lo, &lo)) != 0) return rc;
        rc = put(out, "   zornum zornum" + id + " = new zornum (" + lo + ", 0, 8);");
        if (rc == 0) rc = put(out, "   insetnum insetnum" + id + " = new insetnum (0, zornum" + id + ");");
      }
    } else {
      const std::string comps = std::to_string(m.locomp) + " ," + std::to_string(m.hicomp);
      const bool mlo = ismissing(m.lo), mhi = ismissing(m.hi);
      if (mlo) {
        if ((rc = litof(ctx, job, m.lo, &lo)) != 0) return rc;
        if ((rc = put(out, "   zornum zornumlo_" + id + " = new zornum (" + lo + ", 0, 8);")) != 0) return rc;
      } else if ((rc = number(ctx, m.lo, &lo)) != 0) {
        return rc;
      }
      if (mhi) {
        if ((rc = litof(ctx, job, m.hi, &hi)) != 0) return rc;
        if ((rc = put(out, "   zornum zornumhi_" + id + " = new zornum (" + hi + ", 0, 8);")) != 0) return rc;
        rc = put(out, "   insetnum insetnum" + id + " = new insetnum (" + comps + ", zornumlo_" + id + ", zornumhi_" + id + ");");
      } else {
        if ((rc = number(ctx, m.hi, &hi)) != 0) return rc;
        rc = mlo ? put(out, "   insetnum insetnum" + id + " = new insetnum (" + comps + ", zornumlo_" + id + " ," + hi + ");")
                 : put(out, "   insetnum insetnum" + id + " = new insetnum (" + comps + " ," + lo + " ," + hi + " );");
      }
    }
    if (rc == 0) rc = put(out, "   insetn" + ks + ".put (insetnum" + id + ", null);");
    if (rc != 0) return rc;
  }
  if (!debug) return 0;
  const std::string map = "insetn" + ks, e = "dumpn" + ks;
  for (const std::string &l : std::vector<std::string>{
           "",
           "   // Dump out numeric TreeMap for debugging interest:",
           "   insetnum " + e + " = " + map + ".isEmpty() ? null : " + map + ".firstKey();",
           "   for (int d" + ks + " = 0; d" + ks + " < " + map + ".size(); d" + ks + "++) {",
           "     LOG.info(\"" + map + " entry \" + d" + ks + " + \". locomp=\" + " + e + ".locomp + \", hicomp=\" + " + e + ".hicomp);",
           "     if (" + e + ".loval.colmiss == 0 && " + e + ".hival.colmiss == 0)",
           "       LOG.info(\". loval=\" + " + e + ".loval.val + \", hival=\" + " + e + ".hival.val);",
           "     else if (" + e + ".loval.colmiss != 0 && " + e + ".hival.colmiss != 0)",
           "       LOG.info(\". lomiss=\" + " + e + ".loval.colmiss + \", himiss=\" + " + e + ".hival.colmiss);",
           "     else if (" + e + ".loval.colmiss != 0)",
           "       LOG.info(d" + ks + " + \". lomiss=\" + " + e + ".loval.colmiss + \", hival=\" + " + e + ".hival.val);",
           "     else",
           "       LOG.info(d" + ks + " + \". himiss=\" + " + e + ".hival.colmiss + \", loval=\" + " + e + ".loval.val);",
           "     " + e + " = " + map + ".higherKey(" + e + ");",
           "   }",
           " ",
       })
    if (const hs_rc_t rc = put(out, l); rc != 0) return rc;
  return 0;
}

hs_rc_t hpsayjinsetc(hs_fsctx_t *ctx, const wh_node_t *set, int32_t k, hp_jout_t *out, const hp_hdacc_t *job) {
  char kb[33];
  if (const hs_rc_t rc = hpsayjint(ctx, k, kb); rc != 0) return rc;
  const std::string ks = kb;
  for (int32_t i = 0; i < whkidcount(set); ++i) {
    Member m;
    if (!member(whgetkid(set, i), &m)) return HP_RC_NOREADER;
    if (empty(m, true)) continue;  // holds nothing
    char ib[33];
    if (const hs_rc_t rc = hpsayjint(ctx, i, ib); rc != 0) return rc;
    const std::string id = ks + "_" + ib;
    std::string lo, hi;
    hs_rc_t rc = litof(ctx, job, m.lo, &lo);
    if (rc == 0 && m.range) rc = litof(ctx, job, m.hi, &hi);
    if (rc != 0) return rc;
    // An empty literal has no array of its own: the entry holds no bytes, which equal all blanks.
    const std::string los = job->lits[std::stoi(lo.substr(3))].len == 0 ? "new byte[0]" : lo;
    const std::string his = m.range && job->lits[std::stoi(hi.substr(3))].len == 0 ? "new byte[0]" : hi;
    if (!m.range) rc = put(out, "   insetchar insetchar" + id + " = new insetchar (0, " + los + ");");
    else
      rc = put(out, "   insetchar insetchar" + id + " = new insetchar (" + std::to_string(m.locomp) + " ," +
                        std::to_string(m.hicomp) + " , " + los + " , " + his + ");");
    if (rc == 0) rc = put(out, "   insetc" + ks + ".put (insetchar" + id + ", null);");
    if (rc != 0) return rc;
  }
  return 0;
}
