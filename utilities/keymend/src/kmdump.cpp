// The index dump: every value of a hybrid index with how its rows are held, each segment's bitmap place,
// size, kind and rows set, optionally every row number, and the checks of the stored counts against the
// bitmaps.
#include <cstdio>
#include <vector>

#include "daliom.h"
#include "hskeybld.h"
#include "hslog.h"
#include "hsmem.h"
#include "ixfile.h"
#include "btutil2.h"
#include "ixhyupd.h"
#include "km.h"
#include "kmwalk.h"

namespace {

const char *kindname(int32_t kind) {
  switch (kind) {
    case IX_SEG_RAW: return "Not Compressed";
    case IX_SEG_RLE: return "Compressed";
    case IX_SEG_LIST: return "Obs List";
    case IX_SEG_ONE: return "Single Bit";
    default: return "Unknown";
  }
}

// Materialises the segment of node n and prints its rows-set line (and, with obsno, its rows after
// `obsprefix`): 0 with *nset, or the status.
hs_rc_t segment(ix_hyrd_t *rd, ix_segnode_t *n, bool obsno, const char *obsprefix, int64_t *nset) {
  // The node's bitmap is freed and set to null on both ways out, so the caller's node keeps no
  // pointer to freed memory. *nset is written only on success; after a failure the caller must not
  // use it.
  const hs_rc_t rc = km_segbitmap(rd, n);
  if (rc != 0) {
    hsfree(n->bitmap);
    n->bitmap = nullptr;
    return rc;
  }
  int64_t count = 0, lo = 0, hi = 0;
  // The first row delivered becomes lo and the last one hi, so the printed bounds are the lowest
  // and highest row only as long as km_rows goes upwards. A bitmap with no row set prints 0 for
  // all three numbers.
  km_rows(n->bitmap, n->bytes, n->start, [&](int64_t row) {
    if (count++ == 0) lo = row;
    hi = row;
  });
  std::printf("                    n_set=%d, first_obs=%.0f, last_obs=%.0f\n", static_cast<int>(count),
              static_cast<double>(lo), static_cast<double>(hi));
  // The bitmap is walked a second time so that the summary line comes before the row numbers
  // without keeping a list of them.
  if (obsno)
    km_rows(n->bitmap, n->bytes, n->start,
            [&](int64_t row) { std::printf("%sobs# %.0f\n", obsprefix, static_cast<double>(row)); });
  hsfree(n->bitmap);
  n->bitmap = nullptr;
  *nset = count;
  return 0;
}

// Follows the segment-list blocks of one value from v.off through b.link, prints their entries and
// adds up segments and rows, then compares the totals with what the value itself records. A
// mismatch is only printed and the result stays 0, so km_dump goes on with the next value; a
// failed allocation, entry read or bitmap ends the dump with its status.
hs_rc_t chain(ix_hyrd_t *rd, const ix_hyval_t &v, bool obsno, std::vector<ix_slent_t> &ents) {
  const ix_hyshape_t shape = ixhyrdshape(rd);
  const int64_t S = rd->hdr.prefix.segsize;
  int64_t entries = 0, rows = 0, highseg = -1;
  // Offset 0 marks the end of the chain. A block header that cannot be read also ends the loop,
  // and the checks below then run on the totals gathered so far.
  for (int64_t at = static_cast<int64_t>(v.off); at != 0;) {
    ix_slblk_t b;
    int64_t eo = 0;
    if (ixhyslblk(rd->hyfile, &shape, at, &b, &eo, nullptr) != 0) break;
    // Kept from the first block alone, so the high_segno check below expects the chain to start
    // with the block of the highest segments; -1 remains if no block was read.
    if (highseg < 0) highseg = b.last;
    if (b.count == 0) ixassert(__FILE__, __LINE__);
    try {
      ents.resize(b.count);
    } catch (...) {
      return KM_RC_NOMEM;
    }
    const int32_t want = static_cast<int32_t>(b.count * sizeof(ix_slent_t));
    if (b.count > 0 && ixfread(rd->hyfile, ents.data(), want, eo) != want) {
      hslog("keymend: short read of the segment-list entries at offset %lld\n", static_cast<long long>(eo));
      return HSTRACE(KM_RC_SHORT);
    }
    std::printf("+----Segchunk off=%.0f:", static_cast<double>(at));
    std::printf("     n_segs=%d, max_segs=%d, low_seg=%d, high_seg=%d\n", static_cast<int>(b.count),
                static_cast<int>(b.capacity), static_cast<int>(b.first), static_cast<int>(b.last));
    for (const ix_slent_t &e : ents) {
      const int32_t kind = ixhykindof(e.word);
      const int64_t seg = ixhysegof(e.word);
      std::printf("+------seg_no %6d: bm_off=%.0f, bm_size=%d, bm_type=%s\n", static_cast<int>(seg),
                  static_cast<double>(e.off), kind == IX_SEG_ONE ? 0 : static_cast<int>(e.len), kindname(kind));
      // A single-row entry has no bitmap: its len field is the row number itself. That is why the
      // size is printed as 0 and the row is counted without calling segment().
      if (kind == IX_SEG_ONE) {
        std::printf("                    n_set=1, first_obs=%.0f, last_obs=%.0f\n", static_cast<double>(e.len),
                    static_cast<double>(e.len));
        rows++;
      } else {
        ix_segnode_t n;
        ixhyslent(S, &e, &n);
        int64_t nset = 0;
        const hs_rc_t rc = segment(rd, &n, obsno, "+--------", &nset);
        if (rc != 0) return rc;
        rows += nset;
      }
    }
    entries += b.count;
    at = static_cast<int64_t>(b.link);
  }
  if (entries != v.nent)
    std::printf("CONSISTENCY ERROR: n_segs from seglist (%d) NE expected n_segs (%d)\n", static_cast<int>(entries),
                static_cast<int>(v.nent));
  if (highseg != ixhysegof(v.word))
    std::printf("CONSISTENCY ERROR: high_segno from seglist (%d) NE expected high_segno (%d)\n",
                static_cast<int>(highseg), static_cast<int>(ixhysegof(v.word)));
  if (rows != static_cast<int64_t>(v.rows))
    std::printf("CONSISTENCY ERROR: n_obs from seglist bitmaps (%d) NE expected n_obs (%.0f)\n", static_cast<int>(rows),
                static_cast<double>(v.rows));
  return 0;
}

}  // namespace

hs_rc_t km_dump(da_fid_t *, ix_file_t *ix, const char *value, int32_t first, const da_idxname_t *name, int32_t obsno,
                const da_icbpub_t *icb) {
  km_walk_t w;
  hs_rc_t rc = w.open(ix, true);
  if (rc != 0) return rc;
  // With a value given, the walk is narrowed to that key before it starts.
  if (value != nullptr && (rc = w.setkey(value, ix)) != 0) return rc;
  ix_hyrd_t *rd = w.rd;
  if (first) {
    int32_t nk = 0;
    const hs_keycol_t *kc = km_keycols(ix, &nk);
    std::printf("\nDump for Index %.*s\n\n", name->len, name->name);
    std::printf("+-- Index has %d components: \n", static_cast<int>(nk));
    for (int32_t i = 0; i < nk; i++) {
      // Without a catalogue entry for key column i, c stays null and the line falls back to an
      // empty name and the length and offset of the key column. The type is taken from the key
      // column in both cases.
      const da_namestr_t *c = icb != nullptr && i < icb->ncols && icb->cols != nullptr ? icb->cols[i] : nullptr;
      std::printf("+---- %.*s var_len=%d rec_pos=%d type=%s\n", c != nullptr ? c->namelen : 0,
                  c != nullptr && c->name != nullptr ? c->name : "", c != nullptr ? c->nlng : kc[i].length,
                  c != nullptr ? c->npos : kc[i].offset, kc[i].type == HS_KB_NUM ? "Numeric" : "Character");
    }
    std::fputs("---------------------------------------------------\n", stdout);
  }
  const int64_t S = rd->hdr.prefix.segsize;
  std::vector<ix_slent_t> ents;  // the entries of one block, kept from value to value
  int printed = 0;
  for (rc = w.first(); rc == 0; rc = w.next()) {
    const ix_hyval_t v = w.val();
    printed++;
    std::fputs("\nValue (", stdout);
    km_prtval(w.key(), ix);
    std::fputs(")\n", stdout);
    // A deleted value still counts in printed, so asking for one shows DELETED and not the message
    // that the value is absent.
    if (ixhyisempty(v)) {
      std::fputs("+--DELETED\n", stdout);
      continue;
    }
    const int32_t kind = ixhykindof(v.word);
    const int64_t seg = ixhysegof(v.word);
    // The flag changes what the other fields mean. Inline, off and nent are the offset and byte
    // length of the one bitmap and rows is its row count, except for a single bit, where rows is
    // the row number. Without the flag, off is the first segment-list block and nent the number of
    // segments.
    if (v.word & IX_HY_INLINE) {
      const bool one = kind == IX_SEG_ONE;
      std::printf("+--n_segs=%d n_obs=%.0f (value has NO seglist)\n", 1, one ? 1.0 : static_cast<double>(v.rows));
      std::printf("+----seg_no %6d: bm_off=%.0f, bm_size=%d, bm_type=%s\n", static_cast<int>(seg),
                  one ? 0.0 : static_cast<double>(v.off), static_cast<int>(v.nent), kindname(kind));
      if (one) {
        const double row = static_cast<double>(v.rows);
        std::printf("                    n_set=%d, first_obs=%.0f, last_obs=%.0f\n", 1, row, row);
        if (obsno) std::printf("+------obs# %.0f\n", row);
        continue;
      }
      ix_segnode_t n;
      n.offset = static_cast<int64_t>(v.off);
      n.length = v.nent;
      n.kind = kind;
      // Segments count from 0 and rows from 1: with S = 8192, segment 2 starts at row 2 x 8192 + 1
      // = 16385.
      n.start = seg * S + 1;
      int64_t nset = 0;
      const hs_rc_t src = segment(rd, &n, obsno, "+------", &nset);
      if (src != 0) return src;
      if (nset != static_cast<int64_t>(v.rows))
        std::printf("CONSISTENCY ERROR: bitmap n_obs (%d) NE btree n_obs (%d)\n", static_cast<int>(nset),
                    static_cast<int>(v.rows));
      continue;
    }
    std::printf("+--n_segs=%d n_obs=%.0f spare_segl=%d (value HAS seglist)\n", static_cast<int>(v.nent),
                static_cast<double>(v.rows), (v.word & IX_HY_ROOM) ? 1 : 0);
    const hs_rc_t crc = chain(rd, v, obsno != 0, ents);
    if (crc != 0) return crc;
  }
  if (value != nullptr && printed == 0) std::fputs("\nThe specified value is NOT in the index\n", stdout);
  std::fputs("\n", stdout);
  // The loop ends on any nonzero status, the normal end of the values included, so KM_RC_WALK
  // alone is handed on and the rest become 0.
  return rc == KM_RC_WALK ? KM_RC_WALK : 0;
}
