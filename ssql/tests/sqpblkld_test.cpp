// The block sizing of BLOCKLOAD TABLE: the chunk the client may send and the chunks a loader buffer takes.
#include <gtest/gtest.h>

#include "sqpblkld.h"

namespace {

TEST(SqpBlockSize, BlocksFollowTheLoaderBufferAndTheRecord) {
  struct Case {
    int32_t bufbytes, reclen;
    sql_blksize_t want;
  } cases[] = {
      {1000000, 100, {262144, 3, 2621}},     // 262144 / 100 rows announced, three blocks a buffer
      {262144, 52, {262144, 1, 5041}},
      {100000, 100, {100000, 1, 1000}},      // a buffer below one block is one block
      {1000000, 300000, {300000, 3, 1}},     // a record above 262144 bytes: blocks of one record
      {300000, 300000, {300000, 1, 1}},
      {0, 100, {0, 0, 0}},                   // nothing to size: the statement fails
      {1000, 0, {0, 0, 0}},
  };
  for (const Case &c : cases) {
    const sql_blksize_t s = sqpblksize(c.bufbytes, c.reclen);
    EXPECT_EQ(s.blockbytes, c.want.blockbytes) << c.bufbytes << " " << c.reclen;
    EXPECT_EQ(s.blocksper, c.want.blocksper) << c.bufbytes << " " << c.reclen;
    EXPECT_EQ(s.rowsper, c.want.rowsper) << c.bufbytes << " " << c.reclen;
  }
}

}  // namespace
