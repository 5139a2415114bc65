// whgsinit, whgsinitsq: set-up of a group-by state (key descriptors, items and their helpers, the layout of
// the aggregate area, the output order and its comparator, the node pool); whgspoison and whgskeyinit.
#include <cstdio>
#include <cstring>

#include "daiom.h"
#include "daliom.h"
#include "dariom.h"
#include "hsmempool.h"
#include "hsnls.h"
#include "hssrvlib.h"
#include "hsthread.h"
#include "hsnlsops.h"
#include "whgs.h"
#include "whmeta.h"
#include "whgsfree.h"
#include "whnode.h"
#include "whsrvinit.h"
#include "whunpacksrv.h"
#include "xfmt.h"

namespace {

// Builds a zeroed group-by state and completes it in a fixed chain (keys, items, layout, ordering,
// finish), where each later step reads offsets, pointers or flags that earlier ones left in
// whgs_t. Both constructors check the request, allocate through make() and share one setup_t;
// whgsinit works on a table and unpacks a stored HAVING tree, while whgsinitsq takes a bare column
// list and borrows a ready tree. A failure after make() goes through failed(), so the caller gets
// a complete state or null. The thread key and its slot lookup stand apart from that chain.
constexpr hs_rc_t RC_ARGS = hs_rc(0x80000601), RC_NOMEM = hs_rc(0x80000608);
constexpr int MSGLEN = 128;

// NUL counts as blank here, so both space-padded and zero-filled names pass; n == 0 is blank too.
bool blank_name(const char *p, int n) {
  for (int i = 0; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\0') return false;
  return true;
}

// Compares all 8 bytes, so the keyword must arrive in upper case and padded with blanks to full
// width.
bool is_distinct(const char kw[8]) {
  static const char *const names[] = {"COUNTD  ", "SUMD    ", "AVGD    ", "USSD    ",
                                      "VARD    ", "CSSD    ", "STDD    ", "STDERRD "};
  for (const char *n : names)
    if (std::memcmp(kw, n, 8) == 0) return true;
  return false;
}

// The set-up shared by the two constructors.
struct setup_t {
  whgs_t *gs;
  const whgs_req_t *req;
  const whgs_sel_t *sel;
  int32_t ncols;
  const da_namestr_t *cols;
  const int32_t *groupcols;
  const int32_t *order;
  char **msg;
  bool server;
};

// Column numbers are 1-based: 1 gives cols[0]. Zero, a negative number or one past ncols gives
// null, which callers use as their range check.
const da_namestr_t *column(const setup_t &s, int32_t n) {
  return n >= 1 && n <= s.ncols ? &s.cols[n - 1] : nullptr;
}

// Formats into a fresh hsmemget block that passes to the caller through *msg. The name is printed
// with a length (%.*s), so it needs no terminating NUL; text over 127 characters is cut. RC_NOMEM
// replaces RC_ARGS when the message itself cannot be allocated.
hs_rc_t user_error(const setup_t &s, const char *fmt, int len, const char *name) {
  if (s.msg == nullptr) return RC_ARGS;
  char *m = static_cast<char *>(hsmemget(MSGLEN));
  if (m == nullptr) return RC_NOMEM;
  std::snprintf(m, MSGLEN, fmt, len, name != nullptr ? name : "");
  *s.msg = m;
  return RC_ARGS;
}

// Flags a character variable of a table that needs transcoding. When nvar0 is 0 the number comes
// from the position in s.cols, so c must point into that array.
void mark_char(const setup_t &s, const da_namestr_t *c) {
  if (s.server && (s.gs->flags & WHGS_F_XCODE) && c != nullptr && c->type == 2 && s.gs->table != nullptr)
    (void)dasetvarflag(s.gs->table, c->nvar0 != 0 ? c->nvar0 : static_cast<int32_t>(c - s.cols) + 1, 2);
}

// Key descriptors of the group columns and the distinct statistics.
hs_rc_t keys(setup_t &s) {
  whgs_t *gs = s.gs;
  const whgs_req_t *r = s.req;
  int32_t ndist = 0;
  for (int32_t i = 0; i < r->nsel; ++i)
    if (is_distinct(s.sel[i].keyword)) ++ndist;
  const int32_t ngk = r->ngroup > 0 ? r->ngroup : 1;
  // Group keys and distinct keys share one array, allocated once at full size. It must not be
  // reallocated later, because distinct entries and items keep pointers into it.
  gs->keyd = static_cast<whgs_keyd_t *>(hsmemcal(static_cast<size_t>(ngk + ndist), sizeof(whgs_keyd_t)));
  if (gs->keyd == nullptr) return RC_NOMEM;
  if (ndist > 0) {
    gs->dist = static_cast<whgs_dist_t *>(hsmemcal(static_cast<size_t>(ndist), sizeof(whgs_dist_t)));
    if (gs->dist == nullptr) return RC_NOMEM;
  }
  int32_t ks = 0;
  // Without group columns one 8-byte placeholder key stands in, so all rows fall into a single
  // group. whgsmerge recognises it by WHGS_KD_PLACE when no row was read.
  if (r->ngroup <= 0) {
    whgs_keyd_t &k = gs->keyd[0];
    k.len = 8;
    k.type = 2;
    k.flags = WHGS_KD_PLACE;
    ks = 8;
    gs->nkeyd = 1;
  } else {
    for (int32_t g = 0; g < r->ngroup; ++g) {
      const da_namestr_t *c = column(s, s.groupcols[g]);
      if (c == nullptr || (c->type != 1 && c->type != 2) || c->nlng <= 0) return RC_ARGS;
      whgs_keyd_t &k = gs->keyd[g];
      k.rowoff = c->npos;
      k.len = c->nlng;
      k.type = c->type;
      k.keyoff = ks;
      if (r->flags & WHGS_RQ_FMTGRP) {
        const whgs_sel_t *e = nullptr;
        // The format belongs to the select entry, not the column, so the first entry naming this
        // group column decides it.
        for (int32_t i = 0; i < r->nsel && e == nullptr; ++i)
          if (s.sel[i].col1 == s.groupcols[g]) e = &s.sel[i];
        if (e == nullptr) return user_error(s, "Groupby Column %.*s not in select list", c->namelen, c->name);
        int fl = e->fmtlen < 0 ? 0 : e->fmtlen > 32 ? 32 : e->fmtlen;
        if (fl > 0 && !blank_name(e->fmtname, fl)) {
          XF_FMTCODE code = 0;
          if (xffind(e->fmtname, fl, 'F', nullptr, &code) != 0)
            return user_error(s, "Format %.*s not found", fl, e->fmtname);
          k.fmt = code;
          // The key then holds formatted text: the key offset advances by this width, 128 if none
          // is given, instead of the raw column length.
          k.width = e->fmtwidth > 0 ? e->fmtwidth : 128;
          k.flags |= WHGS_KD_FMT;
          // Setting WHGS_F_SORT here makes ordering() skip its group-order test and build the
          // output comparator.
          gs->flags |= WHGS_F_FMTKEY | WHGS_F_SORT;
          ks += k.width;
        } else {
          ks += k.len;
        }
      } else {
        ks += k.len;
      }
      mark_char(s, c);
    }
    gs->nkeyd = r->ngroup;
  }
  // Taken before the distinct values are appended: the merge compares only this prefix to tell
  // groups apart. With group columns of 5 and 8 bytes and a COUNTD on a 3-byte column, grpkeysize
  // is 13, the distinct value sits at offset 13 and keysize is 16.
  gs->grpkeysize = ks;
  for (int32_t i = 0; i < r->nsel; ++i) {
    if (!is_distinct(s.sel[i].keyword)) continue;
    const da_namestr_t *c = column(s, s.sel[i].col1);
    if (c == nullptr || (c->type != 1 && c->type != 2) || c->nlng <= 0) return RC_ARGS;
    whgs_keyd_t &k = gs->keyd[gs->nkeyd++];
    k.rowoff = c->npos;
    k.len = c->nlng;
    k.type = c->type;
    k.keyoff = ks;
    ks += c->nlng;
    whgs_dist_t &d = gs->dist[gs->ndist++];
    char kw[8];
    std::memcpy(kw, s.sel[i].keyword, 8);
    int32_t code = 0;
    (void)whgsstat(kw, &code, 1);
    d.code = static_cast<uint32_t>(code);
    // Rounded up to whole 4-byte words because whgsdistinct passes the tree a length in words; 3
    // bytes take 4, 9 take 12.
    d.alen = (c->nlng + 3) & ~3;
    d.outoff = s.sel[i].outoff;
    d.selidx = i;
    d.keyd = &k;
  }
  // The key is turned around in 4-byte words when it is read back, so its size has to be a
  // multiple of 4.
  gs->keysize = (ks + 3) & ~3;
  return 0;
}

// Finds or appends the item that carries a partial result for a derived statistic. An existing
// item with the same code and column is shared: if AVG and SUM of x are both selected, AVG uses
// the selected SUM and only COUNT is added. Items with a second column are passed over, since they
// accumulate something else.
whgs_item_t *helper(whgs_t *gs, whgs_item_t *of, int32_t code) {
  for (int32_t i = 0; i < gs->nitems; ++i) {
    whgs_item_t *it = &gs->items[i];
    if (it->code == code && it->col == of->col && it->mulcol == nullptr) return it;
  }
  whgs_item_t *it = &gs->items[gs->nitems++];  // capacity counted beforehand
  std::memset(it, 0, sizeof *it);
  int32_t c = code;
  std::memset(it->sel.keyword, ' ', 8);
  (void)whgsstat(it->sel.keyword, &c, 2);
  it->sel.col1 = of->sel.col1;
  // Described as an 8-byte number so that layout() gives it an accumulator and an overflow byte
  // like a selected statistic.
  it->sel.outlen = 8;
  it->sel.outtype = 1;
  it->code = code;
  it->col = of->col;
  it->ovfoff = it->valoff = -1;
  return it;
}

// Works in three passes: count the room, fill the selected entries, attach the helpers. The first
// nsel items therefore stay index for index with s.sel, which ordering() relies on.
hs_rc_t items(setup_t &s) {
  whgs_t *gs = s.gs;
  const whgs_req_t *r = s.req;
  int32_t nhelp = 0, nder = 0;
  for (int32_t i = 0; i < r->nsel; ++i) {
    char kw[8];
    std::memcpy(kw, s.sel[i].keyword, 8);
    int32_t code = 0;
    if (whgsstat(kw, &code, 1) != 0) code = 0;
    if (code == WHGS_AVG || code == WHGS_RANGE) nhelp += 2, ++nder;
    if (code == WHGS_STD || code == WHGS_STDERR || code == WHGS_CSS || code == WHGS_VAR) nhelp += 3, ++nder;
  }
  // An upper bound, as helper() may reuse items. The array must never grow, because helpers[] and
  // derived[] store addresses inside it.
  gs->itemcap = r->nsel + nhelp;
  gs->nsel = r->nsel;
  gs->ndeliver = r->ndeliver;
  if (gs->itemcap > 0) {
    gs->items = static_cast<whgs_item_t *>(hsmemcal(static_cast<size_t>(gs->itemcap), sizeof(whgs_item_t)));
    if (gs->items == nullptr) return RC_NOMEM;
  }
  if (nder > 0) {
    gs->derived = static_cast<whgs_item_t **>(hsmemcal(static_cast<size_t>(nder), sizeof(whgs_item_t *)));
    if (gs->derived == nullptr) return RC_NOMEM;
  }
  for (int32_t i = 0; i < r->nsel; ++i) {
    whgs_item_t *it = &gs->items[gs->nitems++];
    it->sel = s.sel[i];
    char kw[8];
    std::memcpy(kw, s.sel[i].keyword, 8);
    if (whgsstat(kw, &it->code, 1) != 0) it->code = 0;
    // -1 means no storage; 0 would be a valid offset in the aggregate area.
    it->ovfoff = it->valoff = -1;
    if (s.sel[i].col1 != 0 && (it->col = column(s, s.sel[i].col1)) == nullptr) return RC_ARGS;
    if (s.sel[i].col2 != 0 && (it->mulcol = column(s, s.sel[i].col2)) == nullptr) return RC_ARGS;
    const int outtype = s.sel[i].outtype & 0xFF;
    if (s.sel[i].outlen < 0 || s.sel[i].outoff < 0 || (outtype != 1 && outtype != 2)) return RC_ARGS;
    // Only delivered entries must lie inside the output row; hidden ones may reach past it, and
    // finish() sizes the scratch row for them. The sum is taken in 64 bits so that it cannot wrap.
    if (i < r->ndeliver && static_cast<int64_t>(s.sel[i].outoff) + s.sel[i].outlen > r->outlen) return RC_ARGS;
    // Only plain values, MIN and MAX can be characters: every other statistic is a double.
    if (outtype == 2 && it->code != WHGS_PLAIN && it->code != WHGS_MIN && it->code != WHGS_MAX) return RC_ARGS;
    // A statistic needs its column, except COUNT of all rows.
    if (it->col == nullptr && it->code != WHGS_COUNT && it->code != WHGS_N) {
      // A plain entry without a column is accepted only among the hidden entries.
      if (it->code != WHGS_PLAIN || i < r->ndeliver) return RC_ARGS;
    }
    if (it->code == WHGS_PLAIN && it->col != nullptr && it->col->type == 2) {
      // Looks for the key that already holds this character value. An unformatted key supplies it
      // directly and the item gets no room of its own; a formatted key holds the text, not the
      // value, so the item keeps its storage and just remembers the key.
      for (int32_t k = 0; k < gs->nkeyd; ++k) {
        whgs_keyd_t *kd = &gs->keyd[k];
        if ((kd->flags & WHGS_KD_PLACE) || kd->rowoff != it->col->npos) continue;
        if (kd->flags & WHGS_KD_FMT)
          it->fmtkey = kd;
        else
          it->keyval = kd;
        break;
      }
      mark_char(s, it->col);
    }
  }
  // Runs after all selected entries are in place, so helper() can find a matching statistic even
  // if it was selected later in the list.
  for (int32_t i = 0; i < r->nsel; ++i) {
    whgs_item_t *it = &gs->items[i];
    const int32_t c = it->code;
    bool got = false;
    if (c == WHGS_AVG || c == WHGS_CSS || c == WHGS_STD || c == WHGS_STDERR || c == WHGS_VAR) {
      it->helpers[WHGS_H_SUM] = helper(gs, it, WHGS_SUM);
      it->helpers[WHGS_H_COUNT] = helper(gs, it, WHGS_COUNT);
      got = true;
    }
    if (c == WHGS_CSS || c == WHGS_STD || c == WHGS_STDERR || c == WHGS_VAR)
      it->helpers[WHGS_H_USS] = helper(gs, it, WHGS_USS);
    if (c == WHGS_RANGE) {
      it->helpers[WHGS_H_MIN] = helper(gs, it, WHGS_MIN);
      it->helpers[WHGS_H_MAX] = helper(gs, it, WHGS_MAX);
      got = true;
    }
    if (got) {
      it = &gs->items[i];
      // A derived item owns no bytes in the aggregate area; its helpers carry the partial results.
      it->derived = 1;
      gs->derived[gs->nderived++] = it;
    }
  }
  return 0;
}

// The aggregate area: values, overflow bytes, the poison byte, then 8-aligned accumulators.
hs_rc_t layout(setup_t &s) {
  whgs_t *gs = s.gs;
  // Offsets count from the start of the aggregate area, which follows the key in a record. With
  // keysize 12, a 5-byte character value and two sums, the value is at 0, the overflow bytes at 5
  // and 6, five bytes of padding follow, and the sums are at 12 and 20; aggsize is 28.
  int32_t off = 0;
  auto numeric = [](const whgs_item_t &it) { return (it.sel.outtype & 0xFF) != 2; };
  for (int32_t i = 0; i < gs->nitems; ++i) {
    whgs_item_t &it = gs->items[i];
    if (it.keyval != nullptr || it.derived) continue;
    if (it.code == WHGS_PLAIN || !numeric(it)) {
      it.valoff = off;
      // A numeric value may be stored as a widened double: it takes at least 8 bytes.
      off += numeric(it) && it.sel.outlen < 8 ? 8 : it.sel.outlen;
    }
  }
  bool any = false;
  for (int32_t i = 0; i < gs->nitems; ++i) {
    whgs_item_t &it = gs->items[i];
    if (it.derived || it.code == WHGS_PLAIN || !numeric(it)) continue;
    it.ovfoff = off++;
    any = true;
  }
  // Poison mode needs a numeric accumulator and real group columns besides the request flag.
  if (any && (s.req->flags & WHGS_RQ_POISON) && s.req->ngroup > 0) gs->flags |= WHGS_F_POISON;
  gs->poisonoff = -1;
  if (gs->flags & WHGS_F_POISON) gs->poisonoff = off++;
  // The padding counts keysize as well, since accumulators must be 8-aligned from the start of the
  // record, not of this area.
  off += (8 - (gs->keysize + off) % 8) % 8;
  for (int32_t i = 0; i < gs->nitems; ++i) {
    whgs_item_t &it = gs->items[i];
    if (it.derived || it.code == WHGS_PLAIN || !numeric(it)) continue;
    it.valoff = off;
    // Accumulators are doubles: never closer than 8 bytes, whatever the output length.
    off += it.sel.outlen > 8 ? it.sel.outlen : 8;
  }
  gs->aggsize = off;
  if (static_cast<int64_t>(gs->keysize) + gs->aggsize > WHGS_OUTBUF) return RC_ARGS;
  return 0;
}

// Output order: group order when the order list names the group columns' plain items in order.
hs_rc_t ordering(setup_t &s) {
  whgs_t *gs = s.gs;
  const whgs_req_t *r = s.req;
  for (int32_t l = 0; l < r->norder; ++l) {
    // Each entry is a signed 1-based select position: -2 means the second entry, descending.
    const int32_t e = s.order[l];
    if (e == 0 || e > r->nsel || e < -r->nsel) return RC_ARGS;
  }
  if (!(gs->flags & WHGS_F_SORT)) {
    for (int32_t l = 0; l < r->norder; ++l) {
      // Grouped by a, b, the list "a, b desc" needs no sort and only marks key 1 descending; a
      // list starting with b fails at the first entry and forces the sort.
      const int32_t e = s.order[l], ix = (e < 0 ? -e : e) - 1;
      const whgs_item_t &it = gs->items[ix];
      const bool match = l < r->ngroup && it.code == WHGS_PLAIN && it.sel.col1 == s.groupcols[l];
      if (!match) {
        gs->flags |= WHGS_F_SORT;
        // Entries that matched before the mismatch may have marked keys descending. The comparator
        // carries the directions now, so those marks are taken back.
        for (int32_t k = 0; k < r->ngroup; ++k) gs->keyd[k].flags &= ~WHGS_KD_DESC;
        break;
      }
      if (e < 0) gs->keyd[l].flags |= WHGS_KD_DESC;
    }
  }
  if (!(gs->flags & WHGS_F_SORT)) return 0;
  // Without an order list the sort was forced by a formatted key, and the leading select entries,
  // up to the number of group columns, become the sort columns.
  int32_t nseg = r->norder > 0 ? r->norder : (r->ngroup < r->nsel ? r->ngroup : r->nsel);
  if (nseg < 1) nseg = 1;
  hs_rc_t rc = hsiocbinit(&gs->outcmp, gs->enc, gs->enc, nullptr, 0xe3, r->outlen, nseg);
  if (rc != 0) return rc;
  // Set as soon as the comparator exists, so a state handed to whgsfree after a failing addcol
  // already shows that it has one.
  gs->flags |= WHGS_F_CMP;
  if (r->norder > 0) {
    for (int32_t l = 0; l < r->norder && rc == 0; ++l) {
      const int32_t e = s.order[l], ix = (e < 0 ? -e : e) - 1;
      const whgs_sel_t &se = s.sel[ix];
      rc = gs->outcmp.addcol(&gs->outcmp, se.outoff, se.outlen, se.outtype & 0xFF, e < 0 ? 1 : 0);
    }
  } else {
    for (int32_t l = 0; l < nseg && l < r->nsel && rc == 0; ++l)
      rc = gs->outcmp.addcol(&gs->outcmp, s.sel[l].outoff, s.sel[l].outlen, s.sel[l].outtype & 0xFF, 0);
  }
  if (rc == 0) rc = gs->outcmp.finish(&gs->outcmp, 0);
  return rc;
}

hs_rc_t finish(setup_t &s) {
  whgs_t *gs = s.gs;
  gs->outlen = static_cast<uint32_t>(s.req->outlen);
  const uint64_t miss = 0xFFFFD10000000000ULL;
  // Copied as a bit pattern; a plain assignment would convert the integer to a number.
  std::memcpy(&gs->missing, &miss, 8);
  // Tells the merge that curgrp holds no group yet.
  gs->flags |= WHGS_F_FIRST;
  const size_t rec = static_cast<size_t>(gs->keysize + gs->aggsize);
  gs->curgrp = static_cast<char *>(hsmemcal(1, rec));
  // Output rows with hidden entries are built here: room for every entry, numbers as whole doubles.
  size_t need = rec > gs->outlen ? rec : gs->outlen;
  // Each entry counts as at least 8 bytes: a hidden number at offset 40 with length 4 needs the
  // scratch row to reach 48.
  for (int32_t i = 0; i < gs->nsel; ++i) {
    const whgs_sel_t &e = gs->items[i].sel;
    const size_t end = static_cast<size_t>(e.outoff) + static_cast<size_t>(e.outlen < 8 ? 8 : e.outlen);
    if (end > need) need = end;
  }
  gs->outscratch = static_cast<char *>(hsmemcal(1, need));
  if (gs->curgrp == nullptr || gs->outscratch == nullptr) return RC_NOMEM;
  return whgsztpoolinit(gs, static_cast<uint8_t>(s.req->flags & 0xFF));
}

// Counts may be zero, and an array may be null only when its count is zero.
hs_rc_t check_req(const whgs_req_t *req, const whgs_sel_t *sel, const int32_t *groupcols, const int32_t *order,
                  int32_t nthreads) {
  if (req == nullptr || nthreads < 1 || req->nsel < 0 || req->ngroup < 0 || req->norder < 0 || req->outlen < 0 ||
      req->ndeliver < 0 || req->ndeliver > req->nsel)
    return RC_ARGS;
  if ((req->nsel > 0 && sel == nullptr) || (req->ngroup > 0 && groupcols == nullptr) ||
      (req->norder > 0 && order == nullptr))
    return RC_ARGS;
  return 0;
}

hs_rc_t make(int32_t nthreads, whgs_t **out) {
  // State and slots are one zeroed block with the slots right behind the state, so they live and
  // die together.
  const size_t bytes = sizeof(whgs_t) + static_cast<size_t>(nthreads) * sizeof(whgs_slot_t);
  auto *gs = static_cast<whgs_t *>(hsmemcal(1, bytes));
  if (gs == nullptr) return RC_NOMEM;
  gs->slots = reinterpret_cast<whgs_slot_t *>(gs + 1);
  gs->nthreads = nthreads;
  const uint32_t base = static_cast<uint32_t>(hsrandbelow(65535));
  for (int32_t i = 0; i < nthreads; ++i) {
    gs->slots[i].owner = gs;
    gs->slots[i].idx = i;
    // Consecutive numbers from a random base keep the slots of one state apart.
    gs->slots[i].fileno = base + static_cast<uint32_t>(i);
  }
  *out = gs;
  return 0;
}

// The order matters: items() points into the keys, layout() needs keysize and the items,
// ordering() needs the sort flag from keys(), and finish() needs aggsize.
hs_rc_t build(setup_t &s) {
  hs_rc_t rc = keys(s);
  if (rc == 0) rc = items(s);
  if (rc == 0) rc = layout(s);
  if (rc == 0) rc = ordering(s);
  if (rc == 0) rc = finish(s);
  return rc;
}

// Whether the table's characters must be transcoded to be read in the session's encoding.
bool must_transcode(const hs_nlsenc_t *enc, const da_fid_t *t) {
  if (enc == nullptr || t == nullptr) return false;
  int32_t tab = static_cast<int32_t>(t->hdr != nullptr ? t->hdr->encnum : 0);
  if (tab == 0 && t->fcb != nullptr) tab = static_cast<int32_t>(t->fcb->encnum);
  if (tab == 0 || tab == enc->encoding) return false;
  qv_ext_t *nls = hsnlssess();
  return nls != nullptr && hsnlsneedxcode(nls, enc->encoding, tab) != 0;
}

hs_rc_t failed(whgs_t *gs, hs_rc_t rc, whgs_t **out) {
  (void)whgsfree(gs);
  *out = nullptr;
  // A code that is not negative becomes RC_NOMEM, so a null state is never returned with a success
  // code.
  return rc < 0 ? rc : RC_NOMEM;
}

}  // namespace

hs_rc_t whgsinit(hs_nlsenc_t *enc, da_fid_t *table, const whgs_req_t *req, const whgs_sel_t *sel,
                 const int32_t *groupcols, const int32_t *order, const wh_stored_t *having, int32_t nthreads,
                 whgs_t **out, char **msg, uint32_t options) {
  if (out == nullptr) return RC_ARGS;
  *out = nullptr;
  if (msg != nullptr) *msg = nullptr;
  if (table == nullptr) return RC_ARGS;
  if (hs_rc_t rc = check_req(req, sel, groupcols, order, nthreads); rc != 0) return rc;
  whgs_t *gs = nullptr;
  if (hs_rc_t rc = make(nthreads, &gs); rc != 0) return rc;
  if (req->flags & WHGS_RQ_CALLER) gs->flags |= WHGS_F_CALLER;
  gs->enc = enc;
  gs->table = table;
  // Has to precede build(), where mark_char() tests this flag.
  if (must_transcode(enc, table)) gs->flags |= WHGS_F_XCODE;
  if (req->flags & WHGS_RQ_HAVING) {
    if (req->flags & WHGS_RQ_READY) return failed(gs, RC_ARGS, out);  // a server request carries a stored tree
    hs_rc_t rc = whunpacksrv(having, &gs->having, table);
    if (rc != 0) return failed(gs, rc, out);
  }
  // Without a variable array the column count is 0, so column() rejects every number instead of
  // indexing a null pointer.
  setup_t s{gs, req, sel, table->vars != nullptr ? table->ncols : 0, table->vars, groupcols, order, msg, true};
  hs_rc_t rc = build(s);
  // The metascan set-up, once the state is complete.
  if (rc == 0 && (options & 1) != 0) whmetaplan(gs, static_cast<uint32_t>(req->flags));
  if (rc != 0) return failed(gs, rc, out);
  *out = gs;
  return 0;
}

hs_rc_t whgsinitsq(hs_nlsenc_t *enc, const whgs_req_t *req, const whgs_sel_t *sel, int32_t ncols,
                   const da_namestr_t *cols, const int32_t *groupcols, const int32_t *order, wh_node_t *having,
                   int32_t nthreads, whgs_t **out, char **msg) {
  if (out == nullptr) return RC_ARGS;
  *out = nullptr;
  if (msg != nullptr) *msg = nullptr;
  if (hs_rc_t rc = check_req(req, sel, groupcols, order, nthreads); rc != 0) return rc;
  if (ncols < 0 || (ncols > 0 && cols == nullptr)) return RC_ARGS;
  // The SQL caller hands only ready-made trees; a stored one is refused.
  if ((req->flags & WHGS_RQ_HAVING) && (!(req->flags & WHGS_RQ_READY) || having == nullptr)) return RC_ARGS;
  whgs_t *gs = nullptr;
  if (hs_rc_t rc = make(nthreads, &gs); rc != 0) return rc;
  if (req->flags & WHGS_RQ_CALLER) gs->flags |= WHGS_F_CALLER;
  gs->enc = enc;
  if (req->flags & WHGS_RQ_HAVING) {
    gs->having = having;
    // Marks the tree as the caller's; the one whgsinit unpacks carries no such mark.
    gs->flags |= WHGS_F_BORROWED;
  }
  setup_t s{gs, req, sel, ncols, cols, groupcols, order, msg, false};
  hs_rc_t rc = build(s);
  if (rc != 0) return failed(gs, rc, out);
  *out = gs;
  return 0;
}

int whgspoison(const whgs_t *gs) { return gs != nullptr && (gs->flags & WHGS_F_POISON) ? 1 : 0; }

hs_rc_t whgskeyinit(void) {
  if (whgskey != nullptr) return 0;
  if (hskeycreate(&whgskey, nullptr) != 0) {
    // Back to null, so whgscurslot() sees no key and a later call tries again.
    whgskey = nullptr;
    return RC_NOMEM;
  }
  return 0;
}

// Gives the slot that the running thread stored under the key, or null when there is no key or the
// lookup fails; whgsmerge stores slot 0 for its thread.
whgs_slot_t *whgscurslot(void) {
  void *v = nullptr;
  if (whgskey == nullptr || hskeyget(whgskey, &v) != 0) return nullptr;
  return static_cast<whgs_slot_t *>(v);
}
