// The source lines of a parallel join in the method listing.
#include "pllj.h"

#include "sqtnode.h"
#include "xpline.h"

namespace {

// The libref without its trailing blanks (at most 8 characters).
int32_t reflen(const char *libref) {
  int32_t n = 8;
  while (n > 0 && (libref[n - 1] == ' ' || libref[n - 1] == '\0')) --n;
  return n;
}

void srcline(const sql_node_t *input, int32_t column) {
  if (input != nullptr && input->code == SQL_FIL) input = sqtchild(input, 1);
  if (input == nullptr || input->code != SQL_SRC) return;
  const sql_node_t *leaf = sqtchild(input, 1);
  if (leaf == nullptr || leaf->code != SQL_TABL) return;
  const sql_tablleaf_t &t = leaf->tabl;
  const auto *ref = static_cast<const sql_tabref_t *>(t.tabref);
  if (ref != nullptr && ref->aliaslen > 0)
    xpputs("%*tsqxsrc ( [%.*s].%.*s (alias = %.*s) )", column, reflen(t.libref), t.libref,
           static_cast<int32_t>(t.namelen), t.name, static_cast<int32_t>(ref->aliaslen), ref->alias);
  else
    xpputs("%*tsqxsrc ( [%.*s].%.*s )", column, reflen(t.libref), t.libref, static_cast<int32_t>(t.namelen),
           t.name);
  xpputline();
}

}  // namespace

void plljlstsrc(sql_node_t *node, int32_t column, int32_t code) {
  if (node == nullptr || code == SQL_XPJN) return;
  const sql_node_t *pair = sqtchild(node, 1);
  if (pair == nullptr) return;
  srcline(sqtchild(pair, 0), column);
  srcline(sqtchild(pair, 1), column);
}
