// The summaries: one state machine for the grouped and the whole-input forms. Rows are read one getrec at
// a time; a row whose group keys differ from the group's first row ends the group, whose statistics are
// finished and whose output row (or, when remerging, whose kept rows one by one) goes through the early
// list, the HAVING and the assignment list before the new group starts with the row that ended the last.
// A remerge keeps the group's rows in a page buffer, whose pages spill to the statement's dump file.
#include "sqxsum.h"

#include <cstring>

#include "hsutil.h"
#include "sqlpbind.h"
#include "sqlrow.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqxcgrun.h"
#include "sqxdisp.h"
#include "sqxfil.h"
#include "sqxsort.h"
#include "sqxuniq.h"
#include "sqxxbuf.h"
#include "xpprint.h"

namespace {

constexpr int32_t kMsgActionG = 510;
constexpr int32_t kMsgActionN = 513;
constexpr int32_t kMsgNoFit = 535;
constexpr int32_t kMsgReread = 338;

// Answers of the output routine.
constexpr int32_t kOutRow = 0;   // a row is in the output record
constexpr int32_t kOutDone = 2;  // the group has no (further) row to output

// Where the sort reader stands at a row: the number of its output page and its reader state there.
struct sortpos_t {
  int32_t page;
  int32_t index;
  int32_t end;
  int64_t offset;
  int64_t nread;
};

struct sum_t {
  sqx_summst_t acc;
  unsigned char *recs[9];      // the record slots the accumulators read: the step's, and 8 a zero value
  unsigned char zero[8];
  int64_t flags;
  int64_t rows;                // input rows read
  int64_t ingroup;             // rows added to the current group
  int64_t remain;              // rows of the ended group still to output
  int32_t grouped;
  int32_t exhausted;           // the input has ended
  int32_t finished;            // the last row is out
  int32_t outputting;          // an ended group's rows are being output
  int32_t havegroup;           // a group has begun
  int32_t emptyrow;            // the one row of an empty input (flag 0x10) is being output
  int32_t rowloaded;           // the output row in the input slot is not yet finished (a sub-query ran)
  char marker;
  char *gfirst;                // a copy of the current group's first row
  sqx_sortkey_t *gkeys;
  int32_t ngkeys;
  int64_t inlen;               // the input's record length
  // Remerge: the group's rows in pages of slots after an 8-byte header whose first 4 bytes count them.
  sqx_xbuf_t *pages;
  int32_t slot;
  int32_t perpage;
  unsigned char *wpage;
  unsigned char *rpage;
  int32_t rat;
  // A sorted input read directly: the sort record once the first row came through getrec, and the
  // positions of the current group's first row and of the row that ended it, used in turn.
  int32_t sortin;              // the input is a sort step
  int32_t firstread;           // the next row is the first from the sort (through getrec)
  sqx_sort_t *dsort;
  const char *cur;             // the current input row
  sortpos_t pos[2];
  int32_t gpos;                // pos[gpos]: the current group's first row
};

sqx_step_t *stepof(sql_node_t *n) { return n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr; }

int32_t kids(const sql_node_t *n) { return n == nullptr || sqtisleaf(n) ? 0 : n->nkids; }

// The symbol an item of a key list stands for.
sql_sym_t *itemsym(sql_node_t *item) {
  while (item != nullptr && (item->code == SQL_ASC || item->code == SQL_DESC || item->code == SQL_ASGN))
    item = sqtchild(item, 0);
  return item != nullptr && item->code == SQL_SYM ? sqlsymof(item) : nullptr;
}

const sqx_colent_t *carried(const sqx_step_t *s, const void *sym) {
  for (int32_t i = 0; i < s->ncarcols; ++i)
    if (s->carcols[i].sym == sym) return &s->carcols[i];
  return nullptr;
}

void unplaced(const sql_sym_t *s) {
  xpmsg(SQL_MSGGROUP, SQLP_MSG_UNBOUND, static_cast<int32_t>(s != nullptr ? s->namelen : 0),
        s != nullptr ? s->name : "", 0, s != nullptr ? s->ordinal : 0);
}

// The argument items of one list (child 8 or 9).
hs_rc_t argitems(sqx_step_t *s, sql_node_t *node, int32_t child, sqx_accitem_t **out, int32_t *count) {
  sql_node_t *list = sqtchild(node, child);
  const int32_t n = kids(list);
  *count = n;
  *out = nullptr;
  if (n == 0) return 0;
  auto *items = static_cast<sqx_accitem_t *>(sqlalloc(s->stepctx, sizeof(sqx_accitem_t) * static_cast<size_t>(n), 0));
  for (int32_t i = 0; i < n; ++i) {
    sql_node_t *leaf = sqtchild(list, i);
    sql_sym_t *sym = leaf != nullptr && leaf->code == SQL_SYM ? sqlsymof(leaf) : nullptr;
    if (sym == nullptr) {
      unplaced(nullptr);
      return SQX_RC_BUG;
    }
    sqx_accitem_t &it = items[i];
    it.stats = sym->kind == SYM_STAR ? sym->star.count : 0;
    if (sym->kind == SYM_STAR && sym->star.src == nullptr) {
      // COUNT(*): rows only; the value read is a zero of its own.
      it.rec = 8;
      it.offset = 0;
      it.width = 8;
      it.type = SQL_KIND_NUM;
      continue;
    }
    sqx_colent_t loc{};
    if (sqlpbindcol(s->stepctx, sym, sqtchild(node, 1), s, &loc) != 0 || loc.sym == nullptr) return SQX_RC_BUG;
    it.rec = loc.source;
    it.offset = loc.offset;
    it.width = loc.length;
    it.type = loc.type == 2 ? SQL_KIND_CHAR : SQL_KIND_NUM;
  }
  *out = items;
  return 0;
}

// The group keys: 16-byte entries of the input row, ascending.
hs_rc_t groupkeys(sqx_step_t *s, sql_node_t *node, sum_t *st) {
  sql_node_t *list = sqtchild(node, 3);
  const int32_t n = kids(list);
  st->ngkeys = 0;
  if (n == 0) return 0;
  st->gkeys = static_cast<sqx_sortkey_t *>(sqlalloc(s->stepctx, sizeof(sqx_sortkey_t) * static_cast<size_t>(n), 0));
  for (int32_t i = 0; i < n; ++i) {
    sql_sym_t *sym = itemsym(sqtchild(list, i));
    if (sym == nullptr) continue;  // a literal key groups nothing
    sqx_colent_t loc{};
    if (sqlpbindcol(s->stepctx, sym, sqtchild(node, 1), s, &loc) != 0 || loc.sym == nullptr) return SQX_RC_BUG;
    if (loc.source != 1) {
      unplaced(sym);
      return SQX_RC_BUG;
    }
    sqx_sortkey_t &k = st->gkeys[st->ngkeys++];
    k.offset = static_cast<int32_t>(loc.offset);
    k.width = loc.length;
    k.type = loc.type == 2 ? SQX_SKEY_CHAR : SQX_SKEY_NUM;
    k.dir = 1;
  }
  return 0;
}

double keynum(const char *p, int32_t width) {
  double d = 0;
  if (width >= 8)
    std::memcpy(&d, p, 8);
  else if (hsnumexp(p, width, &d) != 0)
    d = 0;
  return d;
}

// Whether the row belongs to the group whose first row is kept: every key equal, numbers by value, two
// missing values only when of the same kind.
bool samegroup(const sum_t *st, const char *first, const char *row) {
  for (int32_t i = 0; i < st->ngkeys; ++i) {
    const sqx_sortkey_t &k = st->gkeys[i];
    if (k.type == SQX_SKEY_CHAR) {
      if (std::memcmp(first + k.offset, row + k.offset, static_cast<size_t>(k.width)) != 0) return false;
      continue;
    }
    const double a = keynum(first + k.offset, k.width), b = keynum(row + k.offset, k.width);
    const bool ma = hsismiss(a), mb = hsismiss(b);
    if (ma || mb) {
      if (!(ma && mb) || hsmisstyp(a) != hsmisstyp(b)) return false;
      continue;
    }
    if (a != b) return false;
  }
  return true;
}

// Sets the input's record missing over its column list.
void inputmissing(const sqx_step_t *in) {
  if (in == nullptr || in->outrec == nullptr) return;
  sqx_keycol_t col{};
  for (int32_t i = 0; i < in->noutcols; ++i) {
    col.length = in->outcols[i].length;
    col.kind = in->outcols[i].type;
    col.offset = in->outcols[i].offset;
    (void)sqlsetmiss(in->outrec, &col, 1);
  }
}

// Post-open: descriptors, accumulators, group keys, remerge storage and the input buffer.
hs_rc_t setup(sqx_step_t *s, sql_node_t *node, sum_t *st) {
  sql_stmtctx_t *ctx = s->stepctx;
  sqx_step_t *in = stepof(sqtchild(node, 1));
  if (in != nullptr && in->reclen > 0) {
    if (in->outrec == nullptr) in->outrec = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(in->reclen), 0));
    s->inrecs[1] = in->outrec;
    st->inlen = in->reclen;
  }
  if (s->workbuf == nullptr) s->workbuf = static_cast<char *>(sqlalloc(ctx, 8, 0));
  s->inrecs[0] = s->workbuf;
  st->flags = s->flags;
  st->sortin = sqtchild(node, 1) != nullptr && sqtchild(node, 1)->code == SQL_SORT ? 1 : 0;
  st->firstread = st->sortin;
  st->dsort = nullptr;
  if (st->grouped != 0) {
    const hs_rc_t rc = groupkeys(s, node, st);
    if (rc != 0) return rc;
  }
  if (st->inlen > 0) st->gfirst = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(st->inlen), 0));
  if ((st->flags & SQX_SUM_REMERGE) != 0) {
    int64_t usable = 0;
    st->pages = sqxbnew(s, 1, &usable);
    st->slot = static_cast<int32_t>((st->inlen + 7) / 8 * 8);
    const int64_t per = st->slot > 0 ? (usable - 8) / st->slot : 0;
    if (per < 1) {
      xpmsg(SQL_MSGGROUP, kMsgNoFit, st->inlen);
      return SQX_RC_BUG;
    }
    st->perpage = static_cast<int32_t>(per > 0x7fffffff ? 0x7fffffff : per);
  }
  hs_rc_t rc = sqxsumitems(s, node, &st->acc);
  if (rc != 0) return rc;
  st->acc.ctx = ctx;
  st->acc.gkeys = st->gkeys;
  st->acc.ngkeys = st->ngkeys;
  st->acc.recs = st->recs;
  st->acc.outrec = reinterpret_cast<unsigned char *>(s->workbuf);
  rc = sqxaccinit(&st->acc, s, 1);
  if (rc != 0) return rc;
  inputmissing(in);
  return 0;
}

// Points the accumulators' record slots at the step's, slot 1 at the row.
void slots(sqx_step_t *s, sum_t *st, const char *row) {
  for (int32_t i = 0; i < 8; ++i) st->recs[i] = reinterpret_cast<unsigned char *>(s->inrecs[i]);
  st->recs[1] = reinterpret_cast<unsigned char *>(const_cast<char *>(row));
  st->recs[8] = st->zero;
}

void markpos(const sqx_sort_t *so, sortpos_t *p) {
  p->page = sqxbpos(so->out);
  p->index = so->index;
  p->end = so->end;
  p->offset = so->offset;
  p->nread = so->nread;
}

// Puts the sort reader back at a remembered row: the row, or null after message (3, 338).
const char *seekpos(sqx_sort_t *so, const sortpos_t &p) {
  unsigned char *page = sqxbseek(so->out, p.page);
  if (page == nullptr) {
    xpmsg(SQL_MSGGROUP, kMsgReread);
    return nullptr;
  }
  so->page = page;
  so->index = p.index;
  so->end = p.end;
  so->offset = p.offset;
  so->nread = p.nread;
  return reinterpret_cast<const char *>(page + p.offset);
}

// Whether the group's rows are kept in the group pages (a remerge not reading a sort directly).
bool keeprows(const sum_t *st) { return st->pages != nullptr && st->dsort == nullptr; }

// Adds a row to the group (and keeps it when remerging).
hs_rc_t addrow(sqx_step_t *s, sum_t *st, const char *row) {
  slots(s, st, row);
  const hs_rc_t rc = sqxaccadd(&st->acc);
  if (rc != 0) return rc;
  ++st->ingroup;
  if (!keeprows(st)) return 0;
  int32_t count;
  std::memcpy(&count, st->wpage, 4);
  if (count >= st->perpage) {
    sqxbwrt(st->pages);
    st->wpage = sqxbnext(st->pages);
    if (st->wpage == nullptr) return SQX_RC_FAIL;
    count = 0;
  }
  std::memcpy(st->wpage + 8 + static_cast<int64_t>(count) * st->slot, row, static_cast<size_t>(st->inlen));
  ++count;
  std::memcpy(st->wpage, &count, 4);
  return 0;
}

// Starts a group with its first row.
hs_rc_t startgroup(sqx_step_t *s, sum_t *st, const char *row) {
  if (st->gfirst != nullptr) std::memcpy(st->gfirst, row, static_cast<size_t>(st->inlen));
  st->havegroup = 1;
  st->ingroup = 0;
  if (st->dsort != nullptr && st->pages != nullptr) markpos(st->dsort, &st->pos[st->gpos]);
  if (keeprows(st)) {
    st->wpage = sqxbstart(st->pages, 1);
    if (st->wpage == nullptr) return SQX_RC_FAIL;
    std::memset(st->wpage, 0, 8);
  }
  return addrow(s, st, row);
}

// Empties the accumulators for the next group.
hs_rc_t resetacc(sqx_step_t *s, sum_t *st) {
  hs_rc_t rc = sqxaccinit(&st->acc, s, 0);
  if (rc != 0) return rc;
  rc = sqxaccreset(s->stepctx, &st->acc, 0);
  return rc < 0 ? rc : 0;
}

// Ends the group: its statistics finished, its rows ready to be output again.
hs_rc_t endgroup(sqx_step_t *s, sum_t *st) {
  slots(s, st, st->gfirst);
  if (sqxaccfin(&st->acc) != 0) return SQX_RC_BUG;
  st->outputting = 1;
  st->rowloaded = 0;
  if (st->pages != nullptr && st->emptyrow == 0 && st->dsort != nullptr) {
    // The row that ended the group (if any) is remembered before the group's rows are read again.
    if (st->exhausted == 0) markpos(st->dsort, &st->pos[1 - st->gpos]);
    st->rat = 0;
    st->remain = st->ingroup;
  } else if (st->pages != nullptr && st->emptyrow == 0) {
    sqxbwrt(st->pages);
    st->rpage = sqxbfirst(st->pages);
    if (st->rpage == nullptr) return SQX_RC_FAIL;
    st->rat = 0;
    st->remain = st->ingroup;
  } else {
    st->remain = 1;
  }
  return 0;
}

// Copies the aggregate results that the output columns take from the work buffer.
void moveresults(sqx_step_t *s) {
  for (int32_t i = 0; i < s->noutcols; ++i) {
    const sqx_colent_t &c = s->outcols[i];
    const auto *sym = static_cast<const sql_sym_t *>(c.sym);
    if (c.source != 0 || sym == nullptr || sym->kind != SYM_AGGR || carried(s, sym) == nullptr) continue;
    std::memcpy(s->outrec + c.offset, s->workbuf + c.offset2, static_cast<size_t>(c.length));
  }
}

// Outputs the ended group's next row, from `from` (a resumed row) or from the start of a new row.
int32_t output(sqx_step_t *s, sql_node_t *node, sum_t *st, int32_t from, int32_t whererc) {
  for (;;) {
    if (st->rowloaded == 0) {
      if (st->remain <= 0) return kOutDone;
      if (st->pages != nullptr && st->emptyrow == 0 && st->dsort != nullptr) {
        const char *row = nullptr;
        if (st->rat++ == 0) {
          row = seekpos(st->dsort, st->pos[st->gpos]);
          if (row == nullptr) return SQX_RC_FAIL;
        } else {
          unsigned char *p = nullptr;
          const int rc = sqxsortnext(st->dsort, &p);
          if (rc != 0) return rc < 0 ? rc : SQX_RC_FAIL;
          row = reinterpret_cast<const char *>(p);
        }
        s->inrecs[1] = const_cast<char *>(row);
      } else if (st->pages != nullptr && st->emptyrow == 0) {
        int32_t count;
        std::memcpy(&count, st->rpage, 4);
        if (st->rat >= count) {
          st->rpage = sqxbnextr(st->pages);
          if (st->rpage == nullptr) return SQX_RC_FAIL;
          st->rat = 0;
        }
        s->inrecs[1] = reinterpret_cast<char *>(st->rpage + 8 + static_cast<int64_t>(st->rat) * st->slot);
        ++st->rat;
      } else {
        s->inrecs[1] = st->emptyrow != 0 ? stepof(sqtchild(node, 1))->outrec : st->gfirst;
      }
      --st->remain;
      st->rowloaded = 1;
      from = SQX_FIN_EARLY;
      whererc = -1;
    }
    const int32_t fin = sqxfinrow(s, node, from, whererc, s->outrec, &st->marker);
    if (fin == SQX_FIN_SUBQ) return SQX_RC_SUBQ;
    st->rowloaded = 0;
    if (fin < 0) return fin;
    if (fin == SQX_FIN_DONE) {
      moveresults(s);
      return kOutRow;
    }
  }
}

// Asks for the next input row: from the input through getrec, or (a sort read directly) by this step's
// own post-getrec, which takes it from the sort.
void readnext(sqx_step_t *s, sql_node_t *node, const sum_t *st) {
  sqxpush(s->stepctx, node, -SQX_GETREC);
  if (st->dsort == nullptr) sqxpush(s->stepctx, sqtchild(node, 1), SQX_GETREC);
}

// The next sorted row of a sort read directly into st->cur: 0, SQX_RC_EOF, or -3.
hs_rc_t directnext(sql_node_t *node, sum_t *st) {
  unsigned char *row = nullptr;
  const int rc = sqxsortnext(st->dsort, &row);
  if (rc == 1) {
    stepof(sqtchild(node, 1))->eof = 1;
    return SQX_RC_EOF;
  }
  if (rc != 0) return rc;
  st->cur = reinterpret_cast<const char *>(row);
  return 0;
}

// After the ended group's last row: the end, or the next group begun with the row that ended this one.
hs_rc_t aftergroup(sqx_step_t *s, sql_node_t *node, sum_t *st) {
  st->outputting = 0;
  if (st->exhausted != 0) {
    st->finished = 1;
    s->eof = 1;
    return SQX_RC_EOF;
  }
  hs_rc_t rc = resetacc(s, st);
  if (rc != 0) return rc;
  if (st->dsort != nullptr && st->pages != nullptr) {
    // The group's rows were read again: back to the row that ended it, which begins the next group.
    st->gpos = 1 - st->gpos;
    st->cur = seekpos(st->dsort, st->pos[st->gpos]);
    if (st->cur == nullptr) return SQX_RC_FAIL;
  }
  rc = startgroup(s, st, st->cur);
  if (rc != 0) return rc;
  readnext(s, node, st);
  return 0;
}

hs_rc_t answer(sqx_step_t *s, sql_node_t *node, sum_t *st, int32_t out) {
  if (out == kOutRow) return 0;
  if (out == kOutDone) return aftergroup(s, node, st);
  return out;
}

// A row or the end of the input.
hs_rc_t postget(sqx_step_t *s, sql_node_t *node, sum_t *st, hs_rc_t last) {
  if (last < 0) return last;
  sqx_step_t *in = stepof(sqtchild(node, 1));
  if (st->dsort != nullptr) last = directnext(node, st);
  if (last < 0) return last;
 again:
  if (last == SQX_RC_EOF) {
    st->exhausted = 1;
    if (st->havegroup == 0) {
      if (st->grouped != 0 || (st->flags & SQX_SUM_EMPTYROW) == 0) {
        st->finished = 1;
        s->eof = 1;
        return SQX_RC_EOF;
      }
      // One row from an input record of missing values and empty accumulators.
      inputmissing(in);
      st->emptyrow = 1;
      if (st->gfirst != nullptr && in != nullptr) std::memcpy(st->gfirst, in->outrec, static_cast<size_t>(st->inlen));
    }
    const hs_rc_t rc = endgroup(s, st);
    if (rc != 0) return rc;
    return answer(s, node, st, output(s, node, st, SQX_FIN_EARLY, -1));
  }
  ++st->rows;
  if (st->dsort == nullptr) st->cur = in->outrec;
  if (st->firstread != 0) {
    // The sort has run: later rows straight from its result when its rows are its output rows.
    st->firstread = 0;
    st->dsort = st->grouped != 0 ? sqxsortdirect(sqtchild(node, 1)) : nullptr;
  }
  const char *row = st->cur;
  hs_rc_t rc;
  if (st->havegroup == 0) {
    rc = startgroup(s, st, row);
  } else if (samegroup(st, st->gfirst, row)) {
    rc = addrow(s, st, row);
  } else {
    rc = endgroup(s, st);
    if (rc != 0) return rc;
    return answer(s, node, st, output(s, node, st, SQX_FIN_EARLY, -1));
  }
  if (rc != 0) return rc;
  if (st->dsort != nullptr) {
    // Rows of the same group are added here without a trip through the action stack.
    last = directnext(node, st);
    if (last < 0) return last;
    goto again;
  }
  readnext(s, node, st);
  return 0;
}

void restart(sqx_step_t *s, sql_node_t *node, sum_t *st) {
  st->rows = st->ingroup = st->remain = 0;
  st->exhausted = st->finished = st->outputting = st->havegroup = st->emptyrow = st->rowloaded = 0;
  st->marker = 0;
  st->firstread = st->sortin;
  st->dsort = nullptr;
  st->gpos = 0;
  s->eof = 0;
  inputmissing(stepof(sqtchild(node, 1)));
}

hs_rc_t summary(int32_t action, sql_node_t *node, hs_rc_t last, int32_t grouped) {
  sqx_step_t *s = stepof(node);
  sql_stmtctx_t *ctx = s->stepctx;
  sql_node_t *input = sqtchild(node, 1);
  auto *st = static_cast<sum_t *>(s->opstate);
  const int32_t badaction = grouped != 0 ? kMsgActionG : kMsgActionN;
  if (st == nullptr && action != SQX_INIT && action != SQX_OPEN && action != SQX_TERM) {
    xpmsg(SQL_MSGGROUP, badaction, action);
    return SQX_RC_BUG;
  }
  switch (action) {
    case SQX_INIT:
      sqxsteptrace(s);
      sqxpush(ctx, input, SQX_INIT);
      return last;
    case SQX_OPEN:
      if (st == nullptr) {
        st = static_cast<sum_t *>(sqlalloc(ctx, sizeof(sum_t), SQL_ALLOC_NULLOK));
        if (st == nullptr) return SQX_RC_NOMEM;
        st->grouped = grouped;
        s->opstate = st;
      }
      sqxpush(ctx, node, -SQX_OPEN);
      sqxpush(ctx, input, SQX_OPEN);
      return last;
    case -SQX_OPEN:
      if (last < 0) return last;
      return setup(s, node, st);
    case SQX_GETREC:
      if (st->finished != 0) return SQX_RC_EOF;
      if (st->outputting != 0) return answer(s, node, st, output(s, node, st, SQX_FIN_EARLY, -1));
      readnext(s, node, st);
      return last;
    case -SQX_GETREC:
      return postget(s, node, st, last);
    case SQX_CLOSE:
      sqxpush(ctx, input, SQX_CLOSE);
      return last;
    case SQX_TERM:
      if (st == nullptr) return last;
      if (st->pages != nullptr) {
        sqxbfree(st->pages);
        st->pages = nullptr;
      }
      if (st->acc.ndist > 0 && st->acc.dents != nullptr) {
        const hs_rc_t rc = sqxaccfree(ctx, st->acc.ndist, st->acc.dents);
        st->acc.dents = nullptr;
        if (rc < 0) return rc;
      }
      return last;
    case SQX_REOPN: {
      sqxpush(ctx, input, SQX_REOPN);
      restart(s, node, st);
      const hs_rc_t rc = resetacc(s, st);
      return rc != 0 ? rc : last;
    }
    case SQX_SUBQR: {
      const char m = st->marker;
      if (m == '1') return answer(s, node, st, output(s, node, st, SQX_FIN_EARLY, -1));
      if (m == '2') {
        const int32_t rc = sqxcgparm(s);
        if (rc < 0) return rc;
        return answer(s, node, st, output(s, node, st, SQX_FIN_WHERE, rc));
      }
      if (m == '3') return answer(s, node, st, output(s, node, st, SQX_FIN_ASSIGN, -1));
      xpmsg(SQL_MSGGROUP, badaction, action);
      return SQX_RC_BUG;
    }
    default:
      xpmsg(SQL_MSGGROUP, badaction, action);
      return last;
  }
}

}  // namespace

hs_rc_t sqxsumitems(sqx_step_t *s, sql_node_t *node, sqx_summst_t *st) {
  sqx_accitem_t *plain = nullptr, *dist = nullptr;
  hs_rc_t rc = argitems(s, node, 8, &plain, &st->nplain);
  if (rc == 0) rc = argitems(s, node, 9, &dist, &st->ndist);
  if (rc != 0) return rc;
  st->plainitems = plain;
  st->distitems = dist;
  sql_node_t *list = sqtchild(node, 7);
  const int32_t n = kids(list);
  st->naggs = n;
  st->aggitems = nullptr;
  if (n == 0) return 0;
  auto *items = static_cast<sqx_aggitem_t *>(sqlalloc(s->stepctx, sizeof(sqx_aggitem_t) * static_cast<size_t>(n), 0));
  for (int32_t i = 0; i < n; ++i) {
    sql_node_t *leaf = sqtchild(list, i);
    const sql_sym_t *sym = leaf != nullptr && leaf->code == SQL_SYM ? sqlsymof(leaf) : nullptr;
    const sqx_colent_t *at = sym != nullptr ? carried(s, sym) : nullptr;
    if (at == nullptr || sym->kind != SYM_AGGR) {
      unplaced(sym);
      return SQX_RC_BUG;
    }
    sqx_aggitem_t &g = items[i];
    g.code = sym->agg.code;
    g.distinct = leaf->symb.attr2 != 0 ? 1 : 0;
    g.index = leaf->symb.attr1;
    g.width = at->length;
    g.outoff = at->offset;
  }
  st->aggitems = items;
  return 0;
}

hs_rc_t sqxsumg(int32_t action, sql_node_t *node, hs_rc_t last) { return summary(action, node, last, 1); }
hs_rc_t sqxsumn(int32_t action, sql_node_t *node, hs_rc_t last) { return summary(action, node, last, 0); }
