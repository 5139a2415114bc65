// Utility files over a real connection: opens by mode with their refusals, a replace seen only after its
// close while a failed replace leaves the old file, reads rounded up to the buffer size and answered in
// several replies, writes with lengths beyond the body, truncation, reopen rules.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "hpdomtest.h"

namespace {

using hpdom::Assign;
using hpdom::Body;
using hpdom::Conn;
using hpdom::Reply;

class Util : public ::testing::Test {
 protected:
  datest::TmpDir tmp;
  Conn c;
  int32_t dom = 0;
  void SetUp() override {
    Assign a;
    a.path = tmp.sub("dom");
    dom = c.assign(a);
    ASSERT_GT(dom, 0);
  }
  Reply open(const std::string &name, uint32_t flags, int32_t bufsize = 4096, Conn *on = nullptr, int32_t d = 0) {
    Conn &k = on != nullptr ? *on : c;
    Body b;
    b.i32(static_cast<uint32_t>(d != 0 ? d : dom)).fixed(name, 32).fixed("CATALOG", 8);
    b.i32(flags).i32(static_cast<uint32_t>(bufsize)).i32(0);
    EXPECT_EQ(k.call(51, b.b), HP_REQ_DONE);
    return k.reply();
  }
  static int32_t idof(const Reply &r) { return static_cast<int32_t>(r.be(28)); }
  // TESTER's view `name` (made or rewritten) holding `text`.
  void make_view(const std::string &name, const std::string &text) {
    Body vb;
    vb.i32(static_cast<uint32_t>(dom)).fixed(name, 32).fixed("VIEW", 8).i32(0x8).i32(4096).i32(0);
    ASSERT_EQ(c.call(51, vb.b), HP_REQ_DONE);
    Reply v = c.reply();
    ASSERT_EQ(v.kind(), 59);
    EXPECT_EQ(write(idof(v), text).status(), 0);
    EXPECT_EQ(close(idof(v)).status(), 0);
  }
  // The domain directory assigned on another connection: its domain handle.
  int32_t assign_on(Conn &k) {
    Assign a;
    a.path = tmp.path + "/dom";
    return k.assign(a);
  }
  Reply write(int32_t f, const std::string &data, int64_t off = 0) {
    EXPECT_EQ(c.call(55, Body().i32(static_cast<uint32_t>(f)).i64(static_cast<uint64_t>(off))
                             .i32(static_cast<uint32_t>(data.size())).b + data),
              HP_REQ_DONE);
    return c.reply();
  }
  Reply close(int32_t f, uint32_t flags = 0, Conn *on = nullptr) {
    Conn &k = on != nullptr ? *on : c;
    EXPECT_EQ(k.call(53, Body().i32(static_cast<uint32_t>(f)).i32(flags).b), HP_REQ_DONE);
    return k.reply();
  }
  // The replies of one read.
  // A full reply is followed by another until `most` replies came (-1: until a short one).
  std::vector<Reply> read(int32_t f, int32_t count, int64_t off = 0, int most = -1) {
    c.send(54, Body().i32(static_cast<uint32_t>(f)).i32(static_cast<uint32_t>(count)).i64(static_cast<uint64_t>(off)).b);
    EXPECT_EQ(hpdispatch(c.c.gcb), HP_REQ_DONE);
    std::vector<Reply> out;
    for (;;) {
      Reply r = c.reply();
      out.push_back(r);
      if (r.kind() != 62 || r.status() != 0 || r.length() - 28 < 4096) break;
      if (most >= 0 && static_cast<int>(out.size()) >= most) break;
    }
    return out;
  }
  std::string content(const std::string &name) {
    Reply o = open(name, 0x1 | 0x200);
    if (o.kind() != 59) return "<" + std::to_string(o.status()) + ">";
    std::string s;
    for (const Reply &r : read(idof(o), 1 << 20)) s += r.raw.substr(28, r.be(24));
    close(idof(o));
    return s;
  }
};

TEST_F(Util, OpenModes) {
  struct Case {
    const char *what;
    std::string name;
    uint32_t flags;
    int32_t bufsize;
    int32_t kind, status;
    int32_t unit = 8192;  // the buffer size answered: the asked one rounded up to the file's 8192-byte blocks
  } cases[] = {
      {"read of a missing file", "CAT1", 0x1, 4096, 16, 2104},
      {"update of a missing file", "CAT1", 0x20, 4096, 16, 2104},
      {"update that makes it", "CAT1", 0x8, 4096, 59, 0},
      {"create of an existing file", "CAT1", 0x4, 4096, 16, static_cast<int32_t>(0x80000364)},
      {"buffer size 0", "CAT1", 0x1, 0, 16, static_cast<int32_t>(0x80000344)},
      {"buffer size above 16 MiB", "CAT1", 0x1, 16 * 1024 * 1024 + 1, 16, static_cast<int32_t>(0x80000344)},
      {"read of the made file", "CAT1", 0x1, 4096, 59, 0},
      {"one byte is one block", "CAT1", 0x1, 1, 59, 0},
      {"a block and a byte are two blocks", "CAT1", 0x1, 8193, 59, 0, 16384},
      {"whole blocks stay", "CAT1", 0x1, 3 * 8192, 59, 0, 3 * 8192},
      {"16 MiB, the largest", "CAT1", 0x1, 16 * 1024 * 1024, 59, 0, 16 * 1024 * 1024},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Reply r = open(k.name, k.flags, k.bufsize);
    EXPECT_EQ(r.kind(), k.kind);
    EXPECT_EQ(r.status(), k.status);
    if (r.kind() == 59) {
      EXPECT_EQ(r.length(), 56);
      EXPECT_EQ(static_cast<int32_t>(r.be(24)), k.unit);
      EXPECT_EQ(r.raw.substr(40, 8), "TESTER  ") << "the owner's name";
      EXPECT_EQ(close(idof(r)).kind(), 60);
    }
  }
  Reply bad = open("CAT2", 0x8, 4096, nullptr, 99);
  EXPECT_EQ(bad.status(), static_cast<int32_t>(0x8000032c));
}

TEST_F(Util, ANameThatIsEmptyOrBeginsWithABlankMakesNoFile) {
  // With or without the member lock (0x200 takes none), in every mode: the library would otherwise make a
  // file under a name of its own that the open reports as made and nothing ever names.
  const auto before = hpdom::names_in(tmp.path + "/dom");
  for (const std::string &name : {std::string(""), std::string(" CAT"), std::string(32, '\0')}) {
    for (uint32_t flags : {0x1u, 0x2u, 0x4u, 0x8u, 0x10u, 0x20u, 0x201u, 0x208u, 0x210u, 0x220u}) {
      SCOPED_TRACE(testing::Message() << "[" << name << "] " << std::hex << flags);
      Body b;
      b.i32(static_cast<uint32_t>(dom)).fixed(name, 32).fixed("CATALOG", 8).i32(flags).i32(4096).i32(0);
      ASSERT_EQ(c.call(51, b.b), HP_REQ_DONE);
      Reply r = c.reply();
      EXPECT_EQ(r.kind(), 16);
      EXPECT_EQ(static_cast<uint32_t>(r.status()), 0x80000216u);
      if (r.kind() == 59) close(idof(r));
    }
  }
  EXPECT_EQ(hpdom::names_in(tmp.path + "/dom"), before);
}

TEST_F(Util, ATypeReachesItsOwnFileOnlyAndUnderItsOwnRights) {
  // TESTER's view ONE; another user has no right to it. Types that stop early (at a NUL, or at a blank with
  // more behind it) would name the same file while the rights are those of another type; another spelling of
  // the type names the same file and gets the same rights.
  ASSERT_NO_FATAL_FAILURE(make_view("ONE", "secret"));
  Conn other("OTHER");
  const int32_t od = assign_on(other);
  ASSERT_GT(od, 0);
  const auto names = hpdom::names_in(tmp.path + "/dom");
  struct Case {
    std::string type;
    int32_t read, rewrite;  // the statuses answered
  } cases[] = {
      {"VIEW    ", static_cast<int32_t>(0x8000035f), static_cast<int32_t>(0x80000362)},
      {std::string("VIEW\0\0\0\0", 8), static_cast<int32_t>(0x80000216), static_cast<int32_t>(0x80000216)},
      {std::string("VIEW\0XYZ", 8), static_cast<int32_t>(0x80000216), static_cast<int32_t>(0x80000216)},
      {"VIEW XYZ", static_cast<int32_t>(0x80000216), static_cast<int32_t>(0x80000216)},
      {"view    ", static_cast<int32_t>(0x8000035f), static_cast<int32_t>(0x80000362)},
      {"View    ", static_cast<int32_t>(0x8000035f), static_cast<int32_t>(0x80000362)},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.type);
    for (auto [flags, want] : {std::pair{0x1u, k.read}, std::pair{0x10u, k.rewrite}}) {
      Body b;
      b.i32(static_cast<uint32_t>(od)).fixed("ONE", 32);
      b.b += k.type;
      b.i32(flags).i32(4096).i32(0);
      ASSERT_EQ(other.call(51, b.b), HP_REQ_DONE);
      Reply r = other.reply();
      EXPECT_EQ(r.kind(), 16);
      EXPECT_EQ(r.status(), want);
      if (r.kind() == 59) close(idof(r), 0, &other);
    }
  }
  EXPECT_EQ(hpdom::names_in(tmp.path + "/dom"), names) << "no file made";
  Body vb;
  vb.i32(static_cast<uint32_t>(dom)).fixed("ONE", 32).fixed("VIEW", 8).i32(0x1).i32(4096).i32(0);
  ASSERT_EQ(c.call(51, vb.b), HP_REQ_DONE);
  Reply back = c.reply();
  ASSERT_EQ(back.kind(), 59);
  std::vector<Reply> rs = read(idof(back), 100);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].raw.substr(28), "secret") << "the view keeps its text";
  close(idof(back));
}

TEST_F(Util, ReplaceSeenAfterCloseAndFailedReplaceKeepsOld) {
  Reply u = open("VIEW1", 0x8);
  ASSERT_EQ(u.kind(), 59);
  EXPECT_EQ(write(idof(u), "old text").status(), 0);
  close(idof(u));
  Reply rep = open("VIEW1", 0x2);
  ASSERT_EQ(rep.kind(), 59);
  EXPECT_EQ(write(idof(rep), "new").status(), 0);
  EXPECT_EQ(content("VIEW1"), "old text") << "not before the close";
  EXPECT_EQ(close(idof(rep)).status(), 0);
  EXPECT_EQ(content("VIEW1"), "new");
  // Another connection holds the file open for update: a replace fails and leaves it as it was.
  Conn other;  // a second connection of the same user
  const int32_t od = assign_on(other);
  Reply held = open("VIEW1", 0x20, 4096, &other, od);
  ASSERT_EQ(held.kind(), 59) << held.status() << " " << held.raw.substr(24);
  Reply refused = open("VIEW1", 0x2);
  EXPECT_EQ(refused.kind(), 16);
  EXPECT_EQ(refused.status(), 2550) << "the member is locked for update";
  EXPECT_EQ(close(idof(held), 0, &other).status(), 0);
  EXPECT_EQ(content("VIEW1"), "new");
  std::vector<std::string> names;
  for (const std::string &f : hpdom::names_in(tmp.path + "/dom"))
    if (f.find("catalog") != std::string::npos || f.find('$') != std::string::npos) names.push_back(f);
  EXPECT_EQ(names.size(), 1u) << "no temporary or aside file is left";
}

TEST_F(Util, ReadsWritesAndTruncation) {
  Reply u = open("DATA1", 0x8);
  ASSERT_EQ(u.kind(), 59);
  const int32_t f = idof(u);
  // A buffer size of 4096 reads in units of the file's 8192-byte blocks.
  constexpr int32_t U = 8192;
  std::string big(3 * U + 1808, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Reply w = write(f, big);
  EXPECT_EQ(w.kind(), 63);
  EXPECT_EQ(w.status(), 0);
  EXPECT_EQ(w.be(24), 0u);
  const auto size = static_cast<int64_t>(big.size());
  struct Case {
    const char *what;
    int32_t count;
    int64_t off;
    std::vector<int32_t> sizes;
    int32_t status = 0;  // of the last reply
  } cases[] = {
      {"10 bytes rounded up to one unit", 10, 0, {U}},
      {"three full units", 3 * U, 0, {U, U, U}},
      {"four units near the end", 4 * U, 0, {U, U, U, 1808}},
      {"one unit and a byte rounded up to two units", U + 1, 0, {U, U}},
      {"two units that end exactly", 2 * U, size - 2 * U, {U, U}},
      {"at the end: the end-of-data status without data", 10, size, {0}, 518},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<Reply> rs = read(f, k.count, k.off, static_cast<int>(k.sizes.size()));
    ASSERT_EQ(rs.size(), k.sizes.size());
    int64_t at = k.off;
    for (size_t i = 0; i < rs.size(); ++i) {
      EXPECT_EQ(rs[i].kind(), 62);
      EXPECT_EQ(rs[i].status(), i + 1 == rs.size() ? k.status : 0);
      EXPECT_EQ(static_cast<int32_t>(rs[i].be(24)), k.sizes[i]);
      EXPECT_EQ(rs[i].raw.substr(28), big.substr(static_cast<size_t>(at), static_cast<size_t>(k.sizes[i])));
      at += k.sizes[i];
    }
  }
  // No reply at all for a count below 1: the next request's reply comes first.
  c.send(54, Body().i32(static_cast<uint32_t>(f)).i32(0).i64(0).b);
  EXPECT_EQ(hpdispatch(c.c.gcb), HP_REQ_DONE);
  EXPECT_EQ(c.call(56, Body().i32(static_cast<uint32_t>(f)).b), HP_REQ_DONE);
  EXPECT_EQ(c.reply().kind(), 64);

  // Writes: length 0 is a success; a length beyond the body is refused.
  Reply zero = write(f, "");
  EXPECT_EQ(zero.status(), 0);
  EXPECT_EQ(zero.be(24), 0u);
  EXPECT_EQ(c.call(55, Body().i32(static_cast<uint32_t>(f)).i64(0).i32(100).b + "short"), HP_REQ_DONE);
  EXPECT_EQ(c.reply().status(), static_cast<int32_t>(0x80000344));
  EXPECT_EQ(c.call(55, Body().i32(static_cast<uint32_t>(f)).i64(0).b), HP_REQ_DONE);
  EXPECT_EQ(c.reply().status(), static_cast<int32_t>(0x80000344));

  // Offsets and lengths whose file offset would not fit in 64 bits are refused as bad arguments; the file
  // keeps its size.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (int64_t off : {kMax, kMax - 100, kMax - 200}) {
    SCOPED_TRACE(off);
    std::vector<Reply> bad = read(f, 10, off);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].kind(), 62);
    EXPECT_EQ(static_cast<uint32_t>(bad[0].status()), 0x80000220u);
    Reply wb = write(f, "0123456789", off);
    EXPECT_EQ(wb.kind(), 63);
    EXPECT_EQ(static_cast<uint32_t>(wb.status()), 0x80000220u);
    EXPECT_EQ(c.call(57, Body().i32(static_cast<uint32_t>(f)).i64(static_cast<uint64_t>(off)).b), HP_REQ_DONE);
    EXPECT_EQ(static_cast<uint32_t>(c.reply().status()), 0x80000220u);
  }
  EXPECT_EQ(read(f, 10, size).back().status(), 518);

  // Truncation, then the reopen rules.
  EXPECT_EQ(c.call(57, Body().i32(static_cast<uint32_t>(f)).i64(5).b), HP_REQ_DONE);
  EXPECT_EQ(c.reply().kind(), 65);
  std::vector<Reply> rs = read(f, 100);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].raw.substr(28), "abcde");
  struct Rop {
    uint32_t flags;
    int32_t kind, status;
  } rops[] = {{0x8, 61, 0}, {0x2, 16, static_cast<int32_t>(0x8000032b)}, {0x4, 16, static_cast<int32_t>(0x8000032b)},
              {0x0, 16, static_cast<int32_t>(0x8000032b)}, {0x1, 61, 0}};
  for (const Rop &k : rops) {
    SCOPED_TRACE(k.flags);
    EXPECT_EQ(c.call(52, Body().i32(static_cast<uint32_t>(f)).i32(k.flags).b), HP_REQ_DONE);
    Reply r = c.reply();
    EXPECT_EQ(r.kind(), k.kind);
    EXPECT_EQ(r.status(), k.status);
  }
  rs = read(f, 100);
  EXPECT_EQ(rs[0].raw.substr(28), "abcde") << "a reopen for reading keeps the file";
  EXPECT_EQ(close(f, 1).status(), 0);
  EXPECT_EQ(open("DATA1", 0x1).status(), 2104) << "close flag 1 deleted the file";
}

TEST_F(Util, ReopenBetweenModesKeepsTheFile) {
  // From each mode to each other one: the reopen answers status 0 and the handle goes on with the file in
  // its new mode (a reopen for update once failed on the file's existence and, for a file its open had
  // made, could not go back either, leaving the handle without a file).
  struct Case {
    const char *what;
    uint32_t from, to;
    bool exists;       // the file is there before the open
    std::string left;  // the file's content after the reopen and a write of "Z" at offset 1
  } cases[] = {
      {"read to update", 0x1, 0x8, true, "aZcd"},
      {"read to update of an existing file", 0x1, 0x20, true, "aZcd"},
      {"read to rewrite", 0x1, 0x10, true, std::string("\0Z", 2)},
      {"made by update to update of an existing file", 0x8, 0x20, false, "aZcd"},
      {"made by update to rewrite", 0x8, 0x10, false, std::string("\0Z", 2)},
      {"update of an existing file to update", 0x20, 0x8, true, "aZcd"},
      {"rewrite to update", 0x10, 0x20, true, "aZcd"},
      {"update to read", 0x8, 0x1, true, "abcd"},
  };
  int n = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "ROP" + std::to_string(++n);
    if (k.exists) {
      Reply mk = open(name, 0x8);
      ASSERT_EQ(mk.kind(), 59);
      EXPECT_EQ(write(idof(mk), "abcd").status(), 0);
      close(idof(mk));
    }
    Reply o = open(name, k.from);
    ASSERT_EQ(o.kind(), 59) << o.status();
    const int32_t f = idof(o);
    if (!k.exists || k.from == 0x10) {
      EXPECT_EQ(write(f, "abcd").status(), 0);
    }
    ASSERT_EQ(c.call(52, Body().i32(static_cast<uint32_t>(f)).i32(k.to).b), HP_REQ_DONE);
    Reply r = c.reply();
    EXPECT_EQ(r.kind(), 61);
    EXPECT_EQ(r.status(), 0);
    Reply w = write(f, "Z", 1);
    if (k.to == 0x1) {
      EXPECT_LT(w.status(), 0) << "no writes in read mode";
    } else {
      EXPECT_EQ(w.status(), 0);
    }
    std::vector<Reply> rs = read(f, 100);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status(), 0) << "the handle still has its file";
    EXPECT_EQ(rs[0].raw.substr(28), k.left);
    EXPECT_EQ(close(f).status(), 0);
  }
}

TEST_F(Util, AnOpenWithoutAModeReadsOnlyWithTheReadRight) {
  // TESTER's view; OTHER has no right to it. An open that names none of the modes is made without a check
  // of the rights, so its handle must not read what a read open would have been refused.
  ASSERT_NO_FATAL_FAILURE(make_view("SEC", "secret"));
  Conn other("OTHER");
  const int32_t od = assign_on(other);
  ASSERT_GT(od, 0);
  struct Case {
    Conn *on;
    int32_t d;
    uint32_t flags;
    int32_t status;  // of the read
    std::string data;
  } cases[] = {
      {&other, od, 0x0, static_cast<int32_t>(0x8000035f), ""},
      {&other, od, 0x200, static_cast<int32_t>(0x8000035f), ""},
      {&c, dom, 0x0, 0, "secret"},
      {&c, dom, 0x1, 0, "secret"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << (k.on == &c ? "owner " : "other ") << std::hex << k.flags);
    Body b;
    b.i32(static_cast<uint32_t>(k.d)).fixed("SEC", 32).fixed("VIEW", 8).i32(k.flags).i32(4096).i32(0);
    ASSERT_EQ(k.on->call(51, b.b), HP_REQ_DONE);
    Reply o = k.on->reply();
    ASSERT_EQ(o.kind(), 59) << "the open itself is kept";
    k.on->send(54, Body().i32(static_cast<uint32_t>(idof(o))).i32(100).i64(0).b);
    EXPECT_EQ(hpdispatch(k.on->c.gcb), HP_REQ_DONE);
    Reply r = k.on->reply();
    EXPECT_EQ(r.kind(), 62);
    EXPECT_EQ(r.status(), k.status);
    EXPECT_EQ(r.raw.substr(r.length() - static_cast<int32_t>(k.data.size())), k.data);
    EXPECT_EQ(static_cast<int32_t>(r.be(r.length() - 4 - static_cast<int32_t>(k.data.size()))),
              static_cast<int32_t>(k.data.size()));
    EXPECT_EQ(close(idof(o), 0, k.on).status(), 0);
  }
}

TEST_F(Util, ACloseDeletesOnlyWithTheAlterRightOrWhatItsOpenMade) {
  // TESTER's view; OTHER has no right to it, yet opens it without a mode (no rights asked) and closes it
  // with the delete flag: the file stays and the close says why. A file the handle's own open made goes,
  // and so does the owner's.
  ASSERT_NO_FATAL_FAILURE(make_view("KEEP", "kept"));
  Conn other("OTHER");
  const int32_t od = assign_on(other);
  ASSERT_GT(od, 0);
  const std::string file = tmp.path + "/dom/view.keep.0.0.0.vorn9";
  auto open_on = [&](Conn &k, int32_t d, const char *name, uint32_t flags) {
    Body b;
    b.i32(static_cast<uint32_t>(d)).fixed(name, 32).fixed("VIEW", 8).i32(flags).i32(4096).i32(0);
    EXPECT_EQ(k.call(51, b.b), HP_REQ_DONE);
    return k.reply();
  };
  for (uint32_t flags : {0x0u, 0x200u}) {
    SCOPED_TRACE(flags);
    Reply o = open_on(other, od, "KEEP", flags);
    ASSERT_EQ(o.kind(), 59);
    Reply cl = close(idof(o), 1, &other);
    EXPECT_EQ(cl.kind(), 60);
    EXPECT_EQ(static_cast<uint32_t>(cl.status()), 0x80000361u);
    EXPECT_TRUE(std::filesystem::exists(file)) << "the view is kept";
    EXPECT_EQ(close(idof(o), 0, &other).status(), static_cast<int32_t>(0x8000032c)) << "the handle is gone all the same";
  }
  // OTHER's own new file (its open made it) and the owner's file go.
  Reply mine = open_on(other, od, "MINE", 0x8);
  ASSERT_EQ(mine.kind(), 59);
  EXPECT_EQ(close(idof(mine), 1, &other).status(), 0);
  EXPECT_FALSE(std::filesystem::exists(tmp.path + "/dom/view.mine.0.0.0.vorn9"));
  Reply own = open_on(c, dom, "KEEP", 0x0);
  ASSERT_EQ(own.kind(), 59);
  EXPECT_EQ(close(idof(own), 1).status(), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(Util, ANameNeverReachesATablesOwnFile) {
  // A utility file of type T named MDF would be the file t.mdf: the metadata file of table T. Names whose
  // file would be a table's metadata file, a cluster's descriptor file or a lock member table are refused
  // as names that make no file, in every mode, and nothing is made for a table that is not there either.
  hpdom::mktable(tmp.path + "/dom", "T");
  const std::string mdf = tmp.path + "/dom/t.mdf.0.0.0.vorn9";
  const auto size = std::filesystem::file_size(mdf);
  const auto before = hpdom::names_in(tmp.path + "/dom");
  struct Case {
    const char *name, *type;
  } cases[] = {{"MDF", "T"}, {"mdf", "t"}, {"CDF", "T"}, {"MDF", "NEWT"}, {"CDF", "NEWT"}, {"LMT", "T_DATA"}};
  for (const Case &k : cases) {
    for (uint32_t flags : {0x0u, 0x1u, 0x8u, 0x10u, 0x20u, 0x2u, 0x4u, 0x208u}) {
      SCOPED_TRACE(testing::Message() << k.name << "." << k.type << " " << std::hex << flags);
      Body b;
      b.i32(static_cast<uint32_t>(dom)).fixed(k.name, 32).fixed(k.type, 8).i32(flags).i32(4096).i32(0);
      ASSERT_EQ(c.call(51, b.b), HP_REQ_DONE);
      Reply r = c.reply();
      EXPECT_EQ(r.kind(), 16);
      EXPECT_EQ(static_cast<uint32_t>(r.status()), 0x80000216u);
      if (r.kind() == 59) close(idof(r));
    }
  }
  // Nor does a replace put its new file in place under such a name: its name was refused at the open.
  EXPECT_EQ(hpdom::names_in(tmp.path + "/dom"), before);
  EXPECT_EQ(std::filesystem::file_size(mdf), size) << "the table's metadata file is untouched";
  // Names that only begin or end like a component code stay utility files.
  for (const char *name : {"MDFX", "XMDF", "LMTS"}) {
    SCOPED_TRACE(name);
    Reply o = open(name, 0x8);
    ASSERT_EQ(o.kind(), 59);
    EXPECT_EQ(close(idof(o), 1).status(), 0);
  }
}

TEST_F(Util, AHandleLeftWithoutItsFileAnswersEveryRequest) {
  // The file is renamed away under an open handle (a host rename takes no member lock): the reopen cannot
  // find it in either mode and the handle stays without a file. Every later request is answered.
  Reply o = open("GONE", 0x8);
  ASSERT_EQ(o.kind(), 59);
  const int32_t f = idof(o);
  const std::string dir = tmp.path + "/dom";
  ASSERT_EQ(c.call(68, Body().text(dir + "/catalog.gone.0.0.0.vorn9").text(dir + "/elsewhere").b), HP_REQ_DONE);
  ASSERT_EQ(c.reply().kind(), 77);
  ASSERT_EQ(c.call(52, Body().i32(static_cast<uint32_t>(f)).i32(0x20).b), HP_REQ_DONE);
  EXPECT_EQ(c.reply().status(), 2104) << "the file is not there";
  for (uint32_t to : {0x10u, 0x1u, 0x8u}) {
    SCOPED_TRACE(to);
    ASSERT_EQ(c.call(52, Body().i32(static_cast<uint32_t>(f)).i32(to).b), HP_REQ_DONE);
    Reply r = c.reply();
    EXPECT_EQ(r.kind(), 16);
    EXPECT_EQ(static_cast<uint32_t>(r.status()), static_cast<uint32_t>(DA_RC_CLOSED));
  }
  std::vector<Reply> rs = read(f, 10);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(static_cast<uint32_t>(rs[0].status()), static_cast<uint32_t>(DA_RC_CLOSED));
  EXPECT_EQ(static_cast<uint32_t>(write(f, "x").status()), static_cast<uint32_t>(DA_RC_CLOSED));
  EXPECT_EQ(close(f).status(), 0);
}

TEST_F(Util, AReplaceTakesItsPlaceBesideFilesOfScratchNames) {
  // At the close of a replace the old file waits aside under a scratch name ("_" and seven hexadecimal
  // digits of the process id and the time) before the new one takes its name. Utility files that already
  // bear the scratch names of the coming seconds do not make the replace fail (its new text was lost with
  // the failure), and they keep their own text.
  Reply u = open("VIEW1", 0x8);
  ASSERT_EQ(u.kind(), 59);
  EXPECT_EQ(write(idof(u), "old text").status(), 0);
  close(idof(u));
  const auto pid = static_cast<uint32_t>(getpid());
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  std::vector<std::string> scratch;
  for (uint32_t i = 0; i < 30; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "%8.8X", pid ^ (now + i));
    n[0] = '_';
    scratch.push_back(n);
    Reply s = open(n, 0x8);
    ASSERT_EQ(s.kind(), 59);
    EXPECT_EQ(write(idof(s), n).status(), 0);
    close(idof(s));
  }
  Reply rep = open("VIEW1", 0x2);
  ASSERT_EQ(rep.kind(), 59);
  EXPECT_EQ(write(idof(rep), "new").status(), 0);
  EXPECT_EQ(close(idof(rep)).status(), 0);
  EXPECT_EQ(content("VIEW1"), "new");
  for (const std::string &n : scratch) EXPECT_EQ(content(n), n);
}

// The lock another process meets on the block-lock bytes of a utility file's first partition (bytes 268 to
// 271 of its own block): F_UNLCK, F_RDLCK or F_WRLCK; -1 when it cannot ask.
int lock_seen(const std::string &path) {
  const pid_t p = fork();
  if (p == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 268;
    l.l_len = 4;
    if (fd < 0 || fcntl(fd, F_GETLK, &l) != 0) _exit(99);
    _exit(l.l_type == F_UNLCK ? 0 : l.l_type == F_RDLCK ? 1 : 2);
  }
  int st = 0;
  if (p < 0 || waitpid(p, &st, 0) != p || !WIFEXITED(st) || WEXITSTATUS(st) > 2) return -1;
  return WEXITSTATUS(st) == 0 ? F_UNLCK : WEXITSTATUS(st) == 1 ? F_RDLCK : F_WRLCK;
}

TEST_F(Util, ALockSetBeforeAReopenIsHeldAfterIt) {
  // The reopen closes the file inside it; the lock the client set stays what other processes meet, and a
  // lock request of the same state is still answered without a change.
  const std::string file = tmp.path + "/dom/catalog.lk1.0.0.0.vorn9";
  Reply o = open("LK1", 0x8);
  ASSERT_EQ(o.kind(), 59);
  const int32_t f = idof(o);
  auto lock = [&](int32_t state) {
    EXPECT_EQ(c.call(66, Body().i32(static_cast<uint32_t>(f)).i32(static_cast<uint32_t>(state)).b), HP_REQ_DONE);
    return c.reply();
  };
  ASSERT_EQ(lock_seen(file), F_UNLCK);
  struct Case {
    int32_t state;
    uint32_t to;
    int seen;
  } cases[] = {{1, 0x20, F_WRLCK}, {1, 0x8, F_WRLCK}, {2, 0x10, F_RDLCK}, {2, 0x20, F_RDLCK}, {2, 0x1, F_RDLCK},
               {2, 0x8, F_RDLCK}};
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.state << " " << k.to);
    EXPECT_EQ(lock(k.state).kind(), 75);
    ASSERT_EQ(lock_seen(file), k.seen);
    ASSERT_EQ(c.call(52, Body().i32(static_cast<uint32_t>(f)).i32(k.to).b), HP_REQ_DONE);
    Reply r = c.reply();
    EXPECT_EQ(r.kind(), 61);
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(lock_seen(file), k.seen) << "held after the reopen";
    Reply again = lock(k.state);
    EXPECT_EQ(again.kind(), 75);
    EXPECT_EQ(again.status(), 0);
    EXPECT_EQ(lock_seen(file), k.seen);
    EXPECT_EQ(lock(0).kind(), 75);
    EXPECT_EQ(lock_seen(file), F_UNLCK) << "released";
  }
  // A file reopened for reading cannot keep an exclusive lock: the reopen says so, and the handle holds no
  // lock, so a later request for it is not taken as already granted.
  ASSERT_EQ(c.call(52, Body().i32(static_cast<uint32_t>(f)).i32(0x8).b), HP_REQ_DONE);
  EXPECT_EQ(c.reply().status(), 0);
  EXPECT_EQ(lock(1).status(), 0);
  ASSERT_EQ(c.call(52, Body().i32(static_cast<uint32_t>(f)).i32(0x1).b), HP_REQ_DONE);
  EXPECT_EQ(static_cast<uint32_t>(c.reply().status()), 0x80000222u);
  EXPECT_EQ(lock_seen(file), F_UNLCK);
  EXPECT_EQ(static_cast<uint32_t>(lock(1).status()), 0x80000222u);
  EXPECT_EQ(close(f).status(), 0);
}

}  // namespace
