// Parallel join index files: built from the hybrid indexes on the two join columns (key ranges of similar
// row counts of the driving table, each with the other table's rows in it), printed, listed and deleted.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dafile.h"
#include "dafidops.h"
#include "daidx.h"
#include "daliom.h"
#include "dariom.h"
#include "hsenc64.h"
#include "hskeybld.h"
#include "hsutil.h"
#include "ixfile.h"
#include "ixhyrd.h"
#include "km.h"
#include "pjx.h"
#include "xmkpool.h"

namespace {

constexpr hs_rc_t KM_RC_BADARG = hs_rc(0x80000220);

// Both names are copied as whole 32-byte fields, so the sources must have that many readable
// bytes; tlen and clen tell how many of them count.
pjx_side_t side_of(const da_openreq_t &r, const km_jside_t &j) {
  pjx_side_t s{};
  s.tlen = static_cast<int16_t>(r.namelen);
  std::memcpy(s.table, r.name, 32);
  s.clen = j.collen;
  std::memcpy(s.column, j.col, 32);
  s.open = nullptr;
  return s;
}

// A column of the table by name (case ignored), or null.
const da_namestr_t *column(da_fid_t *fid, const km_jside_t &j, int32_t *kind) {
  // The search goes through the table's one-column indexes, not its column list, so a column
  // without an index of its own gives null too. *kind is set only when a column is found. The
  // lengths are compared first, which keeps a name from matching a longer one that begins with it.
  for (const da_idxname_t &n : fid->fcb->idxnames) {
    da_icbpub_t *q = nullptr;
    if (DAQUERYICB(fid, n.name, n.len, &q) != 0 || q == nullptr || q->ncols != 1 || q->cols == nullptr) continue;
    const da_namestr_t *c = q->cols[0];
    if (c == nullptr || c->namelen != j.collen || strncasecmp(c->name, j.col, static_cast<size_t>(j.collen)) != 0)
      continue;
    *kind = c->type;
    return c;
  }
  return nullptr;
}

// The index on the side's column: a hybrid index of that one column, opened.
hs_rc_t openside(da_fid_t *fid, km_jside_t *j) {
  for (const da_idxname_t &n : fid->fcb->idxnames) {
    da_icbpub_t *q = nullptr;
    if (DAQUERYICB(fid, n.name, n.len, &q) != 0 || q == nullptr || q->ncols != 1 || q->cols == nullptr) continue;
    const da_namestr_t *c = q->cols[0];
    // An index without flag 0x200 is passed over even when its column matches, so a table with no
    // other index on the column ends in KM_RC_NOTHY. The first match wins, and its name, icb and
    // open handle are left in *j for km_crejidx.
    if ((q->flags & 0x200) == 0 || c == nullptr || c->namelen != j->collen ||
        strncasecmp(c->name, j->col, static_cast<size_t>(j->collen)) != 0)
      continue;
    j->ixname = n;
    j->icb = q;
    return ixopen(fid, &n, 0, 1, nullptr, &j->ix);
  }
  std::printf("ERROR:  No hybrid index on column %.*s\n", j->collen, j->col);
  return KM_RC_NOTHY;
}

// A numeric index key back to its double.
double keynum(const uint8_t *key, int32_t len) {
  // Undoes numkey in reverse order: first the key form is turned back in place, then a number
  // stored in fewer than 8 bytes is widened to a double.
  uint8_t b[8] = {};
  std::memcpy(b, key, static_cast<size_t>(std::min(len, 8)));
  hsdkeyinv(b, len);
  double v = 0;
  if (len == 8)
    std::memcpy(&v, b, 8);
  else
    hsnumexp(b, len, &v);
  return v;
}

// A double as an index key of `len` bytes.
void numkey(double d, uint8_t *out, int32_t len) {
  // len may be at most 8, the size of b, and out must have room for len bytes.
  uint8_t b[8] = {};
  if (len == 8)
    std::memcpy(b, &d, 8);
  else
    hsnumtrunc(d, b, len);
  hsdkey(b, len);
  std::memcpy(out, b, static_cast<size_t>(len));
}

// The statistics of the values of one scan, for one range.
struct gather_t {
  // Values must be added in key order, because low is simply the first key added and high the
  // last.
  pjx_stats_t st;
  bool sorted = true, any = false, inmiss = false;
  int64_t lastrow = 0, missocc = 0;
  std::vector<uint8_t> low, high;
  // Adds one value: its key, rows and row bounds; `missing` for a missing numeric key at the start.
  void add(const uint8_t *key, int32_t K, int64_t first, int64_t last, int64_t count, bool missing) {
    // The first value sets the row bounds outright; otherwise the starting value of sobs would win
    // the minimum below.
    if (!any) {
      low.assign(key, key + K);
      st.sobs = first;
      st.eobs = last;
    }
    // Sorted means that no value starts before the highest row seen so far. Rows 1 to 5 followed
    // by a value with rows 4 to 9 clear it, since 4 < 5, and it stays cleared for the rest of the
    // range.
    if (any && first < lastrow) sorted = false;
    lastrow = std::max(lastrow, last);
    st.sobs = std::min<int64_t>(st.sobs, first);
    st.eobs = std::max<int64_t>(st.eobs, last);
    st.joinobs += static_cast<int32_t>(count);
    // All missing keys count together as one value for max_occurance and are left out of
    // unique_keys: three of them with 4, 2 and 1 rows give a max_occurance of 7.
    if (missing) {
      missocc += count;
      st.max_occurance = std::max<int32_t>(st.max_occurance, static_cast<int32_t>(missocc));
    } else {
      st.unique_keys++;
      st.max_occurance = std::max<int32_t>(st.max_occurance, static_cast<int32_t>(count));
    }
    inmiss = missing;
    high.assign(key, key + K);
    any = true;
  }
  void done() {
    // A range without rows is not flagged, although sorted starts out true.
    if (sorted && st.joinobs > 0) st.flags |= 1;
  }
};

// Index 0 is the driving side A and index 1 side B, which need not be the order of the caller's
// fid and side arrays.
struct range_t {
  gather_t g[2];
};

}  // namespace

// Works in stages: check the columns, open both indexes, cut side A into ranges, gather side B
// inside them, turn the keys into file form, widen A's bounds and write the file. A failed scan
// does not return at once but skips the later scans and the write, so control still reaches the
// closing of the indexes.
hs_rc_t km_crejidx(da_fid_t *const fid[2], const da_openreq_t req[2], km_jside_t side[2], int32_t joinparts,
                   const char *path, int32_t pathlen) {
  int32_t kind[2] = {0, 0};
  const da_namestr_t *col[2] = {column(fid[0], side[0], &kind[0]), column(fid[1], side[1], &kind[1])};
  // Numeric columns may differ in length because their keys are converted through a double. Other
  // keys are copied byte for byte from A's bounds to B's, so their columns must be equally long.
  if (col[0] == nullptr || col[1] == nullptr || kind[0] != kind[1] ||
      (kind[0] != 1 && col[0]->nlng != col[1]->nlng)) {
    std::fputs("ERROR:  Indexes are not compatible for join index\n", stdout);
    return KM_RC_JOIN;
  }
  if (req[0].namelen + req[1].namelen + side[0].collen + side[1].collen + 10 > PJX_MAXNAME) {
    std::printf("ERROR: Join index name exceeds max lengh of %d\n", PJX_MAXNAME);
    return KM_RC_BADARG;
  }
  hs_rc_t rc = 0;
  for (int t = 0; t < 2 && rc == 0; t++) rc = openside(fid[t], &side[t]);
  if (rc != 0) return rc;
  const bool numeric = kind[0] == 1;
  // The driving side A: more live rows; the second table on a tie.
  const int64_t live[2] = {fid[0]->hdr->rows - fid[0]->hdr->deleted, fid[1]->hdr->rows - fid[1]->hdr->deleted};
  const int a = live[0] > live[1] ? 0 : 1, b = 1 - a;
  // Rows wanted per range, rounded up and at least 10. 1000 live rows in 3 parts give 333, raised
  // to 334 because 3 x 333 falls short. 25 rows in 4 parts give 10, so fewer ranges than asked for
  // may result. joinparts divides here and must not be 0.
  int64_t h = std::max<int64_t>(10, live[a] / joinparts);
  if (joinparts * h < live[a]) h++;
  const auto KA = static_cast<int32_t>(side[a].icb->keylen), KB = static_cast<int32_t>(side[b].icb->keylen);
  const int32_t keylen = numeric ? 8 : col[a]->nlng;

  std::vector<range_t> ranges;
  std::vector<uint8_t> key(static_cast<size_t>(std::max(KA, KB)) + 8);
  int64_t first = 0, last = 0, count = 0;
  bool sorted = true, leading = true;  // the scan is still in the missing keys at the start of the index
  rc = ixhygrpset(side[a].ix, nullptr, 3, nullptr, 5, KA);
  if (rc == 0) rc = ixhygrpnext(side[a].ix, 1, key.data(), &first, &last, &count);
  // A range is opened only when a value is waiting for it, so none of them is empty on side A. An
  // index without values gives no ranges, and a file with count 0 is written.
  while (rc == 0 && count > 0 && static_cast<int32_t>(ranges.size()) < joinparts) {
    ranges.emplace_back();
    // The reference is taken after the append because a growing vector moves its elements.
    gather_t &g = ranges.back().g[0];
    sorted = true;
    const bool lastrange = static_cast<int32_t>(ranges.size()) == joinparts;
    while (rc == 0 && count > 0) {
      const bool missing = numeric && leading && hsismiss(keynum(key.data(), KA));
      if (!missing) leading = false;
      g.add(key.data(), KA, first, last, count, missing);
      sorted = g.sorted;
      // The value fetched here is not added yet. If the range ends below, it stays in key, first,
      // last and count and becomes the first value of the next range, so it is neither lost nor
      // counted twice.
      rc = ixhygrpnext(side[a].ix, sorted ? 1 : 0, key.data(), &first, &last, &count);
      if (rc != 0 || count == 0) break;
      // A range ends once it holds h rows, never inside the missing keys; the last one takes the rest.
      const bool nextmissing = numeric && leading && hsismiss(keynum(key.data(), KA));
      // The test comes after a whole value, so the rows of one key are never split between ranges:
      // with h = 334 and 200 rows per value, a range closes at 400.
      if (!lastrange && g.st.joinobs >= h && !(missing && nextmissing)) break;
    }
    g.done();
  }
  // Side B over each range's keys.
  std::vector<uint8_t> lo(static_cast<size_t>(KB)), hi(static_cast<size_t>(KB));
  for (size_t i = 0; rc == 0 && i < ranges.size(); i++) {
    gather_t &ga = ranges[i].g[0], &gb = ranges[i].g[1];
    // The bounds are the keys side A really has in this range, not the widened ones set further
    // down, so a value of B lying between one range's last key and the next one's first is counted
    // in neither.
    if (numeric) {
      numkey(keynum(ga.low.data(), KA), lo.data(), KB);
      numkey(keynum(ga.high.data(), KA), hi.data(), KB);
    } else {
      std::memcpy(lo.data(), ga.low.data(), static_cast<size_t>(KB));
      std::memcpy(hi.data(), ga.high.data(), static_cast<size_t>(KB));
    }
    bool lead = true;
    rc = ixhygrpset(side[b].ix, lo.data(), 3, hi.data(), 5, KB);
    if (rc == 0) rc = ixhygrpnext(side[b].ix, 1, key.data(), &first, &last, &count);
    while (rc == 0 && count > 0) {
      const bool missing = numeric && lead && hsismiss(keynum(key.data(), KB));
      if (!missing) lead = false;
      gb.add(key.data(), KB, first, last, count, missing);
      rc = ixhygrpnext(side[b].ix, gb.sorted ? 1 : 0, key.data(), &first, &last, &count);
    }
    gb.done();
  }
  // The keys as the file keeps them: doubles or the column's bytes; side A's bounds cover the key space.
  std::vector<std::vector<uint8_t>> keys(ranges.size() * 4, std::vector<uint8_t>(static_cast<size_t>(keylen)));
  auto filekey = [&](const std::vector<uint8_t> &k, int32_t K, std::vector<uint8_t> &out) {
    // Happens when side B has no value in the range.
    if (k.empty()) return;  // no value: zero bytes
    if (numeric) {
      const double d = keynum(k.data(), K);
      std::memcpy(out.data(), &d, 8);
    } else {
      std::memcpy(out.data(), k.data(), static_cast<size_t>(keylen));
    }
  };
  // Four keys per range: A's low and high, then B's low and high, so range 2 uses places 8 to 11.
  for (size_t i = 0; i < ranges.size(); i++) {
    filekey(ranges[i].g[0].low, KA, keys[4 * i]);
    filekey(ranges[i].g[0].high, KA, keys[4 * i + 1]);
    filekey(ranges[i].g[1].low, KB, keys[4 * i + 2]);
    filekey(ranges[i].g[1].high, KB, keys[4 * i + 3]);
  }
  // Closes the gaps between A's ranges by starting each one at the high key of the range before.
  // Keys 1 to 10, 15 to 20 and 25 to 30 become lowest to 10, 10 to 20 and 20 to highest. A shared
  // bound had its rows counted in the earlier range. B's keys stay as found.
  for (size_t i = 0; i < ranges.size(); i++) {
    std::vector<uint8_t> &low = keys[4 * i];
    if (i > 0) {
      low = keys[4 * (i - 1) + 1];
    } else if (numeric) {
      const uint64_t m = 0xFFFFD10000000000ull;
      std::memcpy(low.data(), &m, 8);
    } else {
      std::fill(low.begin(), low.end(), 0);
    }
    // Tested apart from the low bound, so that a single range is opened at both ends.
    if (i + 1 == ranges.size()) {
      std::vector<uint8_t> &high = keys[4 * i + 1];
      if (numeric) {
        const uint64_t m = 0x7FEFFFFFFFFFFFFFull;
        std::memcpy(high.data(), &m, 8);
      } else {
        std::fill(high.begin(), high.end(), 0xFF);
      }
    }
  }
  std::vector<pjx_wrange_t> out(ranges.size());
  for (size_t i = 0; i < ranges.size(); i++) {
    out[i].st[0] = ranges[i].g[0].st;
    out[i].st[1] = ranges[i].g[1].st;
    // These pointers lead into keys, which must not be resized or destroyed before pjxwrite has
    // run.
    for (int k = 0; k < 4; k++) out[i].key[k] = keys[4 * i + static_cast<size_t>(k)].data();
  }
  if (rc == 0) {
    pjx_wjoin_t j{};
    j.side[0] = side_of(req[a], side[a]);
    j.side[1] = side_of(req[b], side[b]);
    j.stamp[0] = fid[a]->hdr->valE;
    j.stamp[1] = fid[b]->hdr->valE;
    j.keylen = keylen;
    j.keytype = numeric ? 1 : 2;
    j.count = static_cast<int32_t>(out.size());
    j.ranges = out.data();
    // The file is created under the sides in the caller's order, while j lists the driving side
    // first. km_statjidx and km_deljidx build their sides in the caller's order too.
    const pjx_side_t given[2] = {side_of(req[0], side[0]), side_of(req[1], side[1])};
    pjx_t *f = nullptr;
    if ((rc = pjxcreate(given, path, pathlen, &f)) == 0) {
      rc = pjxwrite(f, &j);
      (void)pjxclose(f);
    }
  }
  for (int t = 0; t < 2; t++) {
    if (side[t].ix != nullptr) (void)ixclose(side[t].ix);
    side[t].ix = nullptr;
  }
  return rc;
}

hs_rc_t km_statjidx(const da_openreq_t req[2], const km_jside_t side[2], const char *path, int32_t pathlen,
                    int32_t dump) {
  const pjx_side_t given[2] = {side_of(req[0], side[0]), side_of(req[1], side[1])};
  pjx_t *f = nullptr;
  hs_rc_t rc = pjxopen(given, path, pathlen, &f);
  if (rc != 0) return rc;
  void *pool = xmkpoolcr(8192, 8192, 0);
  if (pool == nullptr) {
    pjxclose(f);
    return KM_RC_NOMEM;
  }
  pjx_join_t j{};
  j.side[0] = given[0];
  j.side[1] = given[1];
  rc = pjxstat(f, pool, &j);
  if (rc == 0) {
    std::printf("\n%s of Join Index %.*s.jdx%.*s.%.*s.jdx%.*s.0.0.0.vorn9: ", dump ? "Dump" : "Stat", given[0].tlen,
                given[0].table, given[0].clen, given[0].column, given[1].tlen, given[1].table, given[1].clen,
                given[1].column);
    std::printf("Nranges=%d\n", j.count);
    std::fputs("-----------------------------------------------------------------------\n", stdout);
    double sum[2] = {0, 0};
    for (int32_t i = 0; i < j.count; i++) {
      const pjx_entry_t &e = j.entries[i];
      std::printf("+-Range %d\n", i);
      for (int s = 0; s < 2; s++) {
        const pjx_block_t &bl = s == 0 ? e.side0 : e.side1;
        const int32_t sobs = static_cast<int32_t>(bl.d[0]), eobs = static_cast<int32_t>(bl.d[1]);
        // Both bounds are included: sobs 101 and eobs 300 give 200 rows, and 50 join rows among
        // them a rangepct of 25.00. Only an eobs one below sobs gives 0, which the divisions skip.
        const int32_t obs = eobs - sobs + 1;
        const float pct = obs != 0 ? static_cast<float>(bl.w[0]) * 100.0f / static_cast<float>(obs) : 0.0f;
        std::printf("+----<%.*s,%.*s>: sobs=%d eobs=%d %s\n", given[s].tlen, given[s].table, given[s].clen,
                    given[s].column, sobs, eobs, (bl.w[3] & 1) ? "(Sorted)" : " ");
        std::printf("+-------unique_keys=%d, max_occurance=%d\n", bl.w[1], bl.w[2]);
        std::printf("+-------obs=%d, joinobs=%d, rangepct=%6.2f\n", obs, bl.w[0], static_cast<double>(pct));
        if (obs != 0) sum[s] += static_cast<double>(bl.w[0]) / obs;
      }
      if (dump) {
        // Side A's keys are those of the side the file names first.
        const int fa = j.side1first;
        uint8_t *const *ka = fa == 0 ? e.key0 : e.key1;
        uint8_t *const *kb = fa == 0 ? e.key1 : e.key0;
        auto prt = [&](uint8_t *const *k) {
          for (int m = 0; m < 2; m++) {
            const char *what = m == 0 ? "min" : "max";
            // Numeric keys are stored by km_crejidx as 8-byte doubles. Other keys print up to
            // keylen bytes or the first zero byte, so the all-zero low bound of the first range
            // shows as min().
            if (e.word == 1) {
              double d = 0;
              std::memcpy(&d, k[m], 8);
              std::printf("+-------%s(%g)\n", what, d);
            } else {
              std::printf("+-------%s(%.*s)\n", what, e.keylen, reinterpret_cast<const char *>(k[m]));
            }
          }
        };
        // A's bounds were widened to cover every key, which outer joins need; B's are the first
        // and last keys it really has within A's range, enough for an inner join.
        std::fputs("+----Full/Left/Right Join Range\n", stdout);
        prt(ka);
        std::fputs("+----Inner Join Range\n", stdout);
        prt(kb);
      }
    }
    std::fputs("\n", stdout);
    // A plain mean over the ranges, not weighted by their size: fractions 0.25 and 0.75 give 50.00
    // whatever rows they span.
    for (int s = 0; s < 2; s++)
      std::printf("Table %.*s, Column %.*s average range join row pct=%6.2f\n", given[s].tlen, given[s].table,
                  given[s].clen, given[s].column, j.count > 0 ? sum[s] / j.count * 100 : 0.0);
    std::fputs("\n", stdout);
  }
  // The file and the pool passed to pjxstat are kept until the entries have been printed.
  pjxclose(f);
  xmkpooldel(pool);
  return rc;
}

hs_rc_t km_deljidx(const da_openreq_t req[2], const km_jside_t side[2], const char *path, int32_t pathlen) {
  const pjx_side_t given[2] = {side_of(req[0], side[0]), side_of(req[1], side[1])};
  return pjxdelete(given, path, pathlen);
}

hs_rc_t km_lstjidx(const char *path, int32_t pathlen, int32_t verbose) {
  void *pool = xmkpoolcr(8192, 8192, 0);
  if (pool == nullptr) return KM_RC_NOMEM;
  const std::string dir(path, static_cast<size_t>(pathlen));
  da_dirscan_t *scan = nullptr;
  hs_rc_t rc = daopendir(nullptr, dir.c_str(), &scan, nullptr);
  if (rc < 0) {
    xmkpooldel(pool);
    return rc;
  }
  std::printf("\nJoin Index Listing for libpath: %s\n", dir.c_str());
  std::fputs("--------------------------------------------------------\n", stdout);
  char *name = nullptr;
  int32_t nl = 0;
  while ((rc = dareaddir(nullptr, scan, &name, &nl)) == 0 && name != nullptr) {
    if (nl <= 0 || name[0] == '.' || nl > 256) continue;
    pjx_side_t s[2];
    // Names that do not parse as a join index, and files that do not open as one, are passed over
    // without a message, so the directory may hold other files.
    if (pjxparsenm(name, nl, s) != 0) continue;
    pjx_t *f = nullptr;
    if (pjxopen(s, path, pathlen, &f) != 0) continue;
    std::printf("%.*s\n", nl, name);
    // The pool is cleared after each file, so nothing from j may be used beyond this block. If
    // pjxstat fails, the listing shows just the name.
    if (verbose) {
      pjx_join_t j{};
      j.side[0] = s[0];
      j.side[1] = s[1];
      if (pjxstat(f, pool, &j) == 0) {
        std::printf("+---- Parallel Join Ranges: %d\n", j.count);
        std::printf("+---- Table0: %-32.*s Column: %.*s\n", s[0].tlen, s[0].table, s[0].clen, s[0].column);
        std::printf("+---- Table1: %-32.*s Column: %.*s\n\n", s[1].tlen, s[1].table, s[1].clen, s[1].column);
      }
      (void)xmkpoolclr(pool);
    }
    pjxclose(f);
  }
  std::fputs("\n", stdout);
  (void)daclosedir(nullptr, scan);
  xmkpooldel(pool);
  // Status 518 and a null name with status 0 both count as the normal end of the directory;
  // another status is returned.
  return rc == 518 || (rc == 0 && name == nullptr) ? 0 : rc;
}
