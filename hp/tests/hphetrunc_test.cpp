// Table truncate through a real data server child over TCP: a table with rows, a unique and a plain index and
// a stored clause comes back empty with the same columns, indexes (no keys, fresh statistics) and clause; a
// failing step (the index layer's and the server's fault hook, armed in the child through its environment)
// leaves the old table in place with its rows and no member behind; "$" names in use are passed over; and in
// the record-level proxy another connection's explicit lock refuses the truncate.
#include <arpa/inet.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "hpchild.h"
#include "hphetrunc.h"
#include "hplkmsg.h"
#include "hptrtest.h"
#include "hpsock.h"
#include "hpwire.h"
#include "ixfault.h"

namespace {

using hpchild::Served;

constexpr int64_t kRows = 20;
constexpr int32_t kFault = static_cast<int32_t>(0x80000514);

std::string truncbody(int32_t dom, const std::string &name) {
  return hpdom::Body().i32(static_cast<uint32_t>(dom)).fixed(name, 32).i32(0).fixed("", 40, '\0').b;
}

// The child with the fault rules of `faults` in its environment, and table T.
struct Server : Served {
  static const char *arm(const char *faults) {
    (void)ixfaultarm(nullptr);
    if (faults != nullptr && *faults != '\0') setenv("VORNIXFAULT", faults, 1);
    return faults;
  }
  explicit Server(const char *what, const char *faults = nullptr) : Served((arm(faults), what)) {
    unsetenv("VORNIXFAULT");
    datest::init();
    hptr::mktable(dir, "T", kRows, true);
  }
  hpdom::Reply truncate(const std::string &name = "T") {
    call(YHETRUNC, truncbody(dom, name));
    return reply();
  }
};

// The table as made: its rows, both indexes full, the clause.
void expect_whole(const hptr::Held &h, const hptr::Held &before) {
  ASSERT_TRUE(h.found);
  EXPECT_EQ(h.rows, kRows);
  EXPECT_EQ(h.data, before.data);
  for (size_t i = 0; i < h.ix.size(); ++i) {
    EXPECT_EQ(h.ix[i], before.ix[i]) << hptr::kIx[i];
    EXPECT_EQ(h.ix[i].entries, kRows) << hptr::kIx[i];
  }
  EXPECT_EQ(h.constraint, before.constraint);
}

// The table emptied: no rows, the same columns, both indexes with their definitions, no keys and statistics
// of an empty table, the same clause.
void expect_empty(const hptr::Held &h, const hptr::Held &before) {
  ASSERT_TRUE(h.found);
  EXPECT_EQ(h.rows, 0);
  EXPECT_EQ(h.cols, before.cols);
  EXPECT_EQ(h.nidx, 2u);
  for (size_t i = 0; i < h.ix.size(); ++i) {
    EXPECT_EQ(h.ix[i], before.ix[i]) << hptr::kIx[i];
    EXPECT_EQ(h.ix[i].entries, 0) << hptr::kIx[i];
    EXPECT_EQ(h.ix[i].statA, 0) << hptr::kIx[i];
  }
  EXPECT_EQ(h.constraint, before.constraint);
}

TEST(Hphetrunc, EmptiesTheTableOrLeavesItWhole) {
  struct Case {
    const char *what;
    const char *faults;
    int32_t status;
    bool emptied;
  };
  const Case cases[] = {
      {"truncated", nullptr, 0, true},
      {"moving the old table aside fails", "DARENAME:1=0x80000514", kFault, false},
      {"the new table cannot take the name", "DARENAME@T:1=0x80000514", kFault, false},
      {"finishing the second index fails", "IXFINISH:2=0x80000514", kFault, false},
      {"finishing the first index fails", "IXFINISH:1=0x80000514", kFault, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Server s("hetrunc", c.faults);
    const hptr::Held before = hptr::held(s.dir, "T");
    ASSERT_EQ(before.rows, kRows);
    ASSERT_EQ(before.ix[0].statA, kRows);
    ASSERT_NE(before.constraint, "<none>");
    const hpdom::Reply r = s.truncate();
    EXPECT_EQ(r.status(), c.status) << std::hex << r.status() << " " << s.c.out();
    if (c.status == 0) {
      EXPECT_EQ(r.kind(), 110);
      EXPECT_EQ(r.length(), 24);
      EXPECT_EQ(r.be(20), 0u);
    }
    const hptr::Held after = hptr::held(s.dir, "T");
    if (c.emptied) expect_empty(after, before);
    else expect_whole(after, before);
    EXPECT_EQ(hptr::members(s.dir), (std::set<std::string>{"T"})) << "no temporary or aside member stays";
    // The table still serves: a second truncate empties it.
    if (!c.emptied) {
      EXPECT_EQ(s.truncate().status(), 0) << s.c.out();
      expect_empty(hptr::held(s.dir, "T"), before);
    }
    EXPECT_EQ(s.leave(), 0) << s.c.out();
  }
}

// A failing delete of the old table leaves the new one in place and the old one under its "$" name. The
// names that follow it are then taken by other members: the next truncate passes over all of them.
TEST(Hphetrunc, PassesOverAsideNamesInUse) {
  Server s("hetrunc_aside", "DADELETE:1,2=0x80000514");
  const hptr::Held before = hptr::held(s.dir, "T");
  EXPECT_EQ(s.truncate().status(), kFault) << s.c.out();
  std::set<std::string> m = hptr::members(s.dir);
  ASSERT_EQ(m.size(), 2u);
  std::string first;
  for (const std::string &n : m)
    if (n != "T") first = n;
  ASSERT_EQ(first.size(), 8u);
  ASSERT_EQ(first[0], '$');
  expect_empty(hptr::held(s.dir, "T"), before);
  expect_whole(hptr::held(s.dir, first), before);
  // The next thirty names, as the counter and a later clock would make them, are taken.
  const unsigned v = static_cast<unsigned>(std::stoul(first.substr(1), nullptr, 16));
  auto name_at = [&](unsigned k) {
    char nm[9];
    std::snprintf(nm, sizeof nm, "%08X", (v + k) & 0x0FFFFFFFu);
    nm[0] = '$';
    return std::string(nm);
  };
  std::set<std::string> planted;
  for (unsigned k = 1; k <= 30; ++k) {
    planted.insert(name_at(k));
    hptr::mktable(s.dir, name_at(k), 3, false);
  }
  EXPECT_EQ(s.truncate().status(), kFault) << s.c.out();
  std::set<std::string> now = hptr::members(s.dir);
  std::set<std::string> want = planted;
  want.insert({"T", first, name_at(31)});
  EXPECT_EQ(now, want) << "the old table went aside under the first free name";
  for (const std::string &p : {name_at(1), name_at(30)}) EXPECT_EQ(hptr::held(s.dir, p).rows, 3) << p;
  EXPECT_EQ(hptr::held(s.dir, name_at(31)).rows, 0) << "the truncated table moved aside";
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

// A move aside that fails part way, after the table's metadata file took the "$" name but before one of its
// index files could (a stray file of that name, as a killed operation leaves, is in the way), puts the table
// back under its name: the truncate fails and the table keeps its rows. The "$" names the next truncate may
// pick are learnt as above and each gets such a stray index file.
TEST(Hphetrunc, AnAsideMoveThatFailsPartWayPutsTheTableBack) {
  Server s("hetrunc_partmove", "DADELETE:1=0x80000514");
  EXPECT_EQ(s.truncate().status(), kFault) << s.c.out();
  std::string first;
  for (const std::string &n : hptr::members(s.dir))
    if (n != "T") first = n;
  ASSERT_EQ(first.size(), 8u);
  const unsigned v = static_cast<unsigned>(std::stoul(first.substr(1), nullptr, 16));
  hptr::mktable(s.dir, "U", kRows, true);
  const hptr::Held before = hptr::held(s.dir, "U");
  std::string comp;  // U's unique index file name after its member part
  for (const std::string &f : hpdom::names_in(s.dir))
    if (f.rfind("u.auxua.", 0) == 0) comp = f.substr(1);
  ASSERT_FALSE(comp.empty()) << ::testing::PrintToString(hpdom::names_in(s.dir));
  std::set<std::string> strays;
  for (unsigned k = 1; k <= 30; ++k) {
    char nm[9];
    std::snprintf(nm, sizeof nm, "%08x", (v + k) & 0x0FFFFFFFu);
    nm[0] = '$';
    const std::string path = s.dir + "/" + nm + comp;
    std::FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fclose(f);
    strays.insert(nm + comp);
  }
  EXPECT_NE(s.truncate("U").status(), 0) << s.c.out();
  expect_whole(hptr::held(s.dir, "U"), before);
  EXPECT_EQ(hptr::members(s.dir), (std::set<std::string>{"T", first, "U"}));
  for (const std::string &f : strays) EXPECT_TRUE(std::filesystem::exists(s.dir + "/" + f)) << f;
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

TEST(Hphetrunc, RefusesWithoutChange) {
  Server s("hetrunc_refuse");
  const hptr::Held before = hptr::held(s.dir, "T");
  struct Case {
    const char *what;
    std::string body;
    int32_t status;
  } cases[] = {
      {"no such member", truncbody(s.dom, "NOPE"), hpwirestat(hs_rc(0x80000225))},
      {"unknown domain", truncbody(s.dom + 7, "T"), hpwirestat(hs_rc(0x8000032c))},
      {"access text longer than its field",
       hpdom::Body().i32(static_cast<uint32_t>(s.dom)).fixed("T", 32).i32(41).fixed("", 40, '\0').b,
       hpwirestat(hs_rc(0x80000344))},
      {"body cut short", truncbody(s.dom, "T").substr(0, 50), hpwirestat(hs_rc(0x80000344))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    s.call(YHETRUNC, c.body);
    const hpdom::Reply r = s.reply();
    EXPECT_EQ(r.kind(), 16);
    EXPECT_EQ(r.status(), c.status) << std::hex << r.status();
  }
  expect_whole(hptr::held(s.dir, "T"), before);
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

// The record-level proxy: connection A holds an explicit lock on T; B's truncate is refused with A's
// connection as the holder and changes nothing; A's own truncate runs.
TEST(Hphetrunc, AnotherConnectionsExplicitLockRefusesIt) {
  hpchild::Level level;
  hpchild::Child c(level, false);
  long oper = 0, rl = 0;
  ASSERT_TRUE(c.handover(&oper, &rl)) << c.out();
  const std::string dir = ::testing::TempDir() + "vornbase_hetrunc_rls_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  datest::init();
  hptr::mktable(dir, "T", kRows, true, "ANONYMOU");
  const hptr::Held before = hptr::held(dir, "T");
  hpchild::ProxyClient a, b;
  const char *users[2] = {"ALICE   ", "BOB     "};
  hpchild::ProxyClient *cl[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(cl[i]->join(c, rl, hpchild::packet(users[i]))) << c.out();
    hpdom::Assign x;
    x.path = dir;
    x.clientid = i == 0 ? "APPA" : "APPB";
    const hpdom::Reply r = cl[i]->ask(YHELAS, x.body());
    ASSERT_EQ(r.kind(), 143) << c.out();
    cl[i]->dom = static_cast<int32_t>(r.be(24 + r.be(20)));
  }
  auto lockbody = [&](int32_t dom) {
    return hpdom::Body().i32(static_cast<uint32_t>(dom)).fixed("T", 32).fixed("DATA", 8).i32(0).b;
  };
  ASSERT_EQ(a.ask(YHELOK, lockbody(a.dom)).kind(), 94);
  const hpdom::Reply refused = b.ask(YHETRUNC, truncbody(b.dom, "T"));
  EXPECT_EQ(refused.kind(), 16);
  EXPECT_EQ(refused.status(), hpwirestat(HP_RC_LKINUSE)) << std::hex << refused.status();
  const std::string holder = refused.raw.size() > 24 ? refused.raw.substr(24) : "";
  EXPECT_FALSE(holder.empty());
  EXPECT_NE(holder.find_first_of("0123456789"), std::string::npos) << "names the holder's connection: " << holder;
  expect_whole(hptr::held(dir, "T"), before);
  const hpdom::Reply own = a.ask(YHETRUNC, truncbody(a.dom, "T"));
  EXPECT_EQ(own.kind(), 110) << std::hex << own.status() << " " << c.out();
  expect_empty(hptr::held(dir, "T"), before);
  close(a.s);
  close(b.s);
  kill(static_cast<pid_t>(c.pid()), SIGTERM);
  c.wait();
  std::filesystem::remove_all(dir);
}

}  // namespace
