// WHERE text rendering for traces and messages.
#include "whtotext.h"

#include <cstdio>
#include <cstring>

#include "hslog.h"
#include "hsmem.h"
#include "hsutil.h"

// Turns a WHERE tree into text by walking it recursively and appending to one growing buffer.
// Operators are drawn from this table, which gives their word, its place among the children and
// whether parentheses go round the result; kinds without a row have rules of their own in node. An
// AND of two equalities comes out as ((a=1) and (b=2)). The walkers pass a status upward and stop
// at the first failure, and whtotext owns the buffer until it hands the finished text to its
// caller.
const wh_opent_t wh_optab[] = {
    {" or ", WH_LOR, 0, 1},          {" and ", WH_LAND, 0, 1},      {"not ", WH_LNOT, 2, 1},
    {" is null ", WH_ISNL, 1, 1},    {" is not null ", WH_NTNL, 1, 1}, {", ", WH_SET, 0, 1},
    {", ", WH_STNX, 0, 1},           {"=", WH_CEQ, 0, 1},           {" not = ", WH_CNE, 0, 1},
    {"<", WH_CLT, 0, 1},             {"<=", WH_CLE, 0, 1},          {">", WH_CGT, 0, 1},
    {">=", WH_CGE, 0, 1},            {"=:", WH_CTEQ, 0, 1},         {" not =: ", WH_CTNE, 0, 1},
    {"<:", WH_CTLT, 0, 1},           {"<=:", WH_CTLE, 0, 1},        {">:", WH_CTGT, 0, 1},
    {">=:", WH_CTGE, 0, 1},          {" =* ", WH_SDX, 0, 0},        {" not =* ", WH_NSDX, 0, 0},
    {"+", WH_AADD, 0, 1},            {"-", WH_ASUB, 0, 1},          {"*", WH_AMUL, 0, 1},
    {"/", WH_ADIV, 0, 1},            {"<>", WH_MAX, 0, 1},          {"><", WH_MIN, 0, 1},
    {"**", WH_APOW, 0, 1},           {"-", WH_ANEG, 2, 0},          {"||", WH_CONC, 0, 1},
    {" thru ", WH_RANB, 0, 0},       {" thru ^", WH_RANL, 0, 0},    {" ^thru ", WH_RANH, 0, 0},
    {" ^thru ^", WH_RANN, 0, 0},     {" like ", WH_LIKE, 0, 0},     {" not like ", WH_NLKE, 0, 0},
    {" contains ", WH_CONT, 0, 0},   {" not contains ", WH_NCON, 0, 0}, {"            ", 29999, 3, 0},
};

namespace {

// Applies to packed lists only: one of 30 values shows 25 and then <30 less 25, that is 5, more>.
// The children of a set node are all written.
constexpr int kMaxList = 25;

// The leaf kinds whose payload begins with a name and its length (the name kinds and WH_FUNC).
bool hasname(int16_t kind) {
  return kind == WH_NAME || kind == WH_FNAM || kind == WH_WNAM || kind == WH_ANAM || kind == WH_HNAM ||
         kind == WH_XNAM || kind == WH_FUNC;
}

// Appends n bytes, growing the buffer when needed; a length of 0 or less adds nothing and
// succeeds.
hs_rc_t put(wh_textbuf_t *t, const char *s, int32_t n) {
  if (n <= 0) return 0;
  // The test with <= keeps at least one byte spare after each append. With cap 80, len 70 and n 10
  // the buffer grows to 170 although the bytes would just fit.
  if (t->cap <= t->len + n) {
    int32_t cap = t->cap + n + 80;
    auto *nt = static_cast<char *>(hsrealloc(t->text, static_cast<size_t>(cap)));
    // The text pointer and capacity are replaced only after success, so whtotext still has the
    // earlier pointer to free.
    if (nt == nullptr) return HSTRACE(WH_RC_NOMEM);
    t->text = nt;
    t->cap = cap;
  }
  std::memcpy(t->text + t->len, s, static_cast<size_t>(n));
  t->len += n;
  return 0;
}

hs_rc_t putstr(wh_textbuf_t *t, const char *s) { return put(t, s, static_cast<int32_t>(std::strlen(s))); }

hs_rc_t putnum(wh_textbuf_t *t, double d) {
  // A missing value is written as a single period, before %g could see it.
  if (hsismiss(d)) return putstr(t, ".");
  char b[64];
  // The %g format keeps six significant digits, so 1234567 reads 1.23457e+06: the text is for
  // reading, not for recovering the exact value.
  int n = std::snprintf(b, sizeof b, "%g", d);
  return put(t, b, n);
}

// A character literal between single quotes (double quotes when it begins with a single quote), quoted in
// the scratch buffer; a text longer than the buffer leaves room for is cut to 32766 bytes.
hs_rc_t putquoted(wh_textbuf_t *t, const char *s, int32_t n) {
  if (n < 0) n = 0;
  // Two bytes are held back for the quotes, so the longest literal, 32766 bytes and 2 quotes,
  // fills the scratch buffer exactly.
  if (n > WH_SCRATCH - 2) n = WH_SCRATCH - 2;
  char q = n > 0 && s[0] == '\'' ? '"' : '\'';
  t->scratch[0] = q;
  if (n > 0) std::memcpy(t->scratch + 1, s, static_cast<size_t>(n));
  t->scratch[n + 1] = q;
  return put(t, t->scratch, n + 2);
}

// Searches the table in order and ends at the 29999 row, which is returned for a kind without a
// row. That row has position 3 and no parentheses, which leads node to its inner switch.
const wh_opent_t &oprow(int kind) {
  const wh_opent_t *e = wh_optab;
  while (e->kind != 29999 && e->kind != kind) ++e;
  return *e;
}

hs_rc_t node(wh_textbuf_t *t, const wh_node_t *n, int depth);

// Writes the children from index from onward with the separator only between them; when there are
// none, nothing is written.
hs_rc_t kids(wh_textbuf_t *t, const wh_node_t *n, int32_t from, const char *sep, int depth) {
  int32_t c = whkidcount(n);
  for (int32_t i = from; i < c; ++i) {
    if (i > from) {
      hs_rc_t rc = putstr(t, sep);
      if (rc != 0) return rc;
    }
    hs_rc_t rc = node(t, whgetkid(n, i), depth + 1);
    if (rc != 0) return rc;
  }
  return 0;
}

hs_rc_t node(wh_textbuf_t *t, const wh_node_t *n, int depth) {
  if (n == nullptr) return putstr(t, "/* NULL */");
  if (n->kind < WH_FIRSTOP) return whvaltext(t, n);
  // Past this depth the sub-tree is cut to three dots and the status stays 0, so the rest of the
  // text is still built. Leaves were handled above and are written at any depth.
  if (depth > 4 * WH_MAXDEPTH) return putstr(t, "...");
  const wh_opent_t &row = oprow(n->kind);
  hs_rc_t rc = 0;
  if (row.parens != 0 && (rc = putstr(t, "(")) != 0) return rc;
  int32_t c = whkidcount(n);
  switch (row.position) {
    case 0:
      rc = kids(t, n, 0, row.text, depth);
      break;
    // The word follows each child and brings its own blanks, so an is-null test on x reads (x is
    // null ) with a blank before the parenthesis.
    case 1:
      for (int32_t i = 0; i < c && rc == 0; ++i) {
        rc = node(t, whgetkid(n, i), depth + 1);
        if (rc == 0) rc = putstr(t, row.text);
      }
      break;
    // The word goes before the child: a NOT over x=1 reads (not (x=1)), while a negated 5 has no
    // parentheses in its row and reads -5.
    case 2:
      for (int32_t i = 0; i < c && rc == 0; ++i) {
        rc = putstr(t, row.text);
        if (rc == 0) rc = node(t, whgetkid(n, i), depth + 1);
      }
      break;
    default:
      switch (n->kind) {
        case WH_BETW:
        case WH_NBTW:
          // Child 0 is the tested operand, children 1 and 2 are the bounds in the order written.
          rc = node(t, whgetkid(n, 0), depth + 1);
          if (rc == 0) rc = putstr(t, n->kind == WH_BETW ? " between " : " not between ");
          if (rc == 0) rc = node(t, whgetkid(n, 1), depth + 1);
          if (rc == 0) rc = putstr(t, " and ");
          if (rc == 0) rc = node(t, whgetkid(n, 2), depth + 1);
          break;
        case WH_IN:
        case WH_NIN:
        case WH_TIN:
        case WH_TNIN: {
          const char *w = n->kind == WH_IN ? " in (" : n->kind == WH_NIN ? " not in (" : n->kind == WH_TIN ? " in: (" : " not in: (";
          rc = node(t, whgetkid(n, 0), depth + 1);
          if (rc == 0) rc = putstr(t, w);
          const wh_node_t *set = whgetkid(n, 1);
          if (rc == 0) {
            // The members of a set node are listed directly, because going through node would add
            // the set row's own parentheses inside those of the IN. A packed list is a leaf and
            // takes the other branch, as does a null set.
            if (set != nullptr && set->kind >= WH_FIRSTOP) {
              rc = kids(t, set, 0, ", ", depth + 1);
            } else {
              rc = node(t, set, depth + 1);
            }
          }
          if (rc == 0) rc = putstr(t, ")");
          break;
        }
        case WH_FLST:
          rc = whoptext(t, n);
          break;
        default:
          // An operator kind with neither a row nor a rule becomes a visible marker instead of an
          // error.
          rc = putstr(t, "?special?");
          break;
      }
      break;
  }
  // The closing parenthesis depends on the same row as the opening one, so the two stay paired
  // when nothing fails.
  if (rc == 0 && row.parens != 0) rc = putstr(t, ")");
  return rc;
}

}  // namespace

// Writes a function call: child 0 supplies the name, the children from 1 on are the arguments, as
// in SUBSTR(x, 1, 2).
hs_rc_t whoptext(wh_textbuf_t *t, const wh_node_t *n) {
  const wh_node_t *name = whgetkid(n, 0);
  hs_rc_t rc = 0;
  // Only a name leaf carries a name; any other first child (a stored tree may hold one) has none to show.
  if (name != nullptr && hasname(name->kind)) {
    rc = put(t, name->u.name.name, whtrimlen(name->u.name.name, name->u.name.namelen));
  }
  if (rc == 0) rc = putstr(t, "(");
  // Starts at 1 even if child 0 had no name to show, so that child never appears as an argument.
  if (rc == 0) rc = kids(t, n, 1, ", ", 0);
  if (rc == 0) rc = putstr(t, ")");
  return rc;
}

hs_rc_t whvaltext(wh_textbuf_t *t, const wh_node_t *n) {
  char b[64];
  switch (n->kind) {
    case WH_NULL:
      // This leaf adds no text; the marker for a null pointer comes from node.
      return 0;
    case WH_NAME:
    case WH_FNAM:
    case WH_WNAM:
    case WH_ANAM:
      return put(t, n->u.name.name, whtrimlen(n->u.name.name, n->u.name.namelen));
    case WH_LITN:
      return putnum(t, n->u.litn.value);
    case WH_LITC:
    case WH_LABL:
      // Without a text pointer the literal is taken from the buffer inside the node.
      return putquoted(t, n->u.litc.text != nullptr ? n->u.litc.text : n->u.litc.buf, n->u.litc.len);
    case WH_STAR:
      return putstr(t, "*");
    case WH_USER:
      return putstr(t, "USER");
    case WH_FMT: {
      // A format without a name gets F; width and decimals follow only when set. Width 8 with 2
      // decimals reads F8.2, and DATE with width 9 reads DATE9. including the period.
      hs_rc_t rc = n->u.fmt.namelen > 0 ? put(t, n->u.fmt.name, n->u.fmt.namelen) : putstr(t, "F");
      if (rc == 0 && n->u.fmt.width > 0) rc = put(t, b, std::snprintf(b, sizeof b, "%d", n->u.fmt.width));
      if (rc == 0) rc = putstr(t, ".");
      if (rc == 0 && n->u.fmt.decimals != 0) rc = put(t, b, std::snprintf(b, sizeof b, "%d", n->u.fmt.decimals));
      return rc;
    }
    case WH_FUNC:
      return put(t, n->u.func.name, whtrimlen(n->u.func.name, n->u.func.namelen));
    case WH_SETN: {
      auto *d = static_cast<const double *>(n->u.set.list);
      // Without a list pointer the count is not believed and nothing is written.
      int32_t cnt = d != nullptr ? n->u.set.count : 0;
      for (int32_t i = 0; i < cnt; ++i) {
        if (i == kMaxList) return put(t, b, std::snprintf(b, sizeof b, "<%d more>", cnt - i));
        hs_rc_t rc = putnum(t, d[i]);
        if (rc == 0) rc = putstr(t, ",");
        if (rc != 0) return rc;
      }
      return 0;
    }
    case WH_SETC: {
      auto *p = static_cast<const char *>(n->u.set.list);
      int32_t w = n->u.set.width;
      // A width below 1 also gives an empty list, since the elements are found by stepping through
      // the list in units of the width.
      int32_t cnt = p != nullptr && w >= 1 ? n->u.set.count : 0;
      for (int32_t i = 0; i < cnt; ++i) {
        if (i == kMaxList) return put(t, b, std::snprintf(b, sizeof b, "<%d more>", cnt - i));
        hs_rc_t rc = i > 0 ? putstr(t, ",") : 0;
        // The offset is computed in 64 bits because index times width can exceed 32 bits.
        const char *e = p + static_cast<int64_t>(i) * w;
        // The last byte of each slot is not counted as text: with width 9, element 2 starts at
        // byte 18 and shows at most 8 bytes.
        if (rc == 0) rc = putquoted(t, e, whtrimlen(e, w - 1));
        if (rc != 0) return rc;
      }
      return 0;
    }
    default:
      return putstr(t, "??leaf??");
  }
}

hs_rc_t whnodetext(wh_textbuf_t *t, const wh_node_t *n) { return node(t, n, 0); }

hs_rc_t whtotext(void *holder, char **out) {
  if (out == nullptr) return HSTRACE(WH_RC_BADTREE);
  *out = nullptr;
  // A null holder is treated like an empty tree and yields the null marker as its text, not an
  // error.
  const wh_node_t *root = holder != nullptr ? *static_cast<wh_node_t *const *>(holder) : nullptr;
  // Record and scratch buffer share one block, so freeing the record ends both; the text is
  // separate because it grows and outlives them.
  auto *rec = static_cast<wh_textbuf_t *>(hsmalloc(sizeof(wh_textbuf_t) + WH_SCRATCH));
  char *text = static_cast<char *>(hsmalloc(80));
  if (rec == nullptr || text == nullptr) {
    hsfree(rec);
    hsfree(text);
    return HSTRACE(WH_RC_NOMEM);
  }
  rec->cap = 80;
  rec->len = 0;
  rec->text = text;
  rec->scratch = reinterpret_cast<char *>(rec + 1);
  hs_rc_t rc = node(rec, root, 0);
  // Copies the one terminating zero byte of the empty literal, so len then counts the terminator
  // too.
  if (rc == 0) rc = put(rec, "", 1);
  if (rc != 0) {
    hsfree(rec->text);
    hsfree(rec);
    return rc;
  }
  *out = rec->text;
  // Only the record goes; the text block now belongs to the caller.
  hsfree(rec);
  return 0;
}

const char *whplantext(const wh_plan_t *plan) {
  return plan != nullptr && plan->text != nullptr ? plan->text : "<null tree>";
}
