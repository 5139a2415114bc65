// Library assignment of worker threads over the stub engine: the option text with its temporary folder
// (the slot prefix dropped, a quote in the path kept whole), the libraries that need no assignment, and the
// release of a worker thread's whole library list leaving the creator's list alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hsglobal.h"
#include "hsthread.h"
#include "sqlctx.h"
#include "sqxlibasgn.h"
#include "stubroot.h"
#include "xhlsess.h"
#include "xmkpool.h"

namespace {

std::string built(const char *options, const std::string &path, hs_rc_t *rc) {
  char *t = sqxlibopts(options, path.data(), static_cast<int32_t>(path.size()), rc);
  if (t == nullptr) return "<null>";
  std::string s = t;
  xmkfree(XMK_POOL_THREAD, t, -1);
  return s;
}

std::vector<std::string> librefs() {
  std::vector<std::string> out;
  xh_libent_t *cursor = nullptr;
  xh_libinfo_t info;
  while (xhlnext(&cursor, &info) == 0) out.emplace_back(info.libref, 8);
  return out;
}

class SqxLibAsgn : public stubroot::Fixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_NE(xmkinit(), nullptr);
    stubroot::Fixture::SetUp();
  }
};

TEST_F(SqxLibAsgn, TheTemporaryFolderFollowsTheOptionsQuotedAsTheLexerReadsIt) {
  struct Case {
    const char *options;
    std::string path;
    std::string text;
  } cases[] = {
      {"ACCESS=READONLY", ":12/tmp/w", "ACCESS=READONLY TEMPDIR='/tmp/w'"},
      {nullptr, "/tmp/w", " TEMPDIR='/tmp/w'"},
      {"A=1", ":/x", "A=1 TEMPDIR='/x'"},
      {"A=1", "/tmp/it's", "A=1 TEMPDIR=\"/tmp/it's\""},
      {"A=1", "/tmp/say \"hi\"", "A=1 TEMPDIR='/tmp/say \"hi\"'"},
      {"A=1", "/tmp/x' DBQ='/etc", "A=1 TEMPDIR=\"/tmp/x' DBQ='/etc\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    hs_rc_t rc = 1;
    EXPECT_EQ(built(c.options, c.path, &rc), c.text);
    EXPECT_EQ(rc, 0);
  }
  hs_rc_t rc = 0;
  EXPECT_EQ(built("A=1", "/tmp/'\"", &rc), "<null>");
  EXPECT_EQ(rc, hs_rc(0x80040066));
}

TEST_F(SqxLibAsgn, APathWithAQuoteReachesTheEngineAsOneValue) {
  eng->nopts = 0;
  ASSERT_EQ(sqxlibasgn(nullptr, "QLIB    ", "ACCESS=READONLY", ":7/tmp/x' DBQ='/etc", 19), 0);
  ASSERT_EQ(eng->nopts, 2);
  EXPECT_STREQ(eng->opts[0], "ACCESS=READONLY");
  EXPECT_STREQ(eng->opts[1], "TEMPDIR=\"/tmp/x' DBQ='/etc\"");
  EXPECT_EQ(xhldasgn("QLIB    "), 0);
}

TEST_F(SqxLibAsgn, TheDefaultLibraryAndOneAlreadyAssignedAreLeftAlone) {
  ASSERT_EQ(xhlassign("HAVE    ", "VORNENG ", nullptr, 0, 0, nullptr), 0);
  char saved[8];
  std::memcpy(saved, xhldef(), 8);
  xhldefset("DEFL    ");
  const int before = eng->assigns;
  EXPECT_EQ(sqxlibasgn(nullptr, "DEFL    ", nullptr, "/tmp/w", 6), 0);
  EXPECT_EQ(sqxlibasgn(nullptr, "HAVE    ", nullptr, "/tmp/w", 6), 0);
  EXPECT_EQ(eng->assigns, before);
  xhldefset(saved);
  EXPECT_EQ(xhldasgn("HAVE    "), 0);
}

struct Worker {
  std::vector<std::string> seen;  // the worker's list after its assignments
  std::vector<std::string> after;  // and after the release
  hs_rc_t assign1 = -1, assign2 = -1, freed = -1;
};

void *work(void *arg) {
  auto *w = static_cast<Worker *>(arg);
  w->assign1 = sqxlibasgn(nullptr, "WLIB1   ", nullptr, nullptr, 0);
  w->assign2 = sqxlibasgn(nullptr, "WLIB2   ", "A=1", ":3/tmp/w2", 9);
  w->seen = librefs();
  w->freed = stj_libfree(nullptr);
  w->after = librefs();
  return nullptr;
}

TEST_F(SqxLibAsgn, AWorkerReleasesItsOwnListOnly) {
  ASSERT_EQ(xhlassign("MAIN    ", "VORNENG ", nullptr, 0, 0, nullptr), 0);
  const int deassigns = eng->deassigns;
  Worker w;
  hs_thread_t *t = nullptr;
  ASSERT_EQ(vvcrthrd(nullptr, nullptr, work, &w, 0, &t, VV_OWNPRINT | VV_OWNLIBLIST | VV_SHAREPOOL), 0);
  void *res = nullptr;
  ASSERT_EQ(hsthrjoin(t, &t, &res), 0);
  EXPECT_EQ(w.assign1, 0);
  EXPECT_EQ(w.assign2, 0);
  EXPECT_EQ(w.seen, (std::vector<std::string>{"WLIB2   ", "WLIB1   "}));
  EXPECT_EQ(w.freed, 0);
  EXPECT_TRUE(w.after.empty());
  EXPECT_EQ(eng->deassigns, deassigns + 2);
  const std::vector<std::string> mine = librefs();
  EXPECT_NE(std::find(mine.begin(), mine.end(), "MAIN    "), mine.end());
  EXPECT_EQ(std::find(mine.begin(), mine.end(), "WLIB1   "), mine.end());
  EXPECT_EQ(xhldasgn("MAIN    "), 0);
}

}  // namespace
