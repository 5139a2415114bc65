// The fixture of the tagging, select-list, typing, aggregation and sub-query suites: statements parsed by the
// server's grammar and taken through the prepare phases in pipeline order (name resolution, normalisation,
// tagging, select-list assignment, typing, tagging, aggregation, sub-queries) over DICTIONARY tables, or
// over the scratch tables A(x, y) and B(y, z) of the semantic fixture for statements that change a table;
// the SQL message numbers a statement gave; and the golden harness of the prepare pipeline: corpus files of
// statements, each prepared by sqlprep up to the analysis tree planning starts from (flag 0x10) and printed
// with the generic tree print.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sqlaggr.h"
#include "sqlasgn.h"
#include "sqlprep.h"
#include "sqlsemfix.h"
#include "sqlsfr.h"
#include "sqlsubq.h"
#include "sqltagn.h"
#include "sqltran.h"
#include "sqltype.h"
#include "sqtedit.h"
#include "xkcat.h"

class SqlPrepFix : public SqlSemFix {
 protected:
  using Hook = std::function<void(sql_node_t *)>;
  // A fresh statement: the pools of the last one go.
  void fresh() {
    sqlctxreset(ctx);
    ASSERT_EQ(sqlctxpools(ctx), 0);
    ctx->status = 0;
    ctx->failkind = 0;
  }
  // Parses the statement and runs the phases up to typing; `hook` sees the tree before the select-list
  // assignment (a test grafts there what the grammar cannot write). With `local` the scratch tables'
  // columns are bound by the fixture instead of name resolution.
  sql_node_t *prepared(const std::string &text, const Hook &hook = nullptr, bool local = false) {
    fresh();
    sql_node_t *tree = parse(text.c_str());
    if (tree == nullptr) return nullptr;
    ctx->stmt = tree;
    lines.clear();
    if (local) {
      resolve(tree);
      // Literals get the types name resolution gives them.
      sqt_walk_t w{ctx, tree, -SQT_PRE, 0};
      while (sql_node_t *n = sqtwalk(&w))
        if (n->code == SQL_LITN) n->vtype = -8;
        else if (n->code == SQL_LITC) n->vtype = static_cast<int16_t>(n->litc.length);
    } else {
      sqlrslv(ctx);
    }
    sqltran(ctx, tree, 0, 0);
    sqltagn(ctx, 0);
    if (hook) hook(tree);
    sqlasgn(ctx);
    sqltype(ctx);
    return tree;
  }
  // The statement through typing, then the second tagging, aggregation and (without an error so far) the
  // sub-query phase with the third tagging, in pipeline order; `hook` sees the tree after aggregation. The
  // messages of the statement stay in `lines`.
  sql_node_t *aggregated(const std::string &text, const Hook &hook = nullptr, bool local = false) {
    sql_node_t *tree = prepared(text, nullptr, local);
    if (tree == nullptr) return nullptr;
    sqltagn(ctx, SQL_TAG_UNRESOLVED);
    sqlaggr(ctx);
    if (hook) hook(tree);
    if ((ctx->status & SQL_ST_ERROR) == 0) {
      sqlsubq(ctx);
      sqltagn(ctx, SQL_TAG_DROPLISTS | SQL_TAG_OUTER | SQL_TAG_PRE);
    }
    return tree;
  }
  // Parses the statement into a fresh statement and prepares it with the flags; the status word sqlprep
  // answered, or -1 when the text does not parse. The lines printed during the prepare stay in `lines`.
  int32_t prep(const std::string &text, uint32_t flags) {
    fresh();
    sql_node_t *tree = parse(text.c_str());
    if (tree == nullptr) return -1;
    ctx->stmt = tree;
    lines.clear();
    return sqlprep(ctx, flags);
  }
  // The outcome of one corpus statement: the status word when it is not 0 (or "no parse") and every line
  // printed during the prepare (each after "! "), then the analysis tree.
  std::string outcome(const std::string &text) {
    const int32_t st = prep(text, SQL_PREP_ANALYSE);
    std::string s;
    if (st < 0) {
      s = "! no parse\n";
    } else if (st != 0) {
      char head[32];
      std::snprintf(head, sizeof head, "! status 0x%x\n", static_cast<unsigned>(st));
      s = head;
    }
    for (std::string l : lines) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      s += "! " + l + "\n";
    }
    if (st >= 0) s += print(ctx->stmt);
    return s;
  }
  // A corpus file: "> statement" lines, each followed by its outcome up to the next blank line; "#" lines
  // are comments. Every statement must give its outcome; with SQLPREP_REGEN set the outcomes are written
  // back into the file instead, for review before they are committed.
  void golden(const std::string &path) {
    struct Case {
      std::string text, want;
    };
    std::vector<Case> cases;
    std::string head, line;
    {
      std::ifstream in(path);
      ASSERT_TRUE(in.good()) << path;
      bool inhead = true;
      Case *cur = nullptr;
      while (std::getline(in, line)) {
        if (inhead && line.rfind("#", 0) == 0) {
          head += line + "\n";
          continue;
        }
        inhead = false;
        if (line.rfind("> ", 0) == 0) {
          cases.push_back({line.substr(2), ""});
          cur = &cases.back();
        } else if (line.empty() || line[0] == '#') {
          cur = nullptr;
        } else if (cur != nullptr) {
          cur->want += line + "\n";
        }
      }
    }
    ASSERT_FALSE(cases.empty()) << path;
    const bool regen = std::getenv("SQLPREP_REGEN") != nullptr;
    std::ostringstream out;
    for (const Case &c : cases) {
      const std::string got = outcome(c.text);
      if (!regen) {
        EXPECT_EQ(got, c.want) << path << ": " << c.text;
      }
      out << "> " << c.text << "\n" << got << "\n";
    }
    if (regen) std::ofstream(path) << head << "\n" << out.str();
  }
  // The corpus files of a directory, in name order.
  static std::vector<std::string> corpus(const std::string &dir) {
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(dir))
      if (e.path().extension() == ".txt") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
  }
  // The statement through the sub-query phase, then (without an error so far) the WHERE pull-down and the
  // second normalisation, as the pipeline runs them; with `local` over the scratch tables A and B.
  sql_node_t *pulled(const std::string &text, bool local = false) {
    sql_node_t *tree = aggregated(text, nullptr, local);
    if (tree == nullptr || (ctx->status & SQL_ST_ERROR) != 0) return tree;
    sqlsfr(ctx);
    if ((ctx->status & SQL_ST_ERROR) == 0) sqltran(ctx, tree, 0, 0);
    return tree;
  }
  // The query node of a statement tree.
  static sql_node_t *query(sql_node_t *tree) {
    while (tree != nullptr && !(tree->code >= SQL_STLO && tree->code <= SQL_STHI)) tree = sqtchild(tree, 0);
    return tree;
  }
  // Whether a message line of the statement is SQL message `number`: its text with every conversion
  // standing for any characters.
  bool sawmsg(int32_t number) const {
    const char *t = nullptr;
    int32_t len = 0;
    if (xkgmsg(SQL_MSGGROUP, number, &t, &len) != 0) return false;
    std::string text(t, static_cast<size_t>(len));
    if (text.size() > 3 && text[0] == '%' && text[2] == 'z') text = text.substr(3);
    std::string pat = "(^|: )";
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '%') {
        while (i + 1 < text.size() && std::strchr("*0123456789l.", text[i + 1]) != nullptr) ++i;
        ++i;
        pat += ".*";
      } else if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) {
        pat += '\\';
        pat += c;
      } else {
        pat += c;
      }
    }
    const std::regex re(pat + "$");
    for (const std::string &l : lines)
      if (std::regex_search(l, re)) return true;
    return false;
  }
  // The names of an unresolved-name list, in list order.
  static std::vector<std::string> listed(void *head) {
    std::vector<std::string> out;
    for (auto *e = static_cast<sql_namelist_t *>(head); e != nullptr; e = e->next)
      out.emplace_back(e->name, static_cast<size_t>(e->namelen));
    return out;
  }
  // A name leaf of the code.
  sql_node_t *nameleaf(int16_t code, const char *name) {
    sql_node_t *n = sqtnew(ctx, code);
    std::memset(n->name.name, ' ', sizeof n->name.name);
    const size_t len = std::strlen(name);
    std::memcpy(n->name.name, name, len);
    n->name.namelen = static_cast<int16_t>(len);
    return n;
  }
  std::string all() const {
    std::string s;
    for (const std::string &l : lines) s += l + "\n";
    return s;
  }
};
