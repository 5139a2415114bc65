// The row pages and the row finishing shared by the step-loop and merge joins (see sqxjpage.h).
#include "sqxjpage.h"

#include <cstring>

#include "sqlrow.h"
#include "sqltprint.h"
#include "sqxcgrun.h"
#include "sqxdisp.h"
#include "sqxwpage.h"
#include "xpprint.h"

namespace {

// Sets a record of an input missing over the input's column list (0, or -3).
hs_rc_t setmissing(const sqx_step_t *in, char *row) {
  sqx_keycol_t col{};
  for (int32_t c = 0; c < in->noutcols; ++c) {
    col.length = in->outcols[c].length;
    col.kind = in->outcols[c].type;
    col.offset = in->outcols[c].offset;
    if (sqlsetmiss(row, &col, 1) != 0) return SQX_RC_FAIL;
  }
  return 0;
}

}  // namespace

// Can run again at each open: the page buffer, the copy row and the null row are made only while
// their pointers are null, so `sd` must start zeroed and keep its contents between opens. The slot
// layout and the first page are set anew each time.
hs_rc_t sqxjsetup(sqx_step_t *s, sql_node_t *input, sqx_jside_t &sd, int32_t nslots, int32_t keep, bool null,
                  int32_t fitmsg, const char *fitarg) {
  sql_stmtctx_t *ctx = s->stepctx;
  auto *in = input != nullptr ? static_cast<sqx_step_t *>(input->data) : nullptr;
  if (in == nullptr) return SQX_RC_BUG;
  sd.rowlen = in->reclen > 0 ? in->reclen : 0;
  sd.keep = keep;
  // A 13-byte row with a matched byte takes (13 + 1 + 7) / 8 * 8 = 16 bytes. An empty row still
  // gets 8, which leaves room for the matched byte and keeps the division below from dividing by
  // zero.
  sd.slot = sd.rowlen == 0 ? 8 : (sd.rowlen + keep + 7) / 8 * 8;
  int64_t usable = 0;
  if (sd.buf == nullptr) sd.buf = sqxbnew(s, nslots, &usable);
  else usable = sqxhpgsz(ctx);
  const int64_t per = (usable - 8) / sd.slot;
  if (per < 1) {
    if (fitarg != nullptr) xpmsg(SQL_MSGGROUP, fitmsg, fitarg);
    else xpmsg(SQL_MSGGROUP, fitmsg);
    return SQX_RC_BUG;
  }
  sd.perpage = per > INT32_MAX ? INT32_MAX : static_cast<int32_t>(per);
  const auto len = static_cast<size_t>(sd.rowlen > 0 ? sd.rowlen : 8);
  // The input step and the join share this record, so a row the input puts there can be appended
  // without another copy.
  if (in->outrec == nullptr) in->outrec = static_cast<char *>(sqlalloc(ctx, len, 0));
  sd.rec = in->outrec;
  if (sd.first == nullptr) sd.first = static_cast<char *>(sqlalloc(ctx, len, 0));
  sd.page = sqxbstart(sd.buf, 1);
  sd.pageno = 1;
  sqxjcount(sd.page) = 0;
  if (null && sd.nullrow == nullptr) {
    sd.nullrow = static_cast<char *>(sqlalloc(ctx, len, SQL_ALLOC_NULLOK));
    if (sd.nullrow == nullptr) return SQX_RC_NOMEM;
    if (sd.rowlen > 0 && setmissing(in, sd.nullrow) != 0) return SQX_RC_FAIL;
  }
  return 0;
}

// Does not check for room: the caller compares the count with `perpage` first and starts a new
// page when it is full.
void sqxjappend(sqx_jside_t &sd) {
  char *to = sqxjslot(sd, sd.page, sqxjcount(sd.page));
  if (sd.rowlen > 0) std::memcpy(to, sd.rec, static_cast<size_t>(sd.rowlen));
  // Slots are reused from page to page, so a matched byte left set would hide an unmatched row.
  if (sd.keep) to[sd.rowlen] = 0;
  ++sqxjcount(sd.page);
}

int32_t sqxjfinish(sqx_step_t *s, sql_node_t *node, char *marker, int32_t padded, int32_t from, int32_t rc) {
  sql_stmtctx_t *ctx = s->stepctx;
  const int32_t mode = (s->flags & 8) != 0 ? 1 : 0;
  // A resumed early list is called again from here; later starting points skip it.
  if (from <= SQX_JFROM_EARLY) {
    const int32_t r = sqxcgobjv(s, sqtchild(node, 5));
    if (r == SQXSUBQ) {
      *marker = '1';
      return SQX_JSUBQ;
    }
    if (r < 0) return r;
  }
  if (!padded) {
    for (int32_t at = SQX_JFROM_COND; at <= SQX_JFROM_WHERE; ++at) {
      if (from > at) continue;
      int32_t r = rc;
      // With `from` 2 and `rc` 1 the condition takes the 1 as its answer and the WHERE is still
      // evaluated; with `from` 4 neither test runs.
      if (from != at || rc < 0) {
        ctx->cmpmode = mode;
        r = sqxcgeval(s, sqtchild(node, at == SQX_JFROM_COND ? 3 : 2));
        // Reset at once, so that the assignment list does not run under the tests' comparison
        // mode.
        ctx->cmpmode = 0;
      }
      if (r == SQXSUBQ) {
        *marker = at == SQX_JFROM_COND ? '2' : '3';
        return SQX_JSUBQ;
      }
      if (r == SQXFALSE) return SQX_JDROP;
      if (r < 0) return r;
    }
  }
  const int32_t r = sqxcgobjv(s, sqtchild(node, 6));
  if (r == SQXSUBQ) {
    *marker = '4';
    return SQX_JSUBQ;
  }
  if (r < 0) return r;
  return sqxcgmove(s, s->outrec) != 0 ? SQX_RC_BUG : SQX_JDONE;
}

int32_t sqxjresume(sqx_step_t *s, sql_node_t *node, char *marker, int32_t padded, int32_t msg) {
  sql_stmtctx_t *ctx = s->stepctx;
  // An `rc` of -1 means no answer is at hand, as for the two lists.
  int32_t from = 0, rc = -1;
  switch (*marker) {
    case '1':
      from = SQX_JFROM_EARLY;
      break;
    case '2':
    case '3':
      ctx->cmpmode = (s->flags & 8) != 0 ? 1 : 0;
      rc = sqxcgparm(s);
      ctx->cmpmode = 0;
      if (rc < 0) return rc;
      from = *marker == '2' ? SQX_JFROM_COND : SQX_JFROM_WHERE;
      break;
    case '4':
      from = SQX_JFROM_ASSIGN;
      break;
    default: {
      // A zero marker would print as an empty text, so it is shown as a question mark.
      const char text[2] = {*marker != 0 ? *marker : '?', 0};
      xpmsg(SQL_MSGGROUP, msg, static_cast<const char *>(text));
      return SQX_RC_BUG;
    }
  }
  return sqxjfinish(s, node, marker, padded, from, rc);
}
