// Deeply nested queries written as SQL text: the parser builds every level, past its 26-entry statement-kind
// stack (which only names the statements of a failure), and name resolution takes 39 query levels and
// refuses the 40th with message 261, once, aborting the statement. Statements resolved one after another
// in one context keep no in-line view of the statement before.
#include <string>

#include "sqlrslv.h"
#include "sqlsemfix.h"

namespace {

class SqlNest : public SqlSemFix {
 protected:
  // `views` in-line views, each reading the next as its FROM source (two query levels each: the view and
  // its query), around an innermost query over one table; `exists` adds one level below that query.
  static std::string nested(int views, bool exists) {
    std::string text = "select libname from ";
    for (int i = 0; i < views; i++) text += "(select libname from ";
    text += "dictionary.members";
    if (exists) text += " where exists (select engine from dictionary.views)";
    for (int i = 0; i < views; i++) text += ")";
    return text + ";";
  }
};

TEST_F(SqlNest, TheFortiethQueryLevelIsRefusedOnce) {
  struct level {
    int views;
    bool exists;
    int levels;  // query levels of the resolver's scope stack
  };
  static const level cases[] = {
      {12, true, 26}, {13, false, 27}, {19, false, 39}, {19, true, 40}, {20, false, 41}, {60, false, 121},
  };
  for (const auto &c : cases) {
    sql_node_t *tree = parse(nested(c.views, c.exists).c_str());
    ASSERT_NE(tree, nullptr) << c.levels;
    ctx->stmt = tree;
    ctx->status = 0;
    lines.clear();
    sqlrslv(ctx);
    int views = 0;
    for (auto *e = static_cast<const sql_ilvwent_t *>(ctx->ilvws); e != nullptr; e = e->next) views++;
    EXPECT_EQ(views, c.views) << c.levels;
    int said = 0;
    for (const std::string &l : lines) said += l.find("nested more than 39 levels") != std::string::npos ? 1 : 0;
    EXPECT_EQ(said, c.levels >= 40 ? 1 : 0) << c.levels;
    if (c.levels >= 40) {
      EXPECT_NE(ctx->status & 0x4, 0) << c.levels;
    } else {
      EXPECT_EQ(ctx->status, 0) << c.levels;
    }
    sqlctxreset(ctx);
    EXPECT_EQ(ctx->ilvws, nullptr);
    EXPECT_EQ(ctx->ilvwtail, nullptr);
    ASSERT_EQ(sqlctxpools(ctx), 0);
  }
}

}  // namespace
