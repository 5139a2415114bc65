// The system table store on real tables in a scratch library: a table with one index built by create and
// appends, keyed read, take, delete (with a key length override), rewrite and collect checked against an
// in-memory model over 10,000 rows; an append after a keyed read; retries while another process holds the
// table; a missing table; a create naming an unknown key column; the key statistics the index close stores.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "../../sda/tests/dataset.h"
#include "actest.h"
#include "dafidops.h"
#include "dariom.h"
#include "../../wh/tests/whstore.h"
#include "../../wh/tests/whtree.h"
#include "vnwhere.h"
#include "whinit.h"

namespace {

// Rows of 24 bytes: a kind byte, a privilege byte, an 8-byte sequence number, the 12-byte key "A" + 8-digit
// group + 3-digit member, and 2 bytes of data.
constexpr int32_t kRow = 24;
const char *kNames[5] = {"kind", "priv", "seq", "keycol", "data"};
const int32_t kPos[5] = {0, 1, 2, 10, 22}, kLen[5] = {1, 1, 8, 12, 2};

using Row = std::string;

Row make_row(int64_t seq, int g, int m, char data) {
  char key[32];
  std::snprintf(key, sizeof key, "A%08d%03d", g % 100000000, m % 1000);
  Row r(kRow, ' ');
  r[0] = 'R';
  r[1] = static_cast<char>('a' + seq % 26);
  std::memcpy(r.data() + 2, &seq, 8);
  std::memcpy(r.data() + 10, key, 12);
  r[22] = data;
  r[23] = data;
  return r;
}
std::string key_of(const Row &r) { return r.substr(10, 12); }

class Store : public datest::LibTest {
 protected:
  void SetUp() override {
    datest::LibTest::SetUp();
    if (HasFatalFailure()) return;
    for (int i = 0; i < 5; ++i) {
      dataset::column(cols[i], kNames[i], DA_VT_CHAR, kPos[i], kLen[i], i + 1);
    }
    rbuf.assign(kRow * 600, 0);
    kbuf.assign(kRow, ' ');
    t.lib = lib;
    std::strcpy(t.req.name, "SYSTAB");
    t.req.namelen = 6;
    t.req.encnum = 20;
    std::memset(t.req.encname, ' ', 32);
    acsysreq(&t.req);
    t.req.dmrows = 1000;  // several segments for the keyed operations
    t.ncols = 5;
    t.cols = cols;
    t.rbuf = t.rcur = rbuf.data();
    t.rend = rbuf.data() + rbuf.size();
    t.kcur = kbuf.data();
    t.kend = kbuf.data() + kbuf.size();
    ix.name.len = 6;
    std::memcpy(ix.name.name, "keycol", 6);
    ix.nkeys = 1;
    ix.keys[0].len = 6;
    std::memcpy(ix.keys[0].name, "KEYCOL", 6);  // found without regard to case
    t.ixhead = &ix;
    ac_settings = ac_settings_t{};
  }
  void TearDown() override {
    if (fid != nullptr) {
      (void)acixflush(t.ixhead);
      EXPECT_EQ(acclose(&t, fid), 0);
    }
    std::free(t.items);
    datest::LibTest::TearDown();
  }
  // Puts rows into the record buffer from its start.
  void load(const std::vector<Row> &rows) {
    t.rcur = t.rbuf;
    for (const Row &r : rows) ASSERT_EQ(acrowput(&t, r.data(), kRow), 0);
    t.rcur = t.rbuf;
    t.rowsper = static_cast<int64_t>(rows.size());
  }
  hs_rc_t create(const std::vector<Row> &first) {
    load(first);
    da_fid_t *none = nullptr;
    return accreat(&t, &none);
  }
  hs_rc_t open() {
    t.req.mode = AC_UPDATE;
    state = AC_IX_CLOSED;
    return acopen(&t, &fid);
  }
  hs_rc_t append(const std::vector<Row> &rows) {
    load(rows);
    return acixbuild(&t, fid, &state, t.ixhead);
  }
  // The keyed operation `op` on `key` (override `keylen`); the rows it put into the record buffer.
  std::vector<Row> keyed(int32_t op, const std::string &key, int32_t keylen = 0, hs_rc_t *rc = nullptr) {
    std::memcpy(kbuf.data() + 10, key.data(), std::min<size_t>(key.size(), 12));
    t.rcur = t.rbuf;
    t.opcode = op;
    t.keylen = keylen;
    hs_rc_t r = VerifyIndexes(&t, fid, &state, t.ixhead);
    if (rc != nullptr)
      *rc = r;
    else
      EXPECT_EQ(r, 0);
    std::vector<Row> out;
    for (uint8_t *p = t.rbuf; p < t.rcur; p += kRow) out.emplace_back(reinterpret_cast<char *>(p), kRow);
    return out;
  }
  // The rewrite: the replacement rows come from the record buffer.
  hs_rc_t rewrite(const std::string &key, const std::vector<Row> &rows) {
    load(rows);
    std::memcpy(kbuf.data() + 10, key.data(), 12);
    t.opcode = AC_OP_REWRITE;
    t.keylen = 0;
    return VerifyIndexes(&t, fid, &state, t.ixhead);
  }
  bool member_files() {
    bool any = false;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
      std::string n = e->d_name;
      if (n.find("systab") != std::string::npos || n.find("SYSTAB") != std::string::npos) any = true;
    }
    if (d != nullptr) closedir(d);
    return any;
  }

  da_namestr_t cols[5];
  std::vector<uint8_t> rbuf, kbuf;
  ac_tbl_t t;
  ac_ixent_t ix;
  da_fid_t *fid = nullptr;
  int32_t state = AC_IX_CLOSED;
};

// The model: live rows by row number.
struct Model {
  std::map<int64_t, Row> rows;
  std::vector<Row> match(const std::string &key, size_t len = 12) const {
    std::vector<Row> v;
    for (const auto &[n, r] : rows)
      if (key_of(r).compare(0, len, key, 0, len) == 0) v.push_back(r);
    return v;
  }
};

TEST_F(Store, KeyedOperationsFollowAModelOverTenThousandRows) {
  Model m;
  std::vector<Row> all;
  for (int64_t i = 0; i < 10000; ++i) all.push_back(make_row(i, static_cast<int>(i % 500), static_cast<int>((i / 500) % 7), 'd'));
  ASSERT_EQ(create({all[0]}), 0);
  ASSERT_EQ(open(), 0);
  m.rows[1] = all[0];
  for (size_t i = 1; i < all.size(); i += 500) {
    std::vector<Row> part(all.begin() + static_cast<long>(i), all.begin() + static_cast<long>(std::min(all.size(), i + 500)));
    ASSERT_EQ(append(part), 0);
    for (size_t k = 0; k < part.size(); ++k) m.rows[static_cast<int64_t>(i + k + 1)] = part[k];
  }
  ASSERT_EQ(fid->hdr->rows, 10000);
  EXPECT_EQ(state, AC_IX_CLOSED);

  // Reads of keys with rows in several segments, and of a key no row has.
  for (int g : {0, 7, 123, 499}) {
    for (int mm = 0; mm < 7; mm += 3) {
      std::string key = key_of(make_row(0, g, mm, 'd'));
      EXPECT_EQ(keyed(AC_OP_READ, key), m.match(key)) << key;
    }
  }
  EXPECT_EQ(state, AC_IX_READ);
  EXPECT_TRUE(keyed(AC_OP_READ, "A99999999999").empty());

  // Take: the first matching row comes back and is gone afterwards.
  const std::string tk = key_of(all[17]);
  std::vector<Row> before = m.match(tk);
  ASSERT_GE(before.size(), 2u);
  EXPECT_EQ(keyed(AC_OP_TAKE, tk), std::vector<Row>{before[0]});
  for (auto it = m.rows.begin(); it != m.rows.end(); ++it)
    if (it->second == before[0]) {
      m.rows.erase(it);
      break;
    }
  EXPECT_EQ(keyed(AC_OP_READ, tk), m.match(tk));

  // Delete with a key length override of 9: every member of group 42 goes.
  const std::string group = key_of(make_row(0, 42, 0, 'd'));
  EXPECT_EQ(m.match(group, 9).size(), 20u);
  keyed(AC_OP_DELETE, group, 9);
  std::erase_if(m.rows, [&](const auto &p) { return key_of(p.second).compare(0, 9, group, 0, 9) == 0; });
  EXPECT_TRUE(keyed(AC_OP_READ, group, 9).empty());
  EXPECT_EQ(keyed(AC_OP_READ, key_of(make_row(0, 43, 0, 'd'))), m.match(key_of(make_row(0, 43, 0, 'd'))));

  // Rewrite of a key with two live rows takes two rows from the record buffer, in row order.
  std::string two;
  for (int g = 0; g < 500 && two.empty(); ++g)
    for (int mm = 0; mm < 7 && two.empty(); ++mm)
      if (std::string k = key_of(make_row(0, g, mm, 'd')); m.match(k).size() == 2) two = k;
  ASSERT_FALSE(two.empty());
  std::vector<Row> repl;
  for (const Row &r : m.match(two)) {
    Row n = r;
    n[22] = 'X';
    n[23] = static_cast<char>('0' + repl.size());
    repl.push_back(n);
  }
  ASSERT_EQ(rewrite(two, repl), 0);
  EXPECT_EQ(t.rcur, t.rbuf + 2 * kRow) << "both replacement rows were taken";
  size_t at = 0;
  for (auto &[n, r] : m.rows)
    if (key_of(r) == two) r = repl[at++];
  EXPECT_EQ(keyed(AC_OP_READ, two), repl);

  // Collect: one item per matching row, the 8 bytes from the eleventh byte and the second byte.
  const std::string ck = key_of(make_row(0, 300, 2, 'd'));
  t.nitems = 0;
  keyed(AC_OP_COLLECT, ck);
  std::vector<Row> want = m.match(ck);
  ASSERT_EQ(t.nitems, static_cast<int32_t>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(std::string(t.items[i].name, 8), want[i].substr(10, 8));
    EXPECT_EQ(t.items[i].priv, static_cast<uint8_t>(want[i][1]));
  }

  // An append after a keyed read closes the read handles, appends with the index, and the next read finds
  // the new row.
  const Row extra = make_row(20000, 7, 1, 'N');
  ASSERT_EQ(append({extra}), 0);
  m.rows[fid->hdr->rows] = extra;
  EXPECT_EQ(keyed(AC_OP_READ, key_of(extra)), m.match(key_of(extra)));
  EXPECT_EQ(keyed(AC_OP_READ, key_of(extra)).back(), extra);

  // A record buffer too small for the matches: the rows that fit, and the buffer status.
  const std::string many = key_of(make_row(0, 5, 0, 'd'));
  ASSERT_GE(m.match(many).size(), 2u);
  t.rend = t.rbuf + kRow;
  t.bufstat = 0;
  EXPECT_EQ(keyed(AC_OP_READ, many).size(), 1u);
  EXPECT_EQ(t.bufstat, AC_RC_BUFFULL);
  t.rend = rbuf.data() + rbuf.size();

  // Everything survives a close and reopen.
  ASSERT_EQ(acixflush(t.ixhead), 0);
  ASSERT_EQ(acclose(&t, fid), 0);
  fid = nullptr;
  ASSERT_EQ(open(), 0);
  for (int g : {7, 42, 300})
    for (int mm = 0; mm < 7; ++mm) {
      std::string key = key_of(make_row(0, g, mm, 'd'));
      EXPECT_EQ(keyed(AC_OP_READ, key), m.match(key)) << key;
    }
}

TEST_F(Store, KeyedReadOfAnEmptyTableLeavesTheBufferAlone) {
  t.rowsper = 0;
  t.rcur = t.rbuf;
  da_fid_t *none = nullptr;
  ASSERT_EQ(accreat(&t, &none), 0);
  ASSERT_EQ(open(), 0);
  EXPECT_TRUE(keyed(AC_OP_READ, "A00000001000").empty());
  EXPECT_EQ(t.rcur, t.rbuf);
}

TEST_F(Store, MissingTableIsAnsweredSilently) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(open(), AC_RC_NOTABLE);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(fid, nullptr);
}

TEST_F(Store, UnknownKeyColumnIsRefusedBeforeAnythingIsMade) {
  ix.keys[0].len = 7;
  std::memcpy(ix.keys[0].name, "keycolx", 7);
  EXPECT_EQ(create({make_row(1, 1, 1, 'd')}), AC_RC_BADREQ);
  EXPECT_FALSE(member_files());
  EXPECT_EQ(open(), AC_RC_NOTABLE);
}

TEST_F(Store, CreateThatFailsHalfWayLeavesNoTable) {
  // A second index of the same name fails after the table and the first index were made.
  ac_ixent_t twin = ix;
  ix.next = &twin;
  twin.next = &ix;
  testing::internal::CaptureStdout();
  EXPECT_NE(create({make_row(1, 1, 1, 'd')}), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ixcreat failed for index: keycol"), std::string::npos);
  EXPECT_FALSE(member_files());
  t.ixhead = &ix;
  ix.next = &ix;
  EXPECT_EQ(open(), AC_RC_NOTABLE);
  EXPECT_EQ(create({make_row(1, 1, 1, 'd')}), 0) << "the name is free for a create that succeeds";
}

TEST_F(Store, TableInUseByAnotherProcessIsRetriedUntilItIsFree) {
  ASSERT_EQ(create({make_row(1, 1, 1, 'd')}), 0);
  const std::string d = dir;
  actest::Child child([d](actest::Child &c) {
    da_lib_t *l = actest::openlib(d);
    if (l == nullptr) return 1;
    // The child opens it through a store handle of its own, as another server would.
    ac_tbl_t o;
    o.lib = l;
    o.req = datest::request("SYSTAB", AC_UPDATE);
    acsysreq(&o.req);
    da_fid_t *f = nullptr;
    if (acopen(&o, &f) != 0) return 2;
    c.say('o');
    c.wait_parent();
    sleep(2);  // holds the table over the parent's first attempts
    acclose(&o, f);
    dafrlib(l);
    return 0;
  });
  ASSERT_EQ(child.hear(), 'o');
  ac_settings.debug = 1;
  child.tell('g');
  testing::internal::CaptureStdout();
  hs_rc_t rc = open();
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(child.join(), 0);
  ASSERT_EQ(rc, 0) << log;
  EXPECT_NE(log.find("ACLDEBUG: acopen: DAOPEN failed: Count=1 Table=SYSTAB Error="), std::string::npos) << log;
  EXPECT_EQ(log.find("ACLFAIL"), std::string::npos) << log;
  EXPECT_EQ(keyed(AC_OP_READ, key_of(make_row(1, 1, 1, 'd'))).size(), 1u);
}

// The key statistics the index close stores, and a WHERE on the key column planned from them: the stored
// range is empty or holds every key, and a clause that rows satisfy is not decided false. The segmented
// B-tree's finish fills no key range; the close stored a range of zero keys with the true row count, and
// the planner decided keycol = 'A00000006001' false before reading any of the six rows that have it.
TEST_F(Store, IndexCloseStoresNoKeyRangeThatLeavesKeysOut) {
  std::vector<Row> all;
  for (int64_t i = 0; i < 30; ++i) all.push_back(make_row(i, static_cast<int>(i % 5 + 3), 1, 'd'));
  ASSERT_EQ(create({all[0]}), 0);
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(append(std::vector<Row>(all.begin() + 1, all.end())), 0);
  ASSERT_EQ(acixflush(t.ixhead), 0);
  da_icbpub_t *p = nullptr;
  ASSERT_EQ(DAQUERYICB(fid, "keycol", 6, &p), 0);
  ASSERT_EQ(p->keylen, 12);
  EXPECT_EQ(p->statA, fid->hdr->rows);
  const std::string lo(reinterpret_cast<const char *>(p->low), 12), hi(reinterpret_cast<const char *>(p->high), 12);
  if (lo <= hi) {
    std::string outside;
    for (const Row &r : all)
      if (key_of(r) < lo || key_of(r) > hi) outside = key_of(r);
    EXPECT_EQ(outside, "") << "a key outside the stored range";
  }
  const std::string key = key_of(all[3]);
  wh_node_t *c = whtest::col("keycol", 10, 12);
  c->u.name.colnum = 4;
  whtest::Tree tree(whtest::op(WH_CEQ, {c, whtest::str(key)}));
  const std::vector<uint8_t> b = whtest::stored(tree.root);
  const wh_stored_t w{b.data(), b.size()};
  int32_t threads = 1;
  uint32_t flags = 0;
  wh_plan_t *plan = nullptr;
  ASSERT_EQ(whinit(nullptr, &w, fid, 0, &threads, &flags, nullptr, 0, nullptr, nullptr, nullptr, &plan), 0);
  EXPECT_EQ(flags & WH_ALWAYS_FALSE, 0u) << "rows with " << key << " exist";
  if (plan != nullptr) vnwhfree(plan);
}

}  // namespace

