// Library assignment and engine loading through real engine modules: the stub engine is loaded with dlopen
// from a scratch root named by VORNROOT.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hsglobal.h"
#include "hsopt.h"
#include "stubroot.h"
#include "xhlib.h"
#include "xpprint.h"
#include "znum.h"

namespace {

using stubroot::Fixture;

constexpr hs_rc_t kUnknown = hs_rc(0x80040040);

xh_libent_t *entry_of(const char *libref) {
  xh_libinfo_t info{};
  std::memcpy(info.libref, libref, 8);
  return xhlinfo(&info) == 0 ? info.entry : nullptr;
}

bool has_line(const std::vector<std::string> &lines, const std::string &part) {
  for (const auto &l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

class XhLib : public Fixture {};

TEST_F(XhLib, LoadHandsTheEngineTheHostState) {
  EXPECT_EQ(eng->version, 12);
  EXPECT_EQ(eng->entries, 1);
  EXPECT_STREQ(eng->entry_name, "vorneng");
  EXPECT_STREQ(dsv->entry_name, "vorndsv");
  EXPECT_EQ(eng->words[4], vvgcb());
  EXPECT_EQ(eng->words[5], hsopttab());
  EXPECT_EQ(eng->words[8], hsglobal());
  EXPECT_EQ(eng->words[9], vvgvgcb(3));
  xh_engent_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(xhloadeng("vorneng", &a), 0);  // the name is taken up to its first blank, in upper case
  ASSERT_EQ(xhloadeng("VORNENG ", &b), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::memcmp(a->tag, "XHET", 4), 0);
  EXPECT_EQ(std::memcmp(a->name, "VORNENG ", 8), 0);
  EXPECT_EQ(eng->entries, 1);  // loaded once
}

// The library list cases: each runs against a fresh stub state and leaves nothing assigned.
TEST_F(XhLib, AssignmentCases) {
  const char *user = nullptr;
  hsgetosuser(&user);
  xh_gcb_t *g = xhgcb();
  struct Case {
    const char *name;
    std::function<void()> run;
  } cases[] = {
      {"shared assignments with equal options share one engine assignment",
       [&] {
         ASSERT_EQ(xhlassign("SHR1    ", "VORNENG ", nullptr, 0, XH_SHARE, "a=1"), 0);
         ASSERT_EQ(xhlassign("SHR1    ", "VORNENG ", nullptr, 0, XH_SHARE, "a=1"), 0);
         EXPECT_EQ(eng->assigns, 1);
         xh_libent_t *e = entry_of("SHR1    ");
         ASSERT_NE(e, nullptr);
         EXPECT_EQ(e->uses, 2);
         EXPECT_EQ(std::memcmp(e->libref + 8, "LIBHNDL1", 8), 0);  // the engine's handle behind the libref
         EXPECT_EQ(xhldasgn("SHR1    "), 0);
         EXPECT_EQ(eng->deassigns, 0);
         EXPECT_EQ(xhldasgn("SHR1    "), 0);
         EXPECT_EQ(eng->deassigns, 1);
         EXPECT_EQ(std::memcmp(eng->deassigned, "SHR1    ", 8), 0);
       }},
      {"shared assignment with other options replaces the old one whatever its count",
       [&] {
         ASSERT_EQ(xhlassign("SHR2    ", "VORNENG ", nullptr, 0, XH_SHARE, "a=1"), 0);
         ASSERT_EQ(xhlassign("SHR2    ", "VORNENG ", nullptr, 0, XH_SHARE, "a=1"), 0);
         ASSERT_EQ(xhlassign("SHR2    ", "VORNENG ", nullptr, 0, XH_SHARE, "a=2"), 0);
         EXPECT_EQ(eng->assigns, 2);
         EXPECT_EQ(eng->deassigns, 1);
         xh_libent_t *e = entry_of("SHR2    ");
         ASSERT_NE(e, nullptr);
         EXPECT_EQ(e->uses, 1);
         EXPECT_STREQ(e->options, "a=2");
         EXPECT_EQ(xhldasgn("SHR2    "), 0);
         EXPECT_EQ(eng->deassigns, 2);
       }},
      {"unshared assignment shadows a shared one with count 2",
       [&] {
         ASSERT_EQ(xhlassign("SHR3    ", "VORNENG ", nullptr, 0, XH_SHARE, "a=1"), 0);
         ASSERT_EQ(xhlassign("SHR3    ", "VORNENG ", nullptr, 0, XH_SHARE, "a=1"), 0);
         ASSERT_EQ(xhlassign("SHR3    ", "VORNENG ", nullptr, 0, 0, "b=1"), 0);
         EXPECT_EQ(eng->deassigns, 0);
         xh_libent_t *e = entry_of("SHR3    ");
         ASSERT_NE(e, nullptr);
         EXPECT_STREQ(e->options, "b=1");
         EXPECT_EQ(e->uses, 0);
         EXPECT_EQ(xhldasgn("SHR3    "), 0);  // the new one goes; the old one shows again
         EXPECT_EQ(eng->deassigns, 1);
         e = entry_of("SHR3    ");
         ASSERT_NE(e, nullptr);
         EXPECT_STREQ(e->options, "a=1");
         EXPECT_EQ(e->uses, 1);
         EXPECT_EQ(xhldasgn("SHR3    "), 0);
         EXPECT_EQ(eng->deassigns, 2);
       }},
      {"two assignments through one engine load it once",
       [&] {
         xh_engent_t *ent = nullptr;
         ASSERT_EQ(xhloadeng("VORNENG ", &ent), 0);
         int32_t before = ent->uses;
         int entries = eng->entries;
         ASSERT_EQ(xhlassign("TWO1    ", "VORNENG ", nullptr, 0, 0, ""), 0);
         ASSERT_EQ(xhlassign("TWO2    ", "VORNENG ", nullptr, 0, 0, ""), 0);
         EXPECT_EQ(ent->uses, before + 2);
         EXPECT_EQ(eng->entries, entries);
         EXPECT_EQ(entry_of("TWO1    ")->engent, ent);
         EXPECT_EQ(xhldasgn("TWO1    "), 0);
         EXPECT_EQ(xhldasgn("TWO2    "), 0);
       }},
      {"a blank libref answers for the default library",
       [&] {
         std::memcpy(g->deflib, "DEFLIB  ", 8);
         ASSERT_EQ(xhlassign("DEFLIB  ", "VORNENG ", nullptr, 0, 0, ""), 0);
         ASSERT_EQ(xhlassign("OTHER   ", "VORNENG ", nullptr, 0, 0, ""), 0);
         for (const char *ask : {"        ", "\0       "}) {
           xh_libinfo_t info{};
           std::memcpy(info.libref, ask, 8);
           ASSERT_EQ(xhlinfo(&info), 0);
           EXPECT_EQ(std::string(info.libref, 8), "        ");
           EXPECT_EQ(std::string(info.engine, 8), "VORNENG ");
           EXPECT_EQ(std::string(static_cast<char *>(info.data), info.datalen), " 4711/srv");
           EXPECT_EQ(info.value1, 11);
           EXPECT_EQ(info.value2, 22);
         }
         xh_libinfo_t other{};
         std::memcpy(other.libref, "OTHER   ", 8);
         ASSERT_EQ(xhlinfo(&other), 0);
         EXPECT_EQ(std::string(other.libref, 8), "OTHER   ");
         std::memset(g->deflib, ' ', 8);
         EXPECT_EQ(xhldasgn("DEFLIB  "), 0);
         EXPECT_EQ(xhldasgn("OTHER   "), 0);
       }},
      {"options go to the engine one at a time, with the process's user, up to a ';'",
       [&] {
         ASSERT_EQ(xhlassign("OPTS    ", "VORNENG ", nullptr, 0, 0, "a=1 flag, b='x y'"), 0);
         std::vector<std::string> got(eng->opts, eng->opts + eng->nopts);
         std::vector<std::string> want = {"A=1", "FLAG", "B='x y'"};
         if (user != nullptr) want.push_back(std::string("OSUSER='") + user + "'");
         EXPECT_EQ(got, want);
         EXPECT_EQ(xhldasgn("OPTS    "), 0);
         eng->nopts = 0;
         ASSERT_EQ(xhlassign("SEMI    ", "VORNENG ", nullptr, 0, 0, "a=1; b=2"), 0);
         got.assign(eng->opts, eng->opts + eng->nopts);
         EXPECT_EQ(got, std::vector<std::string>{"A=1"});  // nothing after the ';' reaches the engine
         EXPECT_EQ(xhldasgn("SEMI    "), 0);
       }},
      {"an unsupported library is reported and deassigned at once",
       [&] {
         eng->assign_status = hs_rc(0x8001000B);
         EXPECT_EQ(xhlassign("UNSUP   ", "VORNENG ", nullptr, 0, 0, ""), hs_rc(0x8001000B));
         EXPECT_TRUE(has_line(take(), "Libref UNSUP is not supported by its engine and has been deassigned."));
         EXPECT_EQ(eng->deassigns, 1);
         EXPECT_EQ(entry_of("UNSUP   "), nullptr);
       }},
      {"a grid library logs GRIDINFO, a shared one its assignment and SQLINFO",
       [&] {
         testing::internal::CaptureStdout();
         ASSERT_EQ(xhlassign("GRID1   ", "VORNENG ", nullptr, 0, 0, "gridlib=yes server=hostg"), 0);
         ASSERT_EQ(xhlassign("SQL1    ", "VORNENG ", nullptr, 0, XH_SHARE, "server=hosts"), 0);
         std::string out = testing::internal::GetCapturedStdout();
         EXPECT_NE(out.find("GRIDINFO: LIBNAME=GRID1    Host=HOSTG Vornbase Pid=4711\n"), std::string::npos) << out;
         EXPECT_NE(out.find("SQLINFO: LIBNAME=SQL1     Host=HOSTS Vornbase Pid=4711\n"), std::string::npos) << out;
         auto lines = take();
         EXPECT_FALSE(has_line(lines, "Libref GRID1 was successfully assigned"));
         EXPECT_TRUE(has_line(lines, "Libref SQL1 was successfully assigned as follows:"));
         EXPECT_TRUE(has_line(lines, "Engine: VORNENG"));
         EXPECT_TRUE(has_line(lines, "Physical Name:  4711/srv"));
         EXPECT_EQ(eng->freeblks, 2);  // both server blocks went back to the engine
         EXPECT_EQ(entry_of("GRID1   ")->libflags, 0x1000);
         EXPECT_EQ(xhldasgn("GRID1   "), 0);
         EXPECT_EQ(xhldasgn("SQL1    "), 0);
       }},
      {"an option the engine refuses fails the assignment and names the option",
       [&] {
         EXPECT_EQ(xhlassign("BADOPT  ", "VORNENG ", nullptr, 0, 0, "a=1 bad=2"), hs_rc(0x80040066));
         EXPECT_TRUE(has_line(take(), "BAD"));
         EXPECT_EQ(eng->assigns, 0);
         EXPECT_EQ(entry_of("BADOPT  "), nullptr);
       }},
      {"an unknown libref is named and refused",
       [&] {
         EXPECT_EQ(xhldasgn("NOSUCH  "), kUnknown);
         EXPECT_TRUE(has_line(take(), "NOSUCH"));
         EXPECT_EQ(entry_of("NOSUCH  "), nullptr);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    stubroot::state("vorneng");
    std::memcpy(eng->data, " 4711/srv", 9);
    eng->datalen = 9;
    take();
    c.run();
    EXPECT_EQ(g->first, nullptr) << "left assigned";
  }
}

// Modules that must not load: each attempt is refused with 0x80010005 and lists nothing, so that the
// module that can load is loaded afresh afterwards. Runs in a process of its own, where no engine is loaded.
TEST(XhLoad, RefusedModulesAreNotListed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = vvinit() == 0;
        std::vector<std::string> lines;
        xpsetsink(xpcurpcb(), stubroot::collect, &lines);
        std::string empty = stubroot::make_root("none", {});
        std::string noentry = stubroot::make_root("noentry", {{VORN_NOENTRY, "vorneng.so"}});
        xh_engent_t *e = nullptr;
        setenv("VORNROOT", stubroot::root().c_str(), 1);
        ok = ok && xhloadeng("XYZENG  ", &e) == hs_rc(0x80010005) && e == nullptr;
        ok = ok && xhloadeng("../vorne", &e) == hs_rc(0x80010005);
        setenv("VORNROOT", empty.c_str(), 1);
        ok = ok && xhloadeng("VORNENG ", &e) == hs_rc(0x80010005);
        setenv("VORNROOT", noentry.c_str(), 1);
        ok = ok && xhloadeng("VORNENG ", &e) == hs_rc(0x80010005);
        ok = ok && lines.size() == 4;
        for (const auto &l : lines) ok = ok && l.find("Unable to load engine ") != std::string::npos;
        setenv("VORNROOT", stubroot::root().c_str(), 1);
        ok = ok && xhloadeng("VORNENG ", &e) == 0 && e != nullptr && e->uses == 1;
        stubroot::fs::remove_all(empty);
        stubroot::fs::remove_all(noentry);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// An engine whose entry refuses leaves its status and is not listed.
TEST(XhLoad, EntryRefusalIsReturned) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = vvinit() == 0;
        setenv("VORNROOT", stubroot::root().c_str(), 1);
        std::string path = stubroot::root() + "/lib/vorneng.so";
        void *h = dlopen(path.c_str(), RTLD_NOW);
        auto reset = reinterpret_cast<stub_state *(*)(void)>(dlsym(h, "stub_reset"));
        stub_state *s = reset();
        s->entry_status = hs_rc(0x80010003);
        xh_engent_t *e = nullptr;
        ok = ok && xhloadeng("VORNENG ", &e) == hs_rc(0x80010003) && e == nullptr;
        s->entry_status = 0;
        ok = ok && xhloadeng("VORNENG ", &e) == 0 && e->uses == 1 && s->entries == 2;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
