// The planner's size estimates: the estimate constants read from SQLMAGIC, the guarded product, the
// selectivity of conditions and the rows, bytes and selectivity of every plan node.
#include "pjdsize.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "sqltprint.h"
#include "sqlvalue.h"
#include "sqtnode.h"
#include "sqxstep.h"
#include "xpline.h"

// Indexed by the PJD_M_ constants, so the order here must follow theirs. The first nine are stored
// as fractions, while the SQLMAGIC text gives them as percentages.
const double pjdmagicdflt[PJD_NMAGIC] = {0.1, 0.25, 0.1, 0.15, 0.1, 0.5, 0.33, 0.8, 0.5, 100000, 10000};

namespace {

constexpr int32_t kMsgNoSize = 192;    // a node code without an estimate of its own
constexpr int32_t kMsgSizeTrace = 193; // the estimates of a node
constexpr int32_t kMsgMagicBad = 1465; // group 0: a refused SQLMAGIC value
constexpr int32_t kMsgMagicNone = 1466;  // group 0: an SQLMAGIC text without MAGIC
constexpr int32_t kShowMax = 40;       // characters of a refused value shown in its warning

// Null until pjdsetpgbinfo is called; till then pjdsize gives the parallel steps its default
// estimate.
pjd_pgbinfo_fn pgbinfo = nullptr;

// The nine percentages lie in 0..100; the two row counts are not negative.
bool inrange(int32_t index, int32_t value) {
  // Relies on PJD_M_SRCROWS being the first index after the percentages.
  if (index < PJD_M_SRCROWS) return value >= 0 && value <= 100;
  return value >= 0;
}

// The rows of a node's step; `dflt` when the node or its step is missing.
double rowsof(const sql_node_t *node, double dflt) {
  // A leaf's data is not read as a step. The figure comes from the input's own step, so inputs
  // must be sized before the node that reads them.
  if (node == nullptr || node->data == nullptr || sqtisleaf(node)) return dflt;
  return static_cast<const sqx_step_t *>(node->data)->estrows;
}

// left + right, the largest double when the sum would overflow.
double cappedsum(double a, double b) {
  const double s = a + b;
  return std::isinf(s) ? DBL_MAX : s;
}

// The row width: the absolute item lengths of the select list added up; 1 without a list.
double rowwidth(const sql_node_t *node) {
  const sql_node_t *list = sqtchild(node, 0);
  if (list == nullptr) return 1;
  double w = 0;
  for (int32_t k = 0; k < list->nkids; ++k) {
    const sql_node_t *e = sqtchild(list, k);
    // The sign of the type is dropped: items of 8 and -20 make a width of 28.
    if (e != nullptr) w += std::abs(static_cast<int32_t>(e->vtype));
  }
  return w;
}

bool isnumlit_false(const sql_node_t *n) {
  uint64_t bits = 0;
  std::memcpy(&bits, &n->litn.value, sizeof bits);
  // A pattern with its top sixteen bits set is a NaN, which never compares equal to 0, so it needs
  // the test on the bits to count as false.
  return (bits >> 48) == 0xFFFF || n->litn.value == 0;
}

bool blanktext(const sql_node_t *n) {
  // An empty text has no character to fail the test, so it counts as blank and its condition gets
  // selectivity 0.
  for (int32_t i = 0; i < n->litc.length; ++i)
    if (n->litc.text[i] != ' ') return false;
  return true;
}

}  // namespace

double pjdmul(double a, double b) {
  if (!(a > 0) || !(b > 0)) return 0;  // NaN counts as no rows, like the non-positive factors
  // The logarithms are tested before multiplying, so the product cannot become infinite: 1e200 by
  // 1e150 adds up to 350 and gives DBL_MAX.
  if (std::log10(a) + std::log10(b) >= 308) return DBL_MAX;
  return a * b;
}

// For "MAGIC20,30,abc," the first two constants become 0.2 and 0.3, then the scan stops at "abc"
// with accepted 2, bad 1, badpos 11 and badlen 3.
void pjdmagicparse(const char *text, int32_t len, double out[PJD_NMAGIC], pjd_magicparse_t *info) {
  pjd_magicparse_t res{};
  // All defaults go in first, so the loop can stop at any field and leave the rest valid.
  std::memcpy(out, pjdmagicdflt, sizeof pjdmagicdflt);
  int32_t n = 0;
  if (text != nullptr) {
    if (len < 0) {
      while (n < PJD_MAGICMAX && text[n] != '\0') ++n;
    } else {
      n = len < PJD_MAGICMAX ? len : PJD_MAGICMAX;
    }
  }
  int32_t p = -1;
  for (int32_t i = 0; i + 5 <= n; ++i)
    if (std::memcmp(text + i, "MAGIC", 5) == 0) {
      p = i + 5;
      break;
    }
  if (p >= 0) {
    res.found = 1;
    // Text that ends right after a comma ends the loop here and is not reported as bad.
    for (int32_t k = 0; k < PJD_NMAGIC && p < n; ++k) {
      int32_t c = p;
      while (c < n && text[c] != ',') ++c;
      int32_t pos = 0, value = 0;
      // The last value needs its comma too: a field that runs to the end of the text is refused,
      // as is an empty one.
      bool ok = c < n && c > p;
      if (ok) {
        ok = sqlatoi(text + p, c - p, 1, &pos, &value) == SQLATOI_OK;
        // Only blanks may stand between the number and its comma.
        for (int32_t i = p + pos; ok && i < c; ++i) ok = text[i] == ' ';
        ok = ok && inrange(k, value);
      }
      if (!ok) {
        res.bad = 1;
        res.badpos = p;
        res.badlen = c - p;
        break;
      }
      out[k] = k < PJD_M_SRCROWS ? value / 100.0 : static_cast<double>(value);
      res.accepted = k + 1;
      p = c + 1;
    }
  }
  if (info != nullptr) *info = res;
}

void pjdmagic(sql_stmtctx_t *ctx, double out[PJD_NMAGIC]) {
  pjd_magicparse_t info{};
  const char *text = ctx->sqlmagic;
  pjdmagicparse(text, -1, out, &info);
  if (info.bad) {
    const int32_t show = info.badlen < kShowMax ? info.badlen : kShowMax;
    // The field number is counted from 1, hence one more than the fields accepted.
    xpmsg(0, kMsgMagicBad, info.accepted + 1, show, text + info.badpos);
  } else if (!info.found) {
    // A text that is empty or all blanks gets the defaults without a warning.
    int32_t i = 0;
    while (i < PJD_MAGICMAX && text[i] == ' ') ++i;
    if (i < PJD_MAGICMAX && text[i] != '\0') xpmsg(0, kMsgMagicNone);
  }
}

double pjdsel(sql_stmtctx_t *ctx, const sql_node_t *cond) {
  if (cond == nullptr) return 1;
  const double *m = ctx != nullptr && ctx->magic != nullptr ? ctx->magic : pjdmagicdflt;
  switch (cond->code) {
    case SQL_LITN:
      return isnumlit_false(cond) ? 0 : 1;
    case SQL_LITC:
      return blanktext(cond) ? 0 : 1;
    case SQL_LOR: {
      double s = pjdsel(ctx, sqtchild(cond, 0));
      for (int32_t k = 1; k < cond->nkids; ++k) {
        const double e = pjdsel(ctx, sqtchild(cond, k));
        // Treats the alternatives as independent and takes off their overlap: 0.1 and 0.33 give
        // 0.43 - 0.033 = 0.397, which keeps the result within 0 to 1.
        s = e + s - e * s;
      }
      return s;
    }
    case SQL_LAND: {
      // Also assumes independence: 0.1 and 0.33 give 0.033.
      double s = 1;
      for (int32_t k = 0; k < cond->nkids; ++k) s *= pjdsel(ctx, sqtchild(cond, k));
      return s;
    }
    case SQL_LNOT:
      return 1 - pjdsel(ctx, sqtchild(cond, 0));
    case SQL_IN:
    case SQL_NIN:
    case SQL_TIN:
    case SQL_TNIN: {
      const sql_node_t *right = sqtchild(cond, 1);
      if (right != nullptr && right->code == SQL_SET) {
        const sql_node_t *first = sqtchild(right, 0);
        // Only the first item is looked at, so a range further down the list does not change the
        // estimate.
        const double s = first != nullptr && first->code == SQL_RANB ? m[PJD_M_INRANGE] : m[PJD_M_IN];
        return cond->code == SQL_NIN || cond->code == SQL_TNIN ? 1 - s : s;
      }
      if (right != nullptr && right->code == SQL_SUBC) return m[PJD_M_IN];
      return m[PJD_M_OTHER];
    }
    case SQL_INX:
    case SQL_INXM:
      return m[PJD_M_IN];
    case SQL_NINX:
    case SQL_NIXM:
      return 1 - m[PJD_M_IN];
    case SQL_CONT:
      return m[PJD_M_CONT];
    case SQL_CEQ:
      return m[PJD_M_EQ];
    case SQL_CNE:
      return 1 - m[PJD_M_EQ];
    case SQL_CLT:
    case SQL_CLE:
    case SQL_CGT:
    case SQL_CGE:
      return m[PJD_M_RANGE];
    default:
      return m[PJD_M_OTHER];
  }
}

void pjdsetpgbinfo(pjd_pgbinfo_fn fn) { pgbinfo = fn; }

void pjdsize(sql_stmtctx_t *ctx, sql_node_t *node, sqx_step_t *step) {
  if (node == nullptr || step == nullptr) return;
  const double *m = ctx->magic != nullptr ? ctx->magic : pjdmagicdflt;
  // REPS takes its rows from the sources in child 3 below, so child 1 is not used as its input.
  const sql_node_t *input = node->code == SQL_REPS ? nullptr : sqtchild(node, 1);
  const bool hasin = input != nullptr && !sqtisleaf(input) && input->data != nullptr;
  const double in = hasin ? rowsof(input, 0) : m[PJD_M_SRCROWS];
  // For two-input nodes child 1 is a container whose first two children are the inputs; an input
  // without a step counts as PJD_M_SRCROWS rows.
  const sql_node_t *pair = sqtchild(node, 1);
  const bool haspair = pair != nullptr && !sqtisleaf(pair);
  const double left = rowsof(haspair ? sqtchild(pair, 0) : nullptr, m[PJD_M_SRCROWS]);
  const double right = rowsof(haspair ? sqtchild(pair, 1) : nullptr, m[PJD_M_SRCROWS]);
  const double sel = pjdsel(ctx, sqtchild(node, 2)) * pjdsel(ctx, sqtchild(node, 3));
  double rows = 0, s = 1;
  double width = rowwidth(node);
  switch (node->code) {
    case SQL_EXTR:
    case SQL_SOB:
      s = sel;
      rows = sel * m[node->code == SQL_EXTR ? PJD_M_SRCROWS : PJD_M_SOBROWS];
      break;
    case SQL_UNIO:
    case SQL_UALL:
      rows = cappedsum(left, right);
      // With the default factor, inputs of 100 and 50 rows give 150 for UALL and 120 for UNIO.
      if (node->code == SQL_UNIO) rows = pjdmul(rows, m[PJD_M_DISTINCT]);
      break;
    case SQL_XCPT:
    case SQL_XALL:
      rows = left - right > 0 ? left - right : 0;
      if (node->code == SQL_XCPT) rows = pjdmul(rows, m[PJD_M_DISTINCT]);
      break;
    case SQL_NSCT:
    case SQL_NALL:
      // Inputs of 100 and 40 rows give 20 by default, and 16 once NSCT applies the distinct
      // factor.
      rows = pjdmul(left < right ? left : right, m[PJD_M_NSCT]);
      if (node->code == SQL_NSCT) rows = pjdmul(rows, m[PJD_M_DISTINCT]);
      break;
    case SQL_OTRU:
      rows = cappedsum(left, right);
      break;
    case SQL_SRC: {
      s = sel;
      double base = m[PJD_M_SRCROWS];
      const sql_node_t *tabl = sqtchild(node, 1);
      const auto *ref = tabl != nullptr && tabl->code == SQL_TABL
                            ? static_cast<const sql_tabref_t *>(tabl->tabl.tabref)
                            : nullptr;
      if (ref != nullptr) {
        // maxobs wins over nobs; a negative count is passed over, while 0 is taken as a real
        // count.
        if (ref->maxobs >= 0) base = static_cast<double>(ref->maxobs);
        else if (ref->nobs >= 0) base = static_cast<double>(ref->nobs);
      }
      rows = pjdmul(base, sel);
      break;
    }
    case SQL_FIL:
      s = pjdsel(ctx, sqtchild(node, 2));
      rows = pjdmul(in, s);
      break;
    case SQL_JOIN:
    case SQL_OTRJ:
      s = sel;
      // Applying the selectivity before the second input keeps the intermediate product small, so
      // pjdmul caps less often. Inner and outer joins share the formula: 1000 and 500 rows at 0.1
      // give 50000.
      rows = pjdmul(pjdmul(left, sel), right);
      break;
    case SQL_UNIQ:
      // The distinct factor goes into the selectivity alone; the row count stays that of the
      // input.
      rows = in;
      s = m[PJD_M_DISTINCT];
      break;
    case SQL_AGGR:
      // Without a group list in child 3 the summary is a single row.
      rows = sqtchild(node, 3) != nullptr ? pjdmul(in, m[PJD_M_GROUPROWS]) : 1;
      break;
    case SQL_SORT:
      rows = in;
      break;
    case SQL_REPS: {
      rows = 1;
      const sql_node_t *srcs = sqtchild(node, 3);
      // Starts from 1 and multiplies the sources together; empty slots are skipped and a source
      // without a step counts as PJD_M_SRCROWS rows.
      for (int32_t k = 0; srcs != nullptr && !sqtisleaf(srcs) && k < srcs->nkids; ++k)
        if (const sql_node_t *e = sqtchild(srcs, k)) rows = pjdmul(rows, rowsof(e, m[PJD_M_SRCROWS]));
      break;
    }
    case SQL_XPGB:
    case SQL_XPJN: {
      pjd_pgbinfo_t info{};
      // When no callback is set or it returns a negative value, control falls through to the
      // default case, with its message and the input's rows.
      if (pgbinfo != nullptr && input != nullptr && pgbinfo(ctx, input->data, &info) >= 0) {
        rows = info.groupcols < 1 ? 1 : pjdmul(m[PJD_M_GROUPROWS], info.tabrows);
        width = info.rowlen > 0 ? info.rowlen : 0;
        break;
      }
      [[fallthrough]];
    }
    default:
      xpmsg(SQL_MSGGROUP, kMsgNoSize, sqlcodename(ctx, node->code));
      rows = hasin ? in : m[PJD_M_SRCROWS];
      break;
  }
  // Rounding up keeps a small positive estimate at one row or more, so it does not turn the
  // products of the nodes above into 0; an estimate of 0 stays 0.
  rows = std::ceil(rows);
  const double bytes = rows > 0 ? std::ceil(pjdmul(rows, width)) : 0;
  step->estrows = rows;
  step->estsel = s;
  step->estbytes = bytes;
  if ((ctx->opts.optflags & SQL_OPT_PJD) != 0 || sqltrace(ctx, "pjdsize$"))
    xpmsg(SQL_MSGGROUP, kMsgSizeTrace, sqlcodename(ctx, node->code), rows, static_cast<int32_t>(width), s, bytes);
}
