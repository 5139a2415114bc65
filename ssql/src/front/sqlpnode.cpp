// The node makers of the SQL grammar's actions over the statement pool of the current parse.
#include "sqlpnode.h"

#include <cstring>

#include "sqlctx.h"
#include "sqlparse.h"
#include "sqtnode.h"

namespace {

// Builds the nodes and leaves that grammar actions join into a parse tree, all from the memory of
// the current parse. The makers start from a zeroed node and add the code and, for a leaf, the
// token's text. Children live in a chain of blocks linked through more, which SQLPsetnode extends
// as needed and SQLPgetnode walks. Refused calls end the parse through sqlperror, so callers have
// no error result to test.
sql_node_t *newnode(void) {
  void *p = sqlpalloc(static_cast<int64_t>(sizeof(sql_node_t)), 0);
  if (p == nullptr) sqlperror(SQL_RC_NOSPACE, "SQLPmakenode: alloc of node failed");
  memset(p, 0, sizeof(sql_node_t));
  return static_cast<sql_node_t *>(p);
}

// The value's text: in the record up to 48 characters (a copied record's own buffer), else its pool copy.
const char *valtext(const sql_tokval_t *v) { return v->len <= SQLTK_INLINE ? v->text : v->ptr; }

char *poolcopy(const char *s, int32_t len, int32_t extra) {
  char *p = static_cast<char *>(sqlpalloc(len + extra, 0));
  if (p == nullptr) sqlperror(SQL_RC_NOSPACE, "allocation of string bytes failed");
  memcpy(p, s, static_cast<size_t>(len));
  if (extra) p[len] = 0;
  return p;
}

}  // namespace

sql_node_t *SQLPmakenode(int32_t code) {
  sql_node_t *n = newnode();
  n->code = static_cast<int16_t>(code);
  return n;
}

sql_node_t *SQLPmakename(int32_t code, const sql_tokval_t *value) {
  sql_node_t *n = SQLPmakenode(code);
  memset(n->name.name, ' ', sizeof(n->name.name));
  // A 40-character value gives namelen 32 and loses its last 8 characters here; an empty one
  // leaves 32 blanks.
  const int32_t len = value->len <= 0 ? 0 : (value->len < 32 ? value->len : 32);
  memcpy(n->name.name, valtext(value), static_cast<size_t>(len));
  n->name.namelen = static_cast<int16_t>(len);
  return n;
}

sql_node_t *SQLPmakelit(int32_t code, const sql_tokval_t *value) {
  sql_node_t *n = SQLPmakenode(code);
  const int32_t len = value->len < 0 ? 0 : value->len;
  n->litc.length = len;
  // The strict comparison keeps one byte of the buffer for the NUL.
  if (len < SQT_LITCBUF) {
    memcpy(n->litc.buf, value->text, static_cast<size_t>(len));
    n->litc.buf[len] = 0;
    n->litc.text = n->litc.buf;
  } else if (len == SQLTK_INLINE) {
    // 48 characters stay in the token record, but the leaf's buffer has no room for their NUL.
    n->litc.text = poolcopy(value->text, len, 1);
  } else {
    // Longer texts are shared with the token record, not copied, so the leaf relies on that memory
    // lasting as long as the tree.
    n->litc.text = value->ptr;
  }
  return n;
}

sql_node_t *SQLPmakestr(int32_t code, const sql_tokval_t *value) {
  sql_node_t *n = SQLPmakenode(code);
  const int32_t len = value->len < 0 ? 0 : value->len;
  n->extq.length = len;
  // No NUL is added to the copied text, so readers must go by length.
  n->extq.text = len <= SQLTK_INLINE ? poolcopy(value->text, len, 0) : value->ptr;
  return n;
}

void SQLPfreenode(sql_node_t *node) { sqtfree(sqlpst.ctx, &node); }

void SQLPsetnode(sql_node_t *parent, int32_t i, sql_node_t *child) {
  if (parent == nullptr) sqlperror(SQL_RC_INTERNAL, "SQLPsetnode: NULL parent node");
  if (child == nullptr && (i == -1 || i >= parent->nkids - 1))
    sqlperror(SQL_RC_INTERNAL, "SQLPsetnode: attempt to NULL last child");
  if (i == -1) i = parent->nkids;
  sql_node_t *blk = parent;
  for (int32_t b = 0; b < i / SQT_SLOTS; b++) {
    if (blk->more == nullptr) {
      if (child == nullptr) sqlperror(SQL_RC_INTERNAL, "SQLPsetnode: attempt to NULL past narg");
      // An overflow block is itself a zeroed node; the child count stays in the first block alone.
      blk->more = newnode();
    }
    blk = blk->more;
  }
  sql_node_t *&slot = blk->kids[i % SQT_SLOTS];
  // A filled slot must be cleared with a null child before it can take another.
  if (slot != nullptr && child != nullptr) sqlperror(SQL_RC_INTERNAL, "SQLPsetnode: child already set");
  slot = child;
  // Setting child 4 of a node with 2 children makes the count 5 and leaves children 2 and 3 null.
  if (i >= parent->nkids) parent->nkids = i + 1;
}

sql_node_t *SQLPgetnode(sql_node_t *parent, int32_t i) {
  const char *msg = "SQLPgetnode: asked for child beyond parent's range";
  if (parent == nullptr || i < 0) sqlperror(SQL_RC_INTERNAL, msg);
  sql_node_t *blk = parent;
  for (int32_t b = 0; b < i / SQT_SLOTS; b++) {
    blk = blk->more;
    if (blk == nullptr) sqlperror(SQL_RC_INTERNAL, msg);
  }
  return blk->kids[i % SQT_SLOTS];
}
