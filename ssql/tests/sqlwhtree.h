// The WHERE clause a table source hands its engine, for the tests: a pushed condition of the pull-down
// (NAME leaves for the columns, literals, comparisons and AND, OR, NOT) as a tree of the WHERE layer.
#pragma once

#include <string>
#include <vector>

#include "../../wh/tests/whtree.h"
#include "sqtnode.h"

namespace sqlwh {

inline wh_node_t *tree(const sql_node_t *n) {
  switch (n->code) {
    case SQL_NAME: {
      wh_node_t *c = whtest::col(std::string(n->name.name, static_cast<size_t>(n->name.namelen)), n->name.colval,
                                 n->vtype);
      c->u.name.colnum = n->name.colno;
      return c;
    }
    case SQL_LITN: return whtest::num(n->litn.value);
    case SQL_LITC: return whtest::str(std::string(n->litc.text, static_cast<size_t>(n->litc.length)));
    default: {
      std::vector<wh_node_t *> kids;
      for (int32_t i = 0; i < n->nkids; ++i) kids.push_back(tree(sqtchild(n, i)));
      return whtest::opv(n->code, kids);
    }
  }
}

}  // namespace sqlwh
