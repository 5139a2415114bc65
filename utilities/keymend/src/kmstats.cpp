// Index statistics (disk use, the reorganisation advice, the distribution of segments over the values),
// value counts, and the printer of one key value.
#include <cstdio>
#include <cstring>

#include "daidx.h"
#include "hskeybld.h"
#include "hsutil.h"
#include "ixfile.h"
#include "ixhyupd.h"
#include "km.h"
#include "kmwalk.h"

void km_prtval(const uint8_t *key, const ix_file_t *ix) {
  int32_t n = 0;
  const hs_keycol_t *c = km_keycols(ix, &n);
  for (int32_t i = 0; i < n; i++) {
    const int32_t len = c[i].keylen;
    if (c[i].type == HS_KB_NUM) {
      uint8_t b[8] = {};
      std::memcpy(b, key, static_cast<size_t>(len < 8 ? len : 8));
      hsdkeyinv(b, len);
      double v = 0;
      if (len == 8)
        std::memcpy(&v, b, 8);
      else
        hsnumexp(b, len, &v);
      if (hsismiss(v))
        std::fputs(". ", stdout);
      else
        std::printf("%f ", v);
    } else {
      std::fwrite(key, 1, static_cast<size_t>(len), stdout);
      std::fputc(' ', stdout);
    }
    key += len;
  }
}

hs_rc_t km_stats(da_fid_t *, ix_file_t *ix, const da_idxname_t *name, int32_t dist) {
  ix_hyrd_t *rd = km_hyrd(ix);
  if (rd == nullptr) return KM_RC_NOTHY;
  const ix_hyhdr_t &h = rd->hdr;
  const double segsize = static_cast<double>(h.prefix.segsize);
  const double nvalues = static_cast<double>(h.nvalues), ndel = static_cast<double>(h.nempty);
  const double nsegl = static_cast<double>(h.nblkkeys), nchunks = static_cast<double>(h.nblocks);
  const double garbage = h.freebytes;
  const double filebytes = static_cast<double>(daixhsize(rd->hyfile));
  double pctdel = 0;
  if (h.nvalues == 0)
    pctdel = h.nempty > 0 ? 100 : 0;
  else
    pctdel = ndel * 100 / (nvalues + ndel);
  const double avgchunks = h.nblkkeys == 0 ? 0 : static_cast<double>(h.nblocks / h.nblkkeys);
  const double pctgarbage = filebytes > 0 ? garbage * 100 / filebytes : 0;

  double unique = 0, nonunique = 0, sum = 0, mn = 1.7976931348623157e308, mx = 0, avg = 0, avgpct = 0;
  if (dist) {
    km_walk_t w;
    hs_rc_t rc = w.open(ix, false);
    if (rc != 0) return rc;
    rc = w.first();
    if (rc != 0 && rc != 1) {
      mn = 0;
    } else {
      for (; rc == 0; rc = w.next()) {
        const ix_hyval_t &v = w.val();
        double segs;
        if (km_single(v)) {
          unique++;
          continue;
        }
        segs = (v.word & IX_HY_INLINE) ? 1 : static_cast<double>(v.nent);
        nonunique++;
        sum += segs;
        if (segs < mn) mn = segs;
        if (segs > mx) mx = segs;
      }
      if (nonunique > 0) {
        avg = sum / nonunique;
        avgpct = h.nsegs > 0 ? avg * 100 / h.nsegs : 0;
      } else {
        mn = 0;
        mx = 0;
      }
    }
  }
  const bool f_del = ndel >= 1000, f_pctdel = pctdel >= 25 && ndel >= 100;
  const bool f_chunks = avgchunks >= 3 && nvalues >= 1000;
  const bool f_garbage = garbage >= 1048576, f_pctgarbage = pctgarbage >= 25 && garbage >= 32768;
  auto flag = [](bool on) { return on ? " [reorg flag]" : " "; };
  std::printf("Statistics for Index %.*s:\n", name->len, name->name);
  std::fputs("---------------------------------------------------\n", stdout);
  std::printf("+--segment_size        = %.0f\n", segsize);
  std::printf("+--n_segments_in_tbl   = %d\n", static_cast<int>(h.nsegs));
  std::printf("+--n_values_in_index   = %.0f\n", nvalues);
  std::printf("+--n_vdeleted_values   = %.0f %s\n", ndel, flag(f_del));
  std::printf("+--percent_vdeleted    = %.2f %s\n", pctdel, flag(f_pctdel));
  std::printf("+--n_seglist_values    = %.0f\n", nsegl);
  std::printf("+--n_seglist_chunks    = %.0f\n", nchunks);
  std::printf("+--avg_chunks_per_list = %.2f %s\n", avgchunks, flag(f_chunks));
  std::printf("+--idx_file_bytes      = %.0f\n", filebytes);
  std::printf("+--idx_garbage_bytes   = %.0f %s\n", garbage, flag(f_garbage));
  std::printf("+--percent_idx_garbage = %.2f %s\n", pctgarbage, flag(f_pctgarbage));
  if (dist) {
    std::fputs("\nDistribution Stats\n", stdout);
    std::printf("+--unique_values = %.0f\n", unique);
    std::printf("+--non-unique_values = %.0f\n", nonunique);
    if (nonunique > 0) {
      std::fputs("+--Distribution Stats for Non Unique Values\n", stdout);
      std::printf("+----minimum segments for all values = %.0f\n", mn);
      std::printf("+----maximum segments for all values = %.0f\n", mx);
      std::printf("+----average segments of any value = %.0f\n", avg);
      std::printf("+----average percentage of segments of any value = %.2f\n", avgpct);
    }
  }
  if (f_pctgarbage || f_garbage || f_del || f_pctdel || (avgchunks >= 3 && nsegl >= 1000))
    std::printf("\nIndex %.*s should be reorganized(see keymend -reorg).\n\n", name->len, name->name);
  std::fputs("\n", stdout);
  return 0;
}

hs_rc_t km_count(da_fid_t *, ix_file_t *ix, const char *value, int32_t first, const da_idxname_t *name) {
  km_walk_t w;
  hs_rc_t rc = w.open(ix, true);
  if (rc != 0) return rc;
  if (value != nullptr && (rc = w.setkey(value, ix)) != 0) return rc;
  if (first) {
    std::printf("Count for Index %.*s\n", name->len, name->name);
    std::fputs("---------------------------------------------------\n", stdout);
  }
  const uint32_t nsegs = w.rd->hdr.nsegs;
  int printed = 0;
  for (rc = w.first(); rc == 0; rc = w.next()) {
    const ix_hyval_t &v = w.val();
    printed++;
    std::fputs("\nValue (", stdout);
    km_prtval(w.key(), ix);
    std::fputs(")\n", stdout);
    if (ixhyisempty(v)) {
      std::fputs("+--DELETED\n", stdout);
      continue;
    }
    const int64_t obs = km_single(v) ? 1 : static_cast<int64_t>(v.rows);
    const int64_t segs = (v.word & IX_HY_INLINE) ? 1 : static_cast<int64_t>(v.nent);
    const float pct = nsegs > 0 ? static_cast<float>(segs) * 100.0f / static_cast<float>(nsegs) : 0.0f;
    std::printf("+--n_obs    = %d\n", static_cast<int>(obs));
    std::printf("+--n_segs   = %d\n", static_cast<int>(segs));
    std::printf("+--pct_segs = %6.2f\n", static_cast<double>(pct));
  }
  if (value != nullptr && printed == 0) std::fputs("\nThe specified value is NOT in the index\n", stdout);
  std::fputs("\n", stdout);
  return rc == KM_RC_WALK ? KM_RC_WALK : 0;
}
