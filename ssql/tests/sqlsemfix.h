// The semantic suites' fixture: a statement context with the parser of the server's grammar, the SQL
// message lines of the test collected, and a scratch library of two tables, A(x, y) and B(y, z), reached
// through the member layer's column lookup; `resolve` turns the column names of a parsed tree into column
// symbols of those tables, as name resolution does for plain and qualified names.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hsglobal.h"
#include "sqlctxfix.h"
#include "sqlparse.h"
#include "sqlphase.h"
#include "sqlrslv.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqtwalk.h"
#include "vvgcb.h"
#include "vvexit.h"
#include "xomem.h"
#include "xomrow.h"
#include "xpline.h"
#include "xvcol.h"

class SqlSemFix : public SqlCtxFix {
 protected:
  // One table of the scratch library: an open member whose column name table and descriptors are its own.
  struct Table {
    const char *name;
    std::vector<std::string> cols;
    xo_member_t m{};
    hpde_vector_t vec{};
    xo_colent_t ent[4]{};
    xv_var_t desc[4]{};
    void *ptrs[4]{};
    char names[4][32]{};
    char labels[4][XV_LABELCAP]{};
    sql_tabref_t ref{};
  };

  void SetUp() override {
    SqlCtxFix::SetUp();
    ASSERT_EQ(vvinit(), 0);
    sqlphaseinit();
    xpsinkget(&oldsink_, &olduser_);
    (void)xpsinkset(collect, &lines);
    ASSERT_EQ(sqlparseinit(ctx), 0);
    sqlparserset(yyparse);
    ASSERT_EQ(sqlgrammar("vorn", nullptr), 0);
    ctx->opts.optflags |= SQL_OPT_GENERIC;
    maketable(a, 1);
    maketable(b, 2);
    maketable(c, 3);
    maketable(d, 4);
    maketable(e, 5);
  }
  void TearDown() override {
    (void)xpsinkset(oldsink_, olduser_);
    SqlCtxFix::TearDown();
  }

  // Column x of A is numeric with format COMMA10.2 and informat 8.; every other column is character of 4.
  void maketable(Table &t, int32_t tabno) {
    for (size_t i = 0; i < t.cols.size(); ++i) {
      const std::string &c = t.cols[i];
      std::memset(t.ent[i].name, ' ', 32);
      std::memcpy(t.ent[i].name, c.data(), c.size());
      const bool num = c == "x";
      t.ent[i].type = num ? 1 : 2;
      t.ent[i].length = num ? 8 : 4;
      t.ent[i].offset = static_cast<int64_t>(8 * i);
      xv_var_t &d = t.desc[i];
      std::memset(t.names[i], ' ', 32);
      std::memcpy(t.names[i], c.data(), c.size());
      d.name = t.names[i];
      d.namelen = static_cast<int16_t>(c.size());
      d.label = t.labels[i];
      d.length = num ? 8 : 4;
      d.flag[0] = num ? 1 : 2;
      d.pos = static_cast<int32_t>(i + 1);
      std::memset(d.desc[0], ' ', 32);
      std::memset(d.raw, ' ', 32);
      if (num) {
        std::memcpy(d.desc[0], "COMMA", 5);
        d.aw[0] = 10;
        d.aw[1] = 2;
        d.raw[0] = '8';
        d.aw[2] = 8;
      }
      t.ptrs[i] = &t.desc[i];
    }
    t.m.vector = &t.vec;
    t.m.memh = &t;
    t.m.reqcopy.flags = 1;
    t.m.reqcopy.nb.namelen = 1;
    std::memcpy(t.m.reqcopy.nb.name, t.name, 1);
    t.m.req = &t.m.reqcopy;
    std::memcpy(t.m.tag, "OFID", 4);
    t.m.openflags = 1 | 0x400;
    t.m.status = 1 | 0x400;
    t.m.coldesc = t.ent;
    t.m.colptr = t.ptrs;
    t.m.ncols = static_cast<int32_t>(t.cols.size());
    std::memcpy(t.ref.libref, "SCRATCH ", 8);
    std::memset(t.ref.name, ' ', 32);
    std::memcpy(t.ref.name, t.name, 1);
    t.ref.namelen = 1;
    t.ref.member = &t.m;
    t.ref.tabno = tabno;
    t.ref.tabbit = 1 << (tabno - 1);
    t.ref.ridlen = 8;
  }

  // The column symbol of a name in a table, through the member layer; null when the table lacks it.
  sql_sym_t *column(Table &t, sql_node_t *node, const char *name, int32_t len) {
    int32_t n = 0;
    if (xvfind(&t.m, name, len, &n) != 0) return nullptr;
    void *d = nullptr;
    if (xvname(&t.m, n, &d) != 0) return nullptr;
    auto *col = static_cast<xv_var_t *>(d);
    const int32_t typelen = col->flag[0] == 1 ? -col->length : col->length;
    return sqlsymvar(ctx, node, name, len, n, &t.ref, typelen, col);
  }
  // Every column name of the tree becomes a column symbol: a plain name of the first table that has it, a
  // qualified one (A.y) of its table; a table named A or B gets that table's reference. Function names and
  // aliases stay.
  void resolve(sql_node_t *tree) {
    sqt_walk_t w{ctx, tree, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w)) {
      if (n->code == SQL_TABL && n->tabl.namelen == 1) {
        const char c = n->tabl.name[0];
        if (c == 'A' || c == 'a') n->tabl.tabref = &a.ref;
        else if (c == 'B' || c == 'b') n->tabl.tabref = &b.ref;
        else if (c == 'C' || c == 'c') n->tabl.tabref = &this->c.ref;
        else if (c == 'D' || c == 'd') n->tabl.tabref = &d.ref;
        else if (c == 'E' || c == 'e') n->tabl.tabref = &e.ref;
      } else if (n->code == SQL_VDOT) {
        sql_node_t *q = sqtchild(n, 0), *c = sqtchild(n, 1);
        const char tn = q->name.name[0];
        Table &t = tn == 'B' || tn == 'b'   ? b
                   : tn == 'C' || tn == 'c' ? this->c
                   : tn == 'D' || tn == 'd' ? d
                   : tn == 'E' || tn == 'e' ? e
                                            : a;
        column(t, n, c->name.name, c->name.namelen);  // the VDOT node becomes the SYM node
        sqtwskip(ctx);
      } else if (n->code == SQL_NAME) {
        const char *nm = n->name.name;
        const int32_t len = n->name.namelen;
        if (column(a, n, nm, len) == nullptr) column(b, n, nm, len);
      }
    }
  }
  // The statement's tree, parsed from its text (a failure fails the test).
  sql_node_t *parse(const char *text) {
    sql_node_t *tree = nullptr;
    char *marked = nullptr;
    int32_t pos = -1;
    const hs_rc_t rc = sqlparse(ctx, text, &tree, nullptr, &marked, &pos);
    EXPECT_EQ(rc, 0) << text << " at " << pos;
    return tree;
  }
  // The generic tree print of a subtree, one line a node.
  std::string print(const sql_node_t *tree) {
    lines.clear();
    (void)sqltprint(ctx, tree);
    std::string s;
    for (std::string l : lines) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      if (!l.empty()) s += l + "\n";
    }
    lines.clear();
    return s;
  }
  // Whether a message line of the test holds `part`.
  bool saw(const std::string &part) const {
    for (const std::string &l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  static std::string text(const char *p, int32_t n) { return std::string(p, static_cast<size_t>(n)); }
  static std::string nameof(const sql_node_t *n) {
    if (n == nullptr) return "<none>";
    if (n->code == SQL_SYM) return text(sqlsymof(n)->name, sqlsymof(n)->namelen);
    if (n->code == SQL_STAR) return "*";
    if (n->code != SQL_NAME && n->code != SQL_ANAM && n->code != SQL_WNAM && n->code != SQL_FNAM) return "?";
    return text(n->name.name, n->name.namelen);
  }

  Table a{"A", {"x", "y"}};
  Table b{"B", {"y", "z"}};
  Table c{"C", {"x", "z"}};  // qualified references only
  Table d{"D", {"x", "y"}};  // likewise
  Table e{"E", {"y", "z"}};  // likewise
  std::vector<std::string> lines;

 private:
  static void collect(void *user, int, const char *text, int32_t len) {
    std::string s(text + (len > 0 ? 1 : 0), static_cast<size_t>(len > 0 ? len - 1 : 0));
    static_cast<std::vector<std::string> *>(user)->push_back(s);
  }
  xp_sink_t oldsink_ = nullptr;
  void *olduser_ = nullptr;
};
