// The SQL member access layer over an engine routine vector of the test's own (an in-memory member of two
// columns): the refusal order of row changes, the delete an engine lacks, positioning codes, rows of
// missing values, WHERE hand-over, index statuses per thread, byte-stream positions and the session state.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include "hsglobal.h"
#include "vvgcb.h"
#include "whnode.h"
#include "xcfile.h"
#include "xhlsess.h"
#include "xiindex.h"
#include "xomrow.h"
#include "xowhere.h"
#include "xvcol.h"

namespace {

// What the test engine was asked.
struct Calls {
  int updates = 0, deletes = 0, obsio = 0, note45 = 0;
  const void *updrow = nullptr;
  char lastcode = '?';
  // Starts at a value no test expects, so a seek to 0 or -1 can be told from a seek that never
  // reached the engine.
  int64_t seekpos = 12345;
  // These two are answers rather than records: a test sets them and e_delete and e_where return
  // them.
  hs_rc_t delete_rc = 0, where_rc = 0;
  const wh_node_t *where = nullptr;
};
// One record shared by the engine routines. SetUp renews it, and a test that checks counts in
// several phases assigns a fresh Calls{} before each.
Calls g;

// Keeps the address and not the bytes, so a test can tell whether the engine was given the
// member's own record or the caller's row.
hs_rc_t e_update(void *, const void *row) {
  g.updates++;
  g.updrow = row;
  return 0;
}
hs_rc_t e_delete(void *) {
  g.deletes++;
  return g.delete_rc;
}
hs_rc_t e_obsio(void *, hpde_req_t *req) {
  g.obsio++;
  g.lastcode = req->letter;
  return 0;
}
// Overwrites the caller's note with a position record: value 4 comes back as letter 'k' and value
// 40. The 'k' that e_obsio later sees proves that this record, not the '@' request, was passed on.
hs_rc_t e_note45(void *, int32_t value, void *note) {
  g.note45++;
  auto *r = static_cast<hpde_req_t *>(note);
  r->letter = 'k';
  r->value = value * 10;
  return 0;
}
hs_rc_t e_where(void *, const wh_node_t *w) {
  g.where = w;
  return g.where_rc;
}
// Fails with a code other than 0x8001000B, the answer for an empty slot, so a test can tell a call
// that reached the engine from one that did not.
hs_rc_t e_ixuse(void *, void *) { return hs_rc(0x80040011); }
// These counters lie outside Calls, so a new Calls{} does not clear them; a test sets the ones it
// uses to 0 first.
int g_loads = 0, g_reclens = 0;
// Hands out a row and still fails, to check that the layer keeps both. The row is static because
// the member holds its address after the call.
hs_rc_t e_load(void *, void **row) {
  g_loads++;
  static unsigned char engrow[12];
  *row = engrow;
  return hs_rc(0x80040013);
}
hs_rc_t e_reclen(void *, int64_t *n) {
  g_reclens++;
  *n = 12;
  return 0;
}
// Codes other than 44 succeed and leave the value as the caller set it.
hs_rc_t e_meminfo(void *, int32_t code, void *value) {
  if (code == 44) *static_cast<void **>(value) = nullptr;  // no engine buffer
  return 0;
}
hs_rc_t e_reopen(void *, uint32_t) { return 0; }
// Answers 65537, the end-of-data code, which xoeng116 is expected to turn into 0.
hs_rc_t e_group(void *, const void *, const void *, const void *, const void *, const void *, const void *) {
  return 65537;
}
int g_refreshes = 0;
hs_rc_t e_refresh(void *) {
  g_refreshes++;
  return 0;
}
hs_rc_t e_seek(void *, int64_t pos) {
  g.seekpos = pos;
  return 0;
}

template <typename F>
void put(hpde_vector_t &v, int slot, F fn) {
  // The cast drops the routine's type and nothing checks it afterwards. The routine must have
  // exactly the signature the layer uses for that slot, or the call through the slot is undefined.
  v.slot[slot] = reinterpret_cast<hpde_fn_t>(fn);
}

// A member of record length 12: a numeric column at 0 (8 bytes) and a character column at 8 (4 bytes).
class XoMember : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(vvinit(), 0);
    g = Calls{};
    put(vec_, 41, e_update);
    put(vec_, 42, e_delete);
    put(vec_, 44, e_obsio);
    put(vec_, 45, e_note45);
    put(vec_, 48, e_where);
    // Names are 32 bytes padded with blanks and have no terminator, so each is blanked in full
    // before its first letter is set.
    std::memset(cols_, 0, sizeof cols_);
    std::memset(cols_[0].name, ' ', 32);
    cols_[0].name[0] = 'N';
    cols_[0].offset = 0;
    cols_[0].type = 1;
    cols_[0].length = 8;
    std::memset(cols_[1].name, ' ', 32);
    cols_[1].name[0] = 'C';
    cols_[1].offset = 8;
    cols_[1].type = 2;
    cols_[1].length = 4;
    open(0x4008);
  }
  // Opens the member in a mode, positioned on its first row.
  void open(uint32_t mode) {
    // Wipes everything a test changed in the member, including where, pending, counter, pool and
    // row. The vector, the column table and the call record are not renewed, so tests restore
    // slots themselves.
    m_ = xo_member_t{};
    m_.vector = &vec_;
    m_.memh = this;
    m_.reqcopy.flags = mode;
    m_.reqcopy.nb.namelen = 4;
    std::memcpy(m_.reqcopy.nb.name, "ROWS", 4);
    // Points into m_ itself, so it must be set again after each assignment of the whole structure.
    m_.req = &m_.reqcopy;
    std::memcpy(m_.tag, "OFID", 4);
    m_.openflags = mode | 0x400;
    m_.status = mode | 0x400;
    m_.start = 1;
    m_.counter = 1;
    m_.reclen = 12;
    m_.row = row_;
    m_.rowbuf = reinterpret_cast<char *>(posbuf_);
    m_.coldesc = cols_;
    m_.ncols = 2;
    // The routine is taken from slot 44 at this moment; a later change of that slot does not reach
    // setA until the member is opened again.
    m_.setA.setreq = hpde_slot<hpde_obsio_fn>(&vec_, 44);
    m_.setA.context = this;
    // A known filler, so that a test can see whether the record was written.
    std::memset(row_, 'x', sizeof row_);
  }
  hpde_vector_t vec_{};
  xo_member_t m_{};
  xo_colent_t cols_[2];
  unsigned char row_[12];
  hpde_req_t posbuf_[2]{};
};

// The early cases give several grounds for refusal at once, and the code returned shows which
// check comes first. With mode 0x1, counter 0 and end of data together, the mode wins; with
// counter 0 and end of data, the missing current row wins.
TEST_F(XoMember, UpdateAndDeleteRefuseInOrder) {
  struct Case {
    const char *what;
    uint32_t mode;
    int64_t counter;
    bool eod;
    int missing;  // slot left empty
    hs_rc_t want;
  } cases[] = {
      {"input mode before no current row", 0x1, 0, true, 0, hs_rc(0x80040028)},
      {"no current row before end of data", 0x4008, 0, true, 0, hs_rc(0x8004002E)},
      {"end of data", 0x4008, 3, true, 0, hs_rc(0x8004002C)},
      {"missing slot", 0x4008, 3, false, 41, hs_rc(0x8001000B)},
      {"update mode 0x8", 0x8, 3, false, 0, 0},
      {"update mode 0x4000", 0x4000, 3, false, 0, 0},
  };
  EXPECT_EQ(xoupdate(nullptr, nullptr), hs_rc(0x8004000C));
  EXPECT_EQ(xodelete(nullptr), hs_rc(0x8004000C));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    open(c.mode);
    // Must follow open, which sets the counter to 1 and rebuilds the status word.
    m_.counter = c.counter;
    if (c.eod) m_.status |= XO_EOD;
    // The vector outlives the case, so both slots are saved here and put back at the end of the
    // loop body.
    hpde_fn_t keep41 = vec_.slot[41], keep42 = vec_.slot[42];
    if (c.missing) vec_.slot[41] = vec_.slot[42] = nullptr;
    g = Calls{};
    EXPECT_EQ(xoupdate(&m_, nullptr), c.want);
    // Delete is left out when the slots are empty, because it then falls back on an update instead
    // of simply being refused.
    if (c.missing == 0) {
      EXPECT_EQ(xodelete(&m_), c.want);
    }
    // open zeroed the member's own counts, so a success leaves 1 in each and a refusal 0. The
    // engine's total is 2 on success, one call from each operation.
    EXPECT_EQ(m_.updates, c.want == 0 ? 1 : 0);
    EXPECT_EQ(m_.deletes, c.want == 0 ? 1 : 0);
    EXPECT_EQ(g.updates + g.deletes, c.want == 0 ? 2 : 0);
    vec_.slot[41] = keep41;
    vec_.slot[42] = keep42;
  }
}

TEST_F(XoMember, UpdateCopiesANewRowOverTheCurrentRecord) {
  unsigned char fresh[12];
  std::memset(fresh, 'n', sizeof fresh);
  ASSERT_EQ(xoupdate(&m_, fresh), 0);
  // The engine gets the address of the current record, not of the caller's row: the new bytes are
  // copied in first and the update then works on the record.
  EXPECT_EQ(g.updrow, row_);
  EXPECT_EQ(std::memcmp(row_, fresh, 12), 0);
}

TEST_F(XoMember, DeleteWithoutAnEngineDeleteRewritesMissingValuesAsAnUpdate) {
  const unsigned char missing[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xD1, 0xFF, 0xFF};
  // Both ways an engine can lack a delete must end the same. In the second round delete_rc is
  // still set but cannot matter, since e_delete is no longer reachable.
  for (int how = 0; how < 2; how++) {
    SCOPED_TRACE(how == 0 ? "engine answers 0x8001000B" : "slot empty");
    open(0x4008);
    g = Calls{};
    g.delete_rc = hs_rc(0x8001000B);
    hpde_fn_t keep = vec_.slot[42];
    if (how == 1) vec_.slot[42] = nullptr;
    ASSERT_EQ(xodelete(&m_), 0);
    vec_.slot[42] = keep;
    // The member counts what was really done: the rewrite is one update, and no delete is
    // recorded.
    EXPECT_EQ(m_.deletes, 0);
    EXPECT_EQ(m_.updates, 1);
    EXPECT_EQ(g.updates, 1);
    EXPECT_EQ(g.updrow, row_);
    EXPECT_EQ(std::memcmp(row_, missing, 8), 0);
    EXPECT_EQ(std::memcmp(row_ + 8, "    ", 4), 0);
  }
}

TEST_F(XoMember, NullRowSkipsTheNullMemberAndNeedsARowForInput) {
  std::memcpy(m_.reqcopy.nb.name, "_NULL_", 6);
  m_.reqcopy.nb.namelen = 6;
  EXPECT_EQ(xonullrow(&m_, nullptr), 0);
  EXPECT_EQ(row_[0], 'x');
  open(0x1);
  // In mode 0x1 the member's own record may not be blanked, so a null row is refused. A row of the
  // caller's is accepted, and row_ must keep its filler.
  EXPECT_EQ(xonullrow(&m_, nullptr), hs_rc(0x80040010));
  unsigned char other[12];
  std::memset(other, 'o', sizeof other);
  EXPECT_EQ(xonullrow(&m_, other), 0);
  EXPECT_EQ(std::memcmp(other + 8, "    ", 4), 0);
  EXPECT_EQ(row_[0], 'x');
  // A column that would run past the record is left alone.
  cols_[1].length = 9;
  // The second column would now end at 8 + 9 = 17, past the record length of 12. The refill makes
  // an untouched byte read 'o' again.
  std::memset(other, 'o', sizeof other);
  EXPECT_EQ(xonullrow(&m_, other), 0);
  EXPECT_EQ(other[8], 'o');
}

TEST_F(XoMember, SeekCodes) {
  // 'p' on a member opened forward only: refused, the direction word left as it was.
  open(0x1);
  // A marker: the refused 'p' must leave it, and the accepted one below must replace it.
  m_.reqkind = 'n';
  hpde_req_t p{'p', {}, 0};
  EXPECT_EQ(xoseek(&m_, &p), hs_rc(0x8004002B));
  EXPECT_EQ(m_.reqkind, 'n');
  EXPECT_EQ(g.obsio, 0);
  // Opened to read backwards: handed to the engine.
  open(0x201);
  EXPECT_EQ(xoseek(&m_, &p), 0);
  EXPECT_EQ(m_.reqkind, 'p');
  EXPECT_EQ(g.lastcode, 'p');
  // '*' becomes code 0; under a WHERE clause the record waits for the next read.
  wh_node_t tree{};
  // An empty node is enough, as the member only has to have a WHERE clause.
  m_.where = &tree;
  hpde_req_t star{'*', {}, 77};
  g = Calls{};
  EXPECT_EQ(xoseek(&m_, &star), 0);
  // The code is changed in the caller's own request, so a request cannot be reused as '*' after
  // the call.
  EXPECT_EQ(star.letter, '\0');
  EXPECT_EQ(g.obsio, 0);
  ASSERT_EQ(m_.pending, posbuf_);
  // The request was copied into the member's position buffer, value 77 included, so the pending
  // seek does not depend on the caller's variable.
  EXPECT_EQ(posbuf_[0].value, 77);
  EXPECT_EQ(m_.cur, &m_.setB);
  // 'd' rewinds a readied member that has read rows, and only then.
  open(0x1);
  m_.counter = 5;
  // Five rows are counted but XO_RECREADY is not set, so nothing is sent. With the flag set, one
  // 'd' goes out and the counter drops to 0, which makes the third call do nothing.
  EXPECT_EQ(xoseek2(&m_), 0);
  EXPECT_EQ(g.obsio, 0);
  m_.status |= XO_RECREADY;
  EXPECT_EQ(xoseek2(&m_), 0);
  EXPECT_EQ(g.obsio, 1);
  EXPECT_EQ(g.lastcode, 'd');
  EXPECT_EQ(m_.counter, 0);
  EXPECT_EQ(xoseek2(&m_), 0);
  EXPECT_EQ(g.obsio, 1);
  // '@' becomes the engine's position record first.
  hpde_req_t key{'@', {}, 4};
  EXPECT_EQ(xoseek(&m_, &key), 0);
  EXPECT_EQ(g.note45, 1);
  EXPECT_EQ(g.lastcode, 'k');
  // A null member is answered with 0 here, unlike xoupdate and xodelete, which return 0x8004000C.
  EXPECT_EQ(xoseek(nullptr, &key), 0);
}

TEST_F(XoMember, WhereIsHandedToTheEngineAndRemembered) {
  wh_node_t tree{};
  EXPECT_EQ(xowhere(&m_, &tree), 0);
  EXPECT_EQ(g.where, &tree);
  EXPECT_EQ(m_.where, &tree);
  g.where_rc = XO_RC_HOSTWHERE;
  hs_rc_t rc = xowhere(&m_, &tree);
  EXPECT_EQ(rc, XO_RC_HOSTWHERE);
  EXPECT_TRUE(xowhere_unfiltered(rc));
  EXPECT_TRUE(xowhere_unfiltered(hs_rc(65547)));
  EXPECT_FALSE(xowhere_unfiltered(0));
  // A handle that is not an open member is refused before its engine is reached.
  std::memcpy(m_.tag, "FID ", 4);
  // Cleared so that a later non-null value could only come from a new call of e_where.
  g.where = nullptr;
  EXPECT_EQ(xowhere(&m_, &tree), hs_rc(0x80000601));
  EXPECT_EQ(g.where, nullptr);
  std::memcpy(m_.tag, "OFID", 4);
  vec_.slot[48] = nullptr;
  // Cleared to show that the clause is remembered even when the engine has no routine for it.
  m_.where = nullptr;
  EXPECT_EQ(xowhere(&m_, &tree), XO_RC_NOWHERE);
  EXPECT_EQ(m_.where, &tree);
}

TEST_F(XoMember, LastIndexStatusBelongsToTheCallingThread) {
  EXPECT_EQ(xiuse(&m_, nullptr), hs_rc(0x8001000B));
  EXPECT_EQ(xilaststat(), hs_rc(0x8001000B));
  put(vec_, 67, e_ixuse);
  hs_rc_t other = 0;
  // The thread stores its own status of 0. The join comes before other is read, and the main
  // thread's earlier failure must still be there afterwards.
  std::thread t([&] {
    xisetstat(0);
    other = xilaststat();
  });
  t.join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(xilaststat(), hs_rc(0x8001000B));
  EXPECT_EQ(xiuse(&m_, nullptr), hs_rc(0x80040011));
  EXPECT_EQ(xilaststat(), hs_rc(0x80040011));
  EXPECT_EQ(xikeyset(&m_, nullptr, nullptr, 0, nullptr, 0), hs_rc(0x8001000B));
  EXPECT_EQ(xidrop(&m_, nullptr), hs_rc(0x8001000B));
  EXPECT_EQ(xicreate(&m_, "IX", 0, 0, nullptr, nullptr), hs_rc(0x8001000B));
  EXPECT_EQ(xiread(nullptr, nullptr, nullptr, nullptr, nullptr), hs_rc(0x8004000C));
}

TEST_F(XoMember, BytePositionsOfAUtilityFile) {
  put(vec_, 59, e_seek);
  xc_cursor_t c{};
  c.vector = &vec_;
  // -2 is translated to position 0, while -1 and ordinary positions reach the engine unchanged.
  EXPECT_EQ(xcpoint(&c, -2), 0);
  EXPECT_EQ(g.seekpos, 0);
  EXPECT_EQ(xcpoint(&c, -1), 0);
  EXPECT_EQ(g.seekpos, -1);
  EXPECT_EQ(xcpoint(&c, 4096), 0);
  EXPECT_EQ(g.seekpos, 4096);
  // Slot 59 is filled, yet this call and the write get the code of an empty slot.
  EXPECT_EQ(xcpointd(&c, 8192.0), hs_rc(0x8001000B));
  EXPECT_EQ(xcwrite(&c, "ab", 2), hs_rc(0x8001000B));
  EXPECT_EQ(xclock(nullptr, 16), hs_rc(0x8004000C));
}

TEST_F(XoMember, SavedBlockKeepsReusesOrReplacesItsBuffer) {
  ASSERT_NE(xhldefset("SQLLIB  "), nullptr);
  EXPECT_EQ(std::memcmp(xhldef(), "SQLLIB  ", 8), 0);
  void *first = xhlbufset(5, "abcde");
  ASSERT_NE(first, nullptr);
  // Length 0 answers the session block itself and stores nothing; the next call still finds the
  // first buffer.
  EXPECT_EQ(static_cast<void *>(xhgcb()), xhlbufset(0, "zz"));
  // The same length reuses the buffer at the same address and replaces its bytes.
  EXPECT_EQ(xhlbufset(5, "vwxyz"), first);
  int32_t n = 0;
  void *got = xhlbuf(&n);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::memcmp(got, "vwxyz", 5), 0);
  // A new length may bring a new buffer, so earlier pointers must not be used after this. The test
  // does not compare it with first, since an allocator may give the same address again.
  void *second = xhlbufset(3, "abc");
  got = xhlbuf(&n);
  EXPECT_EQ(got, second);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::memcmp(got, "abc", 3), 0);
}

TEST_F(XoMember, NextAssignmentOfAnEmptySessionIsTheEnd) {
  xh_libent_t *cursor = nullptr;
  xh_libinfo_t info{};
  EXPECT_EQ(xhlnext(&cursor, &info), 65537);
  // The cursor has left its null starting value, so a repeated call goes on from the end and does
  // not start over.
  EXPECT_NE(cursor, nullptr);
  EXPECT_EQ(xhlnext(&cursor, &info), 65537);
}

TEST_F(XoMember, EngineNamesGoThroughTheAllowList) {
  // Non-null dummies, never dereferenced here, so that the nulls checked below must have been
  // stored by the refused call.
  xh_engent_t *a = reinterpret_cast<xh_engent_t *>(1), *b = a;
  EXPECT_EQ(xhlengine("../x/ev ", &a, &b), hs_rc(0x80010005));
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(xhlengine("NOSUCH  ", &a, &b), hs_rc(0x80010005));
}

TEST_F(XoMember, ColumnsByNumberAndByName) {
  void *desc = reinterpret_cast<void *>(1);
  // Column 2 lies within ncols but has no descriptor, so it must be refused just like 0, -1 and 3,
  // which are out of range.
  void *ptrs[2] = {&cols_[0], nullptr};
  m_.colptr = ptrs;
  EXPECT_EQ(xvname(&m_, 1, &desc), 0);
  EXPECT_EQ(desc, &cols_[0]);
  for (int n : {0, -1, 2, 3}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(xvname(&m_, n, &desc), hs_rc(0x80040027));
    EXPECT_EQ(desc, nullptr);
  }
  int32_t num = -1;
  // Names match whatever their case, and trailing blanks do not count. A failed search stores 0,
  // which is no valid column number as they start at 1.
  EXPECT_EQ(xvfind(&m_, "c", 1, &num), 0);
  EXPECT_EQ(num, 2);
  EXPECT_EQ(xvfind(&m_, "N   ", 4, &num), 0);
  EXPECT_EQ(num, 1);
  EXPECT_EQ(xvfind(&m_, "CC", 2, &num), hs_rc(0x80040027));
  EXPECT_EQ(num, 0);
  EXPECT_EQ(xvfind(nullptr, "C", 1, &num), hs_rc(0x80040027));
}

TEST_F(XoMember, RecordBufferIsReadiedOnceWithAPrivateBufferForUpdate) {
  put(vec_, 28, e_reclen);
  put(vec_, HPDE_MEMINFO, e_meminfo);
  g_reclens = 0;
  // With no row from the open and none from e_meminfo, the layer has to allocate one. The pool
  // must be named, because open leaves it zeroed.
  m_.row = nullptr;
  m_.pool = XM_POOL_PROCESS;
  ASSERT_EQ(xorecbuf(&m_), 0);
  EXPECT_EQ(g_reclens, 1);
  ASSERT_NE(m_.row, nullptr);
  EXPECT_EQ(m_.row, m_.buffer);
  EXPECT_EQ(m_.counter, 0);
  EXPECT_EQ(g.lastcode, 'd');
  EXPECT_TRUE(m_.status & XO_RECREADY);
  // XO_RECREADY is now set, so the second call neither asks for the record length again nor
  // allocates.
  ASSERT_EQ(xorecbuf(&m_), 0);
  EXPECT_EQ(g_reclens, 1);
  // Nothing in the fixture frees the buffer, so the test gives it back with the pool and size
  // recorded in the member.
  xmfree(m_.pool, m_.buffer, static_cast<int64_t>(m_.bufsize));
}

TEST_F(XoMember, LoadBeginsOnceAndKeepsItsFailure) {
  put(vec_, HPDE_LOAD, e_load);
  g_loads = 0;
  open(0x2);
  m_.row = nullptr;
  EXPECT_EQ(xoeng37(&m_), hs_rc(0x80040013));
  EXPECT_EQ(m_.uservalue, hs_rc(0x80040013));
  EXPECT_NE(m_.row, nullptr);
  // The load is attempted once even if it failed: the second call answers 0, and the failure is
  // found only in uservalue.
  EXPECT_EQ(xoeng37(&m_), 0);
  EXPECT_EQ(xorecbuf(&m_), 0);
  EXPECT_EQ(g_loads, 1);
  // In mode 0x1 no load is started, so the count stays at 1.
  open(0x1);
  EXPECT_EQ(xoeng37(&m_), 0);
  EXPECT_EQ(g_loads, 1);
}

TEST_F(XoMember, ReopenOfAnOutputMemberRebuildsItsColumnNameTable) {
  put(vec_, 20, e_reopen);
  open(0x2);
  m_.pool = XM_POOL_PROCESS;
  // The table the engine handed out at open, moved aside: the rebuilt one holds the same entries.
  auto *old = static_cast<xo_colent_t *>(xmalloc(XM_POOL_PROCESS, sizeof cols_, XM_ZERO));
  std::memcpy(old, cols_, sizeof cols_);
  // Marks the old table; a 0 in this field afterwards shows that the entry was built anew and not
  // copied.
  old[1].keep[0] = 9;
  // The engine's descriptors of the two columns: the new table is made from them.
  xv_var_t desc[2]{};
  char names[2][2] = {{'N', ' '}, {'C', ' '}};
  for (int i = 0; i < 2; ++i) {
    desc[i].name = names[i];
    desc[i].namelen = 1;
    desc[i].offset = cols_[i].offset;
    desc[i].flag[0] = cols_[i].type;
    desc[i].length = cols_[i].length;
  }
  desc[1].length = 0x104;  // only its low byte reaches the table
  void *ptrs[2] = {&desc[0], &desc[1]};
  m_.colptr = ptrs;
  m_.coldesc = old;
  // Needs the pool, the descriptors and the old table in place, as the new table is made during
  // this call.
  ASSERT_EQ(xoreopen(&m_, 0x8), 0);
  ASSERT_NE(m_.coldesc, old);
  const auto *t = static_cast<const xo_colent_t *>(m_.coldesc);
  EXPECT_EQ(t[1].name[0], 'C');
  EXPECT_EQ(t[1].offset, 8);
  EXPECT_EQ(t[1].type, 2);
  // 0x104 is cut to its low byte, 0x04.
  EXPECT_EQ(t[1].length, 4);
  EXPECT_EQ(t[1].keep[0], 0);
  EXPECT_TRUE(m_.status & XO_RECREADY);
  xmfree(XM_POOL_PROCESS, m_.coldesc, sizeof cols_);
}

TEST_F(XoMember, OptionalEngineOperations) {
  int32_t n = -1;
  EXPECT_EQ(xonvar(&m_, &n), 0);  // no refresh in this engine: the count kept
  EXPECT_EQ(n, 2);
  put(vec_, 30, e_refresh);
  g_refreshes = 0;
  EXPECT_EQ(xonvar(&m_, &n), 0);
  EXPECT_EQ(g_refreshes, 1);
  EXPECT_EQ(xoeng116(&m_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), hs_rc(0x8001000B));
  put(vec_, 116, e_group);
  EXPECT_EQ(xoeng116(&m_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);  // its end of data is 0
  EXPECT_EQ(xowhmode(&m_, 1), hs_rc(0x8001000B));
  EXPECT_EQ(xoeng117(&m_, nullptr), hs_rc(0x8001000B));
  EXPECT_EQ(xoorder(&m_, 0, 0, nullptr, nullptr), hs_rc(0x8001000B));
  EXPECT_EQ(xoeng29(&m_, 0), hs_rc(0x8001000B));
  EXPECT_EQ(xoeng120(&m_, 0, nullptr), hs_rc(0x8001000B));
  EXPECT_EQ(xoeng43(&m_, nullptr), hs_rc(0x8001000B));
  EXPECT_EQ(xoeng46(&m_, nullptr, nullptr), hs_rc(0x8001000B));
  // The null member is refused before the vector is looked at.
  EXPECT_EQ(xoeng43(nullptr, nullptr), hs_rc(0x8004000C));
}

TEST_F(XoMember, ReopenRefusesOutputAndNeedsTheEngine) {
  // Slot 20 is empty here as well, so this code shows that output mode is refused before the
  // engine routine is looked for.
  EXPECT_EQ(xoreopen(&m_, 0x2), hs_rc(0x80010005));
  EXPECT_EQ(xoreopen(&m_, 0x1), hs_rc(0x8001000B));
  EXPECT_EQ(xoreopen(nullptr, 0x1), hs_rc(0x8004000C));
}

}  // namespace
