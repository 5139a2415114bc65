// The translation of a pushed-down WHERE tree into the Java condition of the generated record reader, the
// names of its comparison methods and the operator table the translation walks.
#include <cstdint>
#include <cstring>
#include <string>

#include "hpsayj.h"
#include "whinitj.h"
#include "whnode.h"

const hp_jop_t hpsayj_optab[38] = {
    {" || ", 220, 0, 1},   {" && ", 221, 0, 0},   {" !", 222, 2, 1},      {" IS NULL", 249, 1, 1},
    {" IS NOT NULL", 250, 1, 1}, {", ", 380, 0, 1}, {" == ", 260, 0, 0},  {" != ", 261, 0, 0},
    {" < ", 262, 0, 0},    {" <= ", 263, 0, 0},   {" > ", 264, 0, 0},     {" >= ", 265, 0, 0},
    {" == ", 270, 0, 1},   {" != ", 271, 0, 1},   {" < ", 272, 0, 1},     {" <= ", 273, 0, 1},
    {" > ", 274, 0, 1},    {" >= ", 275, 0, 1},   {" ~ ", 255, 0, 0},     {" !~ ", 256, 0, 0},
    {" + ", 280, 0, 1},    {" - ", 281, 0, 1},    {" * ", 282, 0, 1},     {" / ", 283, 0, 1},
    {" % ", 306, 0, 1},    {" ^ ", 305, 0, 1},    {" ** ", 285, 0, 1},    {" -", 284, 2, 0},
    {" + ", 300, 0, 1},    {" <> ", 360, 0, 0},   {" >< ", 361, 0, 0},    {" MIN ", 362, 0, 0},
    {" MAX ", 363, 0, 0},  {" LIKE ", 245, 0, 0}, {" NOT LIKE ", 246, 0, 0}, {" ? ", 247, 0, 0},
    {" !? ", 248, 0, 0},   {" ", 29999, 3, 0},
};

namespace {

const char *syllable(int32_t kind) {
  static const char *const names[6] = {"eq", "ne", "lt", "le", "gt", "ge"};
  return kind >= WH_CEQ && kind <= WH_CGE ? names[kind - WH_CEQ] : "";
}

const hp_jop_t *lookup(int32_t kind) {
  const hp_jop_t *e = hpsayj_optab;
  while (e->kind != 29999 && e->kind != kind) ++e;
  return e;
}

const char *littext(const wh_node_t *n, int32_t *len) {
  *len = n->u.litc.len;
  return n->u.litc.text != nullptr ? n->u.litc.text : n->u.litc.buf;
}

bool ismissing(double v) {
  uint64_t bits = 0;
  std::memcpy(&bits, &v, 8);
  return (bits >> 48) == 0xFFFF;
}

int32_t colwidth(const wh_node_t *col) {
  if (col->u.name.collen > 0) return col->u.name.collen;
  return col->vtype < 0 ? -col->vtype : col->vtype;
}

constexpr const char *kIndent = "                ";   // 16 blanks
constexpr const char *kCall = "                  ";   // 18 blanks
constexpr const char *kOper = "                   ";  // 19 blanks

hs_rc_t inline_in(hs_fsctx_t *ctx, const wh_node_t *node, hp_jout_t *out, const hp_hdacc_t *job) {
  const wh_node_t *col = whgetkid(node, 0), *set = whgetkid(node, 1);
  if (col == nullptr || set == nullptr) return HP_RC_NOREADER;
  char off[33], len[33], pos[33];
  hs_rc_t rc = hpsayjnum(ctx, static_cast<uint64_t>(col->u.name.offset), off);
  if (rc == 0) rc = hpsayjnum(ctx, static_cast<uint64_t>(colwidth(col)), len);
  if (rc != 0) return rc;
  const bool numeric = col->vtype < 0;
  wh_node_t *const *list = numeric ? job->innum : job->inchar;
  const int32_t count = numeric ? job->ninnum : job->ninchar;
  int32_t k = -1;
  for (int32_t i = 0; i < count && k < 0; ++i) {
    int32_t eq = 0;
    (void)whtreeeq(ctx, list[i], set, &eq);
    if (eq != 0) k = i;
  }
  if (k < 0) return HP_RC_NOREADER;
  if ((rc = hpsayjint(ctx, k, pos)) != 0) return rc;
  const bool nin = node->kind == WH_NIN;
  const char *fn = numeric ? (nin ? "evalnin_n (contents, i+" : "evalin_n (contents, i+")
                           : (nin ? "evalnin_c (contents, i+" : "evalin_c (contents, i+");
  return hpsayjput(out, kCall, fn, off, ", ", len, numeric ? ", insetn" : ", insetc", pos, ")");
}

}  // namespace

int32_t hpsayjmcode(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, 8);
  const uint32_t comp = static_cast<uint32_t>(~(bits >> 40)) & 0xFFu;
  if (comp == 45) return 1;
  if (comp >= 65 && comp <= 90) return static_cast<int32_t>(comp) - 62;
  return 2;
}

void hpsayjnname(int32_t width, int32_t kind, char out[16]) {
  std::strcpy(out, "wh_n_");
  std::strcat(out, syllable(kind));
  const size_t at = std::strlen(out);
  out[at] = '_';
  out[at + 1] = width >= 2 && width <= 8 ? static_cast<char>('0' + width) : '_';
  out[at + 2] = 0;
}

void hpsayjcname(int32_t kind, int32_t shape, char out[32]) {
  static const char *const shapes[4] = {"lt_varlen", "eq_varlen", "gt_varlen", "0"};
  std::strcpy(out, "wh_c_");
  std::strcat(out, syllable(kind));
  std::strcat(out, "_clitlen_");
  std::strcat(out, shape >= 0 && shape <= 3 ? shapes[shape] : "");
}

hs_rc_t hpsayjcmp(hs_fsctx_t *ctx, const wh_node_t *node, hp_jout_t *out, const hp_hdacc_t *job) {
  if (node == nullptr) return 0;
  if (node->kind == WH_IN || node->kind == WH_NIN) return inline_in(ctx, node, out, job);
  if (node->kind < WH_CEQ || node->kind > WH_CGE) return 0;
  const wh_node_t *col = whgetkid(node, 0), *lit = whgetkid(node, 1);
  if (col == nullptr || lit == nullptr) return HP_RC_NOREADER;
  char off[33];
  hs_rc_t rc = hpsayjnum(ctx, static_cast<uint64_t>(col->u.name.offset), off);
  if (rc != 0) return rc;
  const int32_t c = colwidth(col);
  if (lit->kind == WH_LITN) {
    // Numeric columns of 1 or 2 bytes get no methods; the delivery evaluates such clauses itself.
    if (c < 3 || c > 8) return HP_RC_NOREADER;
    char name[16];
    hpsayjnname(c, node->kind, name);
    const double v = lit->u.litn.value;
    if (ismissing(v)) {
      char code[33];
      if ((rc = hpsayjint(ctx, hpsayjmcode(v), code)) != 0) return rc;
      return hpsayjput(out, kCall, name, "(contents, i+", off, ", (int)", code, " )");
    }
    char text[65];
    if ((rc = hpsayjdbl(ctx, v, text)) != 0) return rc;
    return hpsayjput(out, kCall, name, "(contents, i+", off, " , (double)", text, " )");
  }
  if (lit->kind != WH_LITC) return 0;
  int32_t l = 0;
  const char *bytes = littext(lit, &l);
  char clen[33];
  if ((rc = hpsayjnum(ctx, static_cast<uint64_t>(c), clen)) != 0) return rc;
  char name[32];
  if (l == 0) {
    hpsayjcname(node->kind, 3, name);
    return hpsayjput(out, kCall, name, "(contents, i+", off, ", ", clen, ")");
  }
  int32_t found = -1;
  for (int32_t i = 0; i < job->nlit && found < 0; ++i)
    if (job->lits[i].len == l && std::memcmp(job->lits[i].bytes, bytes, static_cast<size_t>(l)) == 0) found = i;
  if (found < 0) return HP_RC_NOREADER;
  char pos[33];
  if ((rc = hpsayjint(ctx, found, pos)) != 0) return rc;
  hpsayjcname(node->kind, l < c ? 0 : l == c ? 1 : 2, name);
  if (l == c) return hpsayjput(out, kCall, name, "(contents, i+", off, " , lit", pos, ")");
  return hpsayjput(out, kCall, name, "(contents, i+", off, " , ", clen, " , lit", pos, ")");
}

hs_rc_t hpsayjwhere(hs_fsctx_t *ctx, const wh_node_t *node, hp_jout_t *out, const hp_hdacc_t *job) {
  if (node == nullptr || node->kind <= 35) return 0;
  const hp_jop_t *row = lookup(node->kind);
  hs_rc_t rc = 0;
  const bool paren = row->paren == 1 || row->paren == 2;
  if (paren && (rc = hpsayjput(out, kIndent, "(")) != 0) return rc;
  const int32_t kids = whkidcount(node);
  const std::string oper = std::string(kOper) + row->text + " ";
  if ((row->cls == 0 || row->cls == 1) && node->kind >= WH_CEQ && node->kind <= WH_CGE) {
    rc = hpsayjcmp(ctx, node, out, job);
  } else if (row->cls == 0) {
    for (int32_t i = 0; i < kids && rc == 0; ++i) {
      rc = hpsayjwhere(ctx, whgetkid(node, i), out, job);
      if (rc == 0 && i + 1 < kids) rc = hpsayjput(out, oper.c_str());
    }
  } else if (row->cls == 2) {
    for (int32_t i = 0; i < kids && rc == 0; ++i) {
      const wh_node_t *kid = whgetkid(node, i);
      rc = hpsayjput(out, oper.c_str());
      const bool and_kid = kid != nullptr && kid->kind == WH_LAND;
      if (rc == 0 && and_kid) rc = hpsayjput(out, kIndent, "(");
      if (rc == 0) rc = hpsayjwhere(ctx, kid, out, job);
      if (rc == 0 && and_kid) rc = hpsayjput(out, kIndent, ")");
    }
  } else if (node->kind == WH_IN || node->kind == WH_NIN) {
    rc = hpsayjcmp(ctx, node, out, job);
  }
  if (rc == 0 && paren) rc = hpsayjput(out, kIndent, ")");
  return rc;
}
