// The filter, the select output and the row-finishing steps the operators share.
#include "sqxfil.h"

#include <cstdio>
#include <cstring>

#include "sqlsym.h"
#include "sqltprint.h"
#include "sqxcgrun.h"
#include "sqxdisp.h"
#include "xpprint.h"

namespace {

constexpr int32_t kMsgMarker = 377;
constexpr int32_t kMsgFilAction = 378;
constexpr int32_t kMsgOutobs = 470;
constexpr int32_t kMsgSlctAction = 476;
constexpr int32_t kMsgNoRows = 524;

sqx_step_t *stepof(sql_node_t *n) { return n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr; }

// Gives the input step a record buffer of its record length (when it has one) and makes it the step's
// input slot 1.
void inputbuffer(sqx_step_t *s, sql_node_t *input) {
  sqx_step_t *in = stepof(input);
  // An input without a step or with a record length of zero or less gets no buffer, and slot 1
  // keeps what it had.
  if (in == nullptr || in->reclen <= 0) return;
  in->outrec = static_cast<char *>(sqlalloc(s->stepctx, static_cast<size_t>(in->reclen), 0));
  // The slot and the input's outrec are the same memory, so expressions of this step read a
  // fetched row without a copy, and the next fetch may overwrite it.
  s->inrecs[1] = in->outrec;
}

// Pushes the node's own post-getrec and then getrec for its input (the input runs first).
void nextrow(sql_stmtctx_t *ctx, sql_node_t *node, sql_node_t *input) {
  // Pushed actions run last in, first out, so the node's own half must be pushed before the
  // input's; swapped, the node would finish a row not yet fetched.
  sqxpush(ctx, node, -SQX_GETREC);
  sqxpush(ctx, input, SQX_GETREC);
}

// The filter's answer to a finished row: a dropped row asks the input for the next one.
hs_rc_t filanswer(sqx_step_t *s, sql_node_t *node, int32_t fin, hs_rc_t incoming) {
  // The retry is queued rather than looped here, so a long run of dropped rows does not deepen the
  // call stack.
  if (fin == SQX_FIN_DROP) {
    nextrow(s->stepctx, node, sqtchild(node, 1));
    return incoming;
  }
  if (fin == SQX_FIN_SUBQ) return SQX_RC_SUBQ;
  if (fin < 0) return fin;
  return incoming;
}

// Prints the input step's current row as a TUPLE block.
void printrow(sql_stmtctx_t *ctx, const sqx_step_t *in) {
  if ((ctx->opts.optflags2 & SQL_OPT2_NUMBER) != 0)
    std::printf("TUPLE: obsno=%ld\n", static_cast<long>(ctx->rowcount));
  else
    std::fputs("TUPLE:\n", stdout);
  for (int32_t i = 0; i < in->noutcols; ++i) {
    const sqx_colent_t &c = in->outcols[i];
    const auto *sym = static_cast<const sql_sym_t *>(c.sym);
    const int namelen = sym != nullptr ? (sym->namelen < 8 ? sym->namelen : 8) : 0;
    std::printf("  %-8.*s  ", namelen, sym != nullptr ? sym->name : "");
    const char *at = in->outrec + c.offset;
    if (c.type == 1) {
      double d = 0;
      // A length of 3 copies to bytes 5 to 7 of d and leaves bytes 0 to 4 zero, which on a
      // little-endian machine are the low-order bytes.
      const int32_t n = c.length < 8 ? c.length : 8;
      // A shortened number holds the double's high-order bytes.
      std::memcpy(reinterpret_cast<char *>(&d) + (8 - n), at, static_cast<size_t>(n));
      std::printf("%g", d);
    } else {
      // The precision bounds the read, because a character column is not expected to end in a null
      // byte.
      std::printf("'%.*s'", static_cast<int>(c.length), at);
    }
    std::fputc('\n', stdout);
  }
}

// Select output getrec: the row about to be fetched is counted against OUTOBS first.
hs_rc_t slctgetrec(sqx_step_t *s, sql_node_t *node, hs_rc_t last) {
  sql_stmtctx_t *ctx = s->stepctx;
  sql_node_t *input = sqtchild(node, 0);
  // A negative OUTOBS means no limit, and opstate is then not touched.
  if (ctx->opts.outobs >= 0) {
    auto *lim = static_cast<sql_rowlim_t *>(s->opstate);
    bool reached = false;
    // Below the limit the row is just counted. With limit 10, the eleventh request raises count to
    // 11 and asks sqlrowlimit, whose zero answer lets the fetch go on. Requests are counted, so
    // one that meets the end of the rows counts too.
    if (lim->count < lim->limit) {
      ++lim->count;
    } else {
      ++lim->count;
      reached = sqlrowlimit(ctx, "OUTOBS", ctx->opts.outobs, lim) != 0;
    }
    if (reached) {
      xpmsg(SQL_MSGGROUP, kMsgOutobs, static_cast<int64_t>(lim->count));
      // No further getrec is queued, which is what ends the row loop; only the input's close
      // remains.
      sqxpush(ctx, input, SQX_CLOSE);
      return last;
    }
  }
  nextrow(ctx, node, input);
  return last;
}

}  // namespace

int32_t sqxfinrow(sqx_step_t *step, sql_node_t *node, int32_t from, int32_t whererc, char *target,
                  char *marker) {
  // The steps fall through in order: from 1 runs all three, 2 skips the early list, and 3 runs the
  // assignment list alone. A resumed row therefore does not repeat the steps it has already
  // finished.
  if (from <= SQX_FIN_EARLY) {
    const int32_t rc = sqxcgobjv(step, sqtchild(node, 5));
    if (rc == 3) {
      *marker = '1';
      return SQX_FIN_SUBQ;
    }
    if (rc < 0) return rc;
  }
  if (from <= SQX_FIN_WHERE) {
    // A given answer counts only when starting at the WHERE; starting at the early list evaluates
    // the WHERE even if whererc is not negative.
    const int32_t rc = from == SQX_FIN_WHERE && whererc >= 0 ? whererc : sqxcgeval(step, sqtchild(node, 2));
    if (rc == SQXSUBQ) {
      *marker = '2';
      return SQX_FIN_SUBQ;
    }
    // Dropping here keeps the assignment list and the move from running for rows that do not
    // qualify.
    if (rc == SQXFALSE) return SQX_FIN_DROP;
    if (rc < 0) return rc;
  }
  const int32_t rc = sqxcgobjv(step, sqtchild(node, 6));
  if (rc == 3) {
    *marker = '3';
    return SQX_FIN_SUBQ;
  }
  if (rc < 0) return rc;
  return sqxcgmove(step, target) != 0 ? SQX_RC_BUG : SQX_FIN_DONE;
}

hs_rc_t sqxfil(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *s = stepof(node);
  sql_stmtctx_t *ctx = s->stepctx;
  sql_node_t *input = sqtchild(node, 1);
  auto *marker = static_cast<char *>(s->opstate);
  switch (action) {
    case SQX_INIT:
      sqxsteptrace(s);
      sqxpush(ctx, input, SQX_INIT);
      return last;
    case SQX_OPEN:
      // The one byte holds the resume marker; a later open reuses it.
      if (s->opstate == nullptr) s->opstate = sqlalloc(ctx, 1, 0);
      sqxpush(ctx, node, -SQX_OPEN);
      sqxpush(ctx, input, SQX_OPEN);
      return last;
    case -SQX_OPEN:
      inputbuffer(s, input);
      return last;
    case SQX_GETREC:
      nextrow(ctx, node, input);
      return last;
    case -SQX_GETREC:
      // The end of the rows goes up unchanged before any finishing step, so the previous record is
      // not evaluated again.
      if (last == SQX_RC_EOF) return last;
      if (last < 0) return last;
      return filanswer(s, node, sqxfinrow(s, node, SQX_FIN_EARLY, -1, s->outrec, marker), last);
    case SQX_CLOSE:
      sqxpush(ctx, input, SQX_CLOSE);
      return last;
    case SQX_TERM:
      return last;
    // Finishes the current input row from the WHERE on, without a fetch and without the early
    // list.
    case SQX_WHERE:
      return filanswer(s, node, sqxfinrow(s, node, SQX_FIN_WHERE, -1, s->outrec, marker), last);
    case SQX_REOPN:
      sqxpush(ctx, input, SQX_REOPN);
      s->eof = 0;
      return last;
    // The marker left by sqxfinrow selects the step to resume. The incoming status is passed as 0,
    // so a finished row reports success whatever last held.
    case SQX_SUBQR: {
      const char m = marker != nullptr ? *marker : 0;
      if (m == '1') return filanswer(s, node, sqxfinrow(s, node, SQX_FIN_EARLY, -1, s->outrec, marker), 0);
      if (m == '2') {
        const int32_t rc = sqxcgparm(s);
        // A failure must leave here, since sqxfinrow takes a negative whererc as a request to
        // evaluate the WHERE again.
        if (rc < 0) return rc;
        return filanswer(s, node, sqxfinrow(s, node, SQX_FIN_WHERE, rc, s->outrec, marker), 0);
      }
      if (m == '3') return filanswer(s, node, sqxfinrow(s, node, SQX_FIN_ASSIGN, -1, s->outrec, marker), 0);
      xpmsg(SQL_MSGGROUP, kMsgMarker, static_cast<const char *>(marker != nullptr ? marker : "?"));
      return SQX_RC_BUG;
    }
    case 14: case 15: case 16: case 17: case 18: case 19: case 20: case 21: case 23: case 27: case 28:
      sqxpush(ctx, input, static_cast<int16_t>(action));
      return last;
    // Split like a getrec: the input handles 25 first, then -25 finishes the row found in the
    // input's record.
    case 25:
      sqxpush(ctx, node, -25);
      sqxpush(ctx, input, 25);
      return last;
    case -25:
      sqxpush(ctx, input, 26);
      return filanswer(s, node, sqxfinrow(s, node, SQX_FIN_EARLY, -1, s->outrec, marker), last);
    default:
      xpmsg(SQL_MSGGROUP, kMsgFilAction, action);
      return last;
  }
}

hs_rc_t sqxslct(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *s = stepof(node);
  sql_stmtctx_t *ctx = s->stepctx;
  sql_node_t *input = sqtchild(node, 0);
  sqx_step_t *in = stepof(input);
  switch (action) {
    case SQX_INIT:
      s->opstate = sqlalloc(ctx, sizeof(sql_rowlim_t), 0);
      // With no columns to show, nothing is pushed, so neither the input's init nor the open
      // follows.
      if (in == nullptr || in->noutcols == 0) {
        xpmsg(SQL_MSGGROUP, kMsgNoRows);
        return last;
      }
      // The select queues its own open beneath the input's init; from there each action queues the
      // next, and no caller has to ask for rows.
      sqxpush(ctx, node, SQX_OPEN);
      sqxpush(ctx, input, SQX_INIT);
      return last;
    case SQX_OPEN:
      sqxpush(ctx, node, -SQX_OPEN);
      sqxpush(ctx, input, SQX_OPEN);
      return last;
    case -SQX_OPEN:
      inputbuffer(s, input);
      sqxpush(ctx, node, SQX_GETREC);
      return last;
    case SQX_GETREC:
      return slctgetrec(s, node, last);
    case -SQX_GETREC:
      if (last < 0) return last;
      if (last == SQX_RC_EOF) {
        // The message depends on rows printed, so a query whose rows were all filtered out gets it
        // too.
        if (ctx->rowcount == 0) xpmsg(SQL_MSGGROUP, kMsgNoRows);
        sqxpush(ctx, input, SQX_CLOSE);
        return last;
      }
      // Counted before printing, so the obsno shown includes this row.
      ++ctx->rowcount;
      printrow(ctx, in);
      std::fflush(stdout);
      return slctgetrec(s, node, last);
    case SQX_CLOSE:
      sqxpush(ctx, input, SQX_CLOSE);
      return last;
    case SQX_TERM:
      return last;
    default:
      xpmsg(SQL_MSGGROUP, kMsgSlctAction, action);
      return last;
  }
}
