// The pass-through extract: binds the described columns of a pass-through table to the places of the
// step's output record (unselected ones to a scratch buffer), fetches one row a getrec through the
// module's fetch, copies a column selected twice to its second place, and counts the values the fetch
// had to cut.
#include "sqxextr.h"

#include <cstdio>
#include <cstring>

#include "hpdesql.h"
#include "sqlexec.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqxdisp.h"
#include "xpline.h"
#include "xpprint.h"

namespace {

constexpr int32_t kMsgInobs = 665;
constexpr int32_t kMsgTrunc = 666;
// Marks a column with no place in the output record. It has to be negative because 0 is a valid
// offset.
constexpr int64_t kUnselected = -99;

using fetch_fn = hs_rc_t (*)(void *stmt);

// A second place of a column selected more than once.
struct copy_t {
  // Both offsets count from the start of the output record. The fetch fills only the first place,
  // and getrec copies from there after each row.
  copy_t *next;
  int64_t from;
  int64_t to;
  int32_t length;
};

// The state of one extract, allocated at open from the statement's memory and kept in the step's
// opstate. Getrec, close, reopen and sqxextrrows all work from it.
struct extr_t {
  sqp_table_t *table;
  int64_t *offsets;   // per described column its place in the output record, kUnselected when none
  copy_t *copies;
  int64_t fetched;
  int64_t limit;      // -1 none
  char *bound;        // the output record the columns were last bound to
  char *scratch;      // where unselected columns are fetched to
  int32_t changed;    // the binding changed since the last fetch
  int32_t truncseen;
  int32_t end;
};

sqx_step_t *stepof(const sql_node_t *n) { return n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr; }

bool traced(const sql_stmtctx_t *ctx) { return (ctx->opts.optflags & 0x2000) != 0 || sqltrace(ctx, "sqp$") != 0; }

// The pass-through table hangs on the node's second child, and only when that child is an SQL_EXTL
// leaf; otherwise the answer is null and open fails with SQX_RC_BUG.
sqp_table_t *tableof(const sql_node_t *node) {
  const sql_node_t *leaf = sqtchild(node, 1);
  return leaf != nullptr && leaf->code == SQL_EXTL ? leaf->extl.table : nullptr;
}

// Takes at most 8 characters of the table name and ends them with a null byte. Without a leaf the
// result is an empty string.
void sourcename(const sql_node_t *node, char out[16]) {
  const sql_node_t *leaf = sqtchild(node, 1);
  int n = 0;
  if (leaf != nullptr && leaf->code == SQL_EXTL) {
    n = leaf->extl.tabnamelen < 8 ? leaf->extl.tabnamelen : 8;
    std::memcpy(out, leaf->extl.tabname, static_cast<size_t>(n > 0 ? n : 0));
  }
  out[n > 0 ? n : 0] = '\0';
}

// Builds the map from described columns to output places. It does not bind the columns yet: that
// waits for the first getrec, when the output record must exist.
hs_rc_t open(sqx_step_t *s, sql_node_t *node) {
  sql_stmtctx_t *ctx = s->stepctx;
  auto *st = static_cast<extr_t *>(sqlalloc(ctx, sizeof(extr_t), 0));
  s->opstate = st;
  st->table = tableof(node);
  st->limit = -1;
  if (st->table == nullptr) return SQX_RC_BUG;
  if (traced(ctx)) {
    char line[80];
    std::snprintf(line, sizeof line, "NOTE: sqpextr %p is stmt %p", static_cast<void *>(st), st->table->stmt);
    xpprintf("%s", line);
  }
  const int32_t n = st->table->ncols;
  hpde_sqlcol_t *cols = sqptcols(st->table);
  st->offsets = static_cast<int64_t *>(sqlalloc(ctx, sizeof(int64_t) * static_cast<size_t>(n > 0 ? n : 1), 0));
  for (int32_t i = 0; i < n; ++i) st->offsets[i] = kUnselected;
  for (int32_t k = 0; k < s->noutcols; ++k) {
    const sqx_colent_t &e = s->outcols[k];
    const auto *sym = static_cast<const sql_sym_t *>(e.sym);
    if (sym == nullptr || sym->kind != SYM_PTCOL || sym->pt.col == nullptr) continue;
    // Column numbers count from 1 and the array from 0. If column 3 is selected at offsets 16 and
    // 40, offsets[2] becomes 16 and the second selection becomes a copy from 16 to 40.
    const int32_t i = sym->pt.col->colno - 1;
    if (i < 0 || i >= n) continue;
    if (st->offsets[i] == kUnselected) {
      st->offsets[i] = e.offset;
      continue;
    }
    auto *c = static_cast<copy_t *>(sqlalloc(ctx, sizeof(copy_t), 0));
    c->from = st->offsets[i];
    c->to = e.offset;
    // The shorter of the two lengths, so the copy neither reads past the fetched value nor writes
    // past its second place.
    c->length = cols[i].length < e.length ? cols[i].length : e.length;
    c->next = st->copies;
    st->copies = c;
  }
  // One buffer serves all unselected columns, each overwriting the last, so it needs the widest of
  // them: lengths 4 and 200 give 200 bytes, and never fewer than 8.
  int32_t widest = 8;
  for (int32_t i = 0; i < n; ++i)
    if (st->offsets[i] == kUnselected && cols[i].length > widest) widest = cols[i].length;
  st->scratch = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(widest), 0));
  return 0;
}

// Points every column at its place in the output record, or at the scratch buffer.
void bind(sqx_step_t *s, extr_t *st) {
  // Clearing happens only when the record is bound, not for each row.
  if (s->reclen > 0) std::memset(s->outrec, 0, static_cast<size_t>(s->reclen));
  hpde_sqlcol_t *cols = sqptcols(st->table);
  for (int32_t i = 0; i < st->table->ncols; ++i)
    cols[i].dest = st->offsets[i] == kUnselected ? st->scratch : s->outrec + st->offsets[i];
  // Remembered so that getrec can tell when the step has been given another output record and the
  // column addresses must be set again.
  st->bound = s->outrec;
  st->changed = 1;
}

void tracerow(const extr_t *st) {
  char line[400];
  std::snprintf(line, sizeof line, "NOTE: sqpextr %p fetches these values. changed is %d.",
                static_cast<const void *>(st), st->changed);
  xpprintf("%s", line);
  const hpde_sqlcol_t *cols = sqptcols(st->table);
  for (int32_t i = 0; i < st->table->ncols; ++i) {
    const hpde_sqlcol_t &c = cols[i];
    const auto *v = static_cast<const char *>(c.dest);
    if (c.type == 2) {
      // Shows at most 256 characters, without trailing blanks, so that the text fits the line
      // buffer.
      int n = c.length < 256 ? c.length : 256;
      while (n > 0 && v[n - 1] == ' ') --n;
      std::snprintf(line, sizeof line, "----- p=%p n=%*s >>> %.*s", c.dest, static_cast<int>(c.namelen), c.name, n, v);
    } else {
      double d = 0;
      std::memcpy(&d, v, c.length < 8 ? static_cast<size_t>(c.length) : 8);
      std::snprintf(line, sizeof line, "----- p=%p n=%*s >>> %g", c.dest, static_cast<int>(c.namelen), c.name, d);
    }
    xpprintf("%s", line);
  }
}

// Delivers one row into the output record, or answers SQX_RC_EOF or a failure. Once end is set,
// later calls answer end of data without calling the module again.
hs_rc_t getrec(sqx_step_t *s, sql_node_t *node, extr_t *st, hs_rc_t last) {
  sql_stmtctx_t *ctx = s->stepctx;
  if (st == nullptr || st->table == nullptr) return SQX_RC_BUG;
  if (st->end != 0 || (st->limit >= 0 && st->fetched >= st->limit)) return SQX_RC_EOF;
  // With INOBS 5 the sixth call stops here, and with 0 the first one does; a negative value means
  // no limit. Setting end keeps the message from being repeated.
  if (ctx->opts.inobs >= 0 && st->fetched >= ctx->opts.inobs) {
    char name[16];
    sourcename(node, name);
    xpmsg(SQL_MSGGROUP, kMsgInobs, static_cast<long>(st->fetched), name);
    st->end = 1;
    return SQX_RC_EOF;
  }
  sqp_module_t *m = st->table->module;
  if (m == nullptr || m->ops.fetch == nullptr || s->outrec == nullptr) return SQX_RC_BUG;
  // Must come before the fetch, which writes through the dest pointers. Without it a changed
  // record would leave rows going to the old address.
  if (s->outrec != st->bound) bind(s, st);
  hpde_sqlcol_t *cols = sqptcols(st->table);
  // Cleared for each fetch, so that a flag found afterwards belongs to this row.
  for (int32_t i = 0; i < st->table->ncols; ++i) cols[i].truncated = 0;
  const hs_rc_t rc = reinterpret_cast<fetch_fn>(m->ops.fetch)(st->table->stmt);
  // Only the low 24 bits are compared, so whatever the top byte of the answer carries does not
  // hide the end of data. This test comes before the one for negative answers.
  if ((static_cast<uint32_t>(rc) & 0xFFFFFFu) == static_cast<uint32_t>(SQX_PT_EOF)) {
    st->end = 1;
    if (traced(ctx)) {
      char line[64];
      std::snprintf(line, sizeof line, "NOTE: sqpextr %p gets EOF.", static_cast<void *>(st));
      xpprintf("%s", line);
    }
    return SQX_RC_EOF;
  }
  // A cut value is not a failure: SQX_PT_TRUNC goes on below and its row is delivered.
  if (rc < 0 && rc != SQX_PT_TRUNC) {
    // A lost connection or a failing server: no row is delivered.
    ctx->lastrc = rc;
    (void)sqlrcmsg(rc);
    st->end = 1;
    return SQX_RC_FAIL;
  }
  if (traced(ctx)) tracerow(st);
  st->changed = 0;
  if (rc == SQX_PT_TRUNC) {
    for (int32_t i = 0; i < st->table->ncols; ++i) {
      // Cuts in unselected columns are not counted, since their values only reach the scratch
      // buffer.
      if (cols[i].truncated == 0 || st->offsets[i] == kUnselected) continue;
      ++cols[i].truncount;
      cols[i].truncated = 0;
      st->truncseen = 1;
    }
  }
  // Counted only once a row has arrived, so end of data and failures leave the number unchanged.
  ++st->fetched;
  // Runs after the fetch because each copy reads the first place of its column. No copy reads
  // another copy's result, so the list order does not matter.
  for (const copy_t *c = st->copies; c != nullptr; c = c->next)
    std::memmove(s->outrec + c->to, s->outrec + c->from, static_cast<size_t>(c->length));
  // A negative truncation status must not reach the dispatcher, which would stop the run, so the
  // previous answer is passed on instead. Zero and positive answers go through as they are.
  return rc < 0 ? last : rc;
}

}  // namespace

// The dispatcher calls this once for each action. Open must come before getrec, which answers
// SQX_RC_BUG without a state. The method pushes no frames of its own.
hs_rc_t sqxextr(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *s = stepof(node);
  sql_stmtctx_t *ctx = s->stepctx;
  auto *st = static_cast<extr_t *>(s->opstate);
  switch (action) {
    case SQX_INIT:
      sqxsteptrace(s);
      // A third child would be a filter. It is refused here because getrec delivers rows without
      // testing any condition.
      if (node->nkids >= 3 && sqtchild(node, 2) != nullptr) {
        xpprintf("sqxextr can do no where stuff");
        return SQX_RC_BUG;
      }
      return last;
    case SQX_OPEN: {
      const hs_rc_t rc = open(s, node);
      return rc != 0 ? rc : last;
    }
    case SQX_GETREC:
      return getrec(s, node, st, last);
    case SQX_CLOSE:
      // One message for each cut column, with its number of cut values. Clearing truncseen keeps a
      // second close from repeating them.
      if (st != nullptr && st->truncseen != 0) {
        const hpde_sqlcol_t *cols = sqptcols(st->table);
        for (int32_t i = 0; i < st->table->ncols; ++i)
          if (cols[i].truncount != 0)
            xpmsg(SQL_MSGGROUP, kMsgTrunc, static_cast<int32_t>(cols[i].namelen), cols[i].name,
                  static_cast<long>(cols[i].truncount));
        st->truncseen = 0;
      }
      return last;
    case SQX_REOPN:
      // Nothing here rewinds the module's statement, so a reopen is accepted only while no row has
      // been fetched.
      if (st == nullptr || st->fetched == 0) return last;
      xpprintf("sqxextr cant reopen after fetch");
      return SQX_RC_BUG;
    case SQX_TERM:
      return last;
    default:
      xpprintf("%1zsqxextr: unrecognized action %d.", action);
      return SQX_RC_BUG;
  }
  (void)ctx;
}

int64_t sqxextrrows(const sql_node_t *node) {
  const sqx_step_t *s = stepof(node);
  // The node code is checked before the cast, because opstate has a different type under other
  // operators. The answer is -1 for such nodes and for an extract not yet opened, which differs
  // from 0 rows.
  const auto *st = s != nullptr && node->code == SQL_EXTR ? static_cast<const extr_t *>(s->opstate) : nullptr;
  return st != nullptr ? st->fetched : -1;
}
