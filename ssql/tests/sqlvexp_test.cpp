// The view file reader over bytes in memory: files written as CREATE VIEW writes them are read with their
// version record at 120 or 64 and their tree length in either byte order; truncated files, lengths and
// counts beyond the file, a wrong tag and a missing version record end in the reader's statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "dtwhpack.h"
#include "hsmem.h"
#include "sqlctxfix.h"
#include "sqlvexp.h"
#include "sqtnode.h"
#include "sqwtree.h"
#include "xmkpool.h"

namespace {

using bytes_t = std::vector<unsigned char>;

struct mem_t {
  const bytes_t *data;
  int64_t pos;
};

hs_rc_t memread(void *h, void *buffer, int32_t *length) {
  auto *m = static_cast<mem_t *>(h);
  const int64_t left = static_cast<int64_t>(m->data->size()) - m->pos;
  const int32_t n = left < *length ? static_cast<int32_t>(left) : *length;
  if (n > 0) std::memcpy(buffer, m->data->data() + m->pos, static_cast<size_t>(n));
  m->pos += n;
  const bool shortread = n < *length;
  *length = n;
  return shortread ? hs_rc(0x00040017) : 0;
}

hs_rc_t mempoint(void *h, int64_t at) {
  auto *m = static_cast<mem_t *>(h);
  if (at < 0 || at > static_cast<int64_t>(m->data->size())) return hs_rc(0x8004000C);
  m->pos = at;
  return 0;
}

class SqlVexp : public SqlCtxFix {
 protected:
  void SetUp() override {
    SqlCtxFix::SetUp();
    // The view: a query-shaped tree of a few nodes.
    sql_node_t *root = sqtnew(ctx, SQL_VIEW);
    sql_node_t *list = sqtnew(ctx, SQL_OBJ);
    sql_node_t *name = sqtnew(ctx, SQL_NAME);
    std::memset(name->name.name, ' ', 32);
    std::memcpy(name->name.name, "K", 1);
    name->name.namelen = 1;
    sqtsetchild(ctx, list, 0, name);
    sqtsetchild(ctx, root, 1, list);
    dt_blk_t *head = nullptr;
    ASSERT_EQ(sqwtsave(root, XM_POOL_PROCESS, &head), 0);
    tree.resize(static_cast<size_t>(dtblklen(head)));
    dtblkcopy(head, tree.data());
    dtblkfree(XM_POOL_PROCESS, head);
    sqtfreetree(ctx, &root);
    file = bytes_t(320, 0);
    std::memcpy(file.data(), "ZORESQL ", 8);
    std::memcpy(file.data() + 120, "0003", 4);
    file.insert(file.end(), tree.begin(), tree.end());
  }
  hs_rc_t parse(const bytes_t &b, sql_node_t **out = nullptr) {
    mem_t m{&b, 0};
    const sqlv_src_t src{&m, memread, mempoint, static_cast<int64_t>(b.size())};
    sql_tabref_t ref{};
    std::memcpy(ref.libref, "NOLIB   ", 8);
    std::memset(ref.name, ' ', 32);
    ref.name[0] = 'V';
    ref.namelen = 1;
    sql_node_t *t = nullptr;
    const hs_rc_t rc = sqlvparse(ctx, &src, &ref, &t);
    if (out != nullptr) *out = t;
    return rc;
  }
  // The file made materialized, its record at its end with a state and a table count.
  bytes_t materialized(int32_t state, int32_t count, int32_t entries) const {
    bytes_t b = file;
    b[8] = 0x10;
    const int64_t at = static_cast<int64_t>(b.size());
    std::memcpy(b.data() + 136, &at, 8);
    bytes_t rec(5144 + 72 * static_cast<size_t>(entries), 0);
    std::memcpy(rec.data() + 8, &state, 4);
    std::memcpy(rec.data() + 12, &count, 4);
    b.insert(b.end(), rec.begin(), rec.end());
    return b;
  }
  bytes_t tree, file;
};

TEST_F(SqlVexp, FilesOfEveryLayoutAreRead) {
  sql_node_t *t = nullptr;
  ASSERT_EQ(parse(file, &t), 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->code, SQL_VIEW);
  ASSERT_NE(t->data, nullptr);
  // The version record at 64.
  bytes_t at64(file.begin(), file.begin() + 64);
  at64.insert(at64.end(), file.begin() + 120, file.end());
  EXPECT_EQ(parse(at64, &t), 0);
  // The tree length in the other byte order.
  bytes_t swapped = file;
  std::reverse(swapped.begin() + 320, swapped.begin() + 324);
  EXPECT_EQ(parse(swapped, &t), 0);
  // A plain view reads no record even with an offset in its version record.
  bytes_t plain = file;
  const int64_t far = 1LL << 40;
  std::memcpy(plain.data() + 136, &far, 8);
  EXPECT_EQ(parse(plain, &t), 0);
}

TEST_F(SqlVexp, DamagedFilesGiveTheReadersStatuses) {
  for (size_t n = 0; n < file.size(); ++n) {
    const bytes_t cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
    const hs_rc_t rc = parse(cut);
    EXPECT_NE(rc, 0) << n;
    EXPECT_TRUE(rc == SQLV_RC_READ || rc == SQLV_RC_NOVERSION) << n << " " << std::hex << rc;
  }
  bytes_t huge = file;
  huge[320] = 0x7f;
  huge[321] = huge[322] = huge[323] = 0xff;
  EXPECT_EQ(parse(huge), SQLV_RC_READ);
  bytes_t negative = file;
  negative[320] = negative[321] = negative[322] = negative[323] = 0xff;
  EXPECT_EQ(parse(negative), SQLV_RC_READ);
  bytes_t tag = file;
  tag[0] = 'X';
  EXPECT_EQ(parse(tag), SQLV_RC_NOTVIEW);
  bytes_t nover = file;
  nover[120] = '9';
  EXPECT_EQ(parse(nover), SQLV_RC_NOVERSION);
}

TEST_F(SqlVexp, MaterializedRecordsAreBoundedByTheFile) {
  sql_node_t *t = nullptr;
  // Not current: the definition is used.
  EXPECT_EQ(parse(materialized(SQLMV_REFRESHING, 1, 1), &t), 0);
  EXPECT_NE(t, nullptr);
  // Current without sources: the table is used.
  EXPECT_EQ(parse(materialized(SQLMV_CURRENT, 0, 0)), SQLV_RC_MVCURRENT);
  // Counts beyond the entries the file holds, negative counts, records cut short or beyond the file.
  EXPECT_EQ(parse(materialized(SQLMV_CURRENT, 0x7fffffff, 1)), SQLV_RC_READ);
  EXPECT_EQ(parse(materialized(SQLMV_CURRENT, 3, 2)), SQLV_RC_READ);
  EXPECT_EQ(parse(materialized(SQLMV_CURRENT, -1, 1)), SQLV_RC_READ);
  bytes_t cut = materialized(SQLMV_CURRENT, 1, 1);
  cut.resize(cut.size() - 73 - 5000);
  EXPECT_EQ(parse(cut), SQLV_RC_READ);
  bytes_t far = materialized(SQLMV_CURRENT, 1, 1);
  const int64_t beyond = static_cast<int64_t>(far.size());
  std::memcpy(far.data() + 136, &beyond, 8);
  EXPECT_EQ(parse(far), SQLV_RC_READ);
  bytes_t inside = materialized(SQLMV_CURRENT, 1, 1);
  const int64_t header = 100;
  std::memcpy(inside.data() + 136, &header, 8);
  EXPECT_EQ(parse(inside), SQLV_RC_READ);
  // A source that cannot be opened (its library is not assigned) fails the read with the open's status.
  const hs_rc_t rc = parse(materialized(SQLMV_CURRENT, 1, 1));
  EXPECT_LT(rc, 0);
}

}  // namespace
