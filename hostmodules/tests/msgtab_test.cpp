// The message module as the host sees it: lib/msgtab.so loaded by the test host by absolute path, its image
// block, entry record and version record read byte for byte, msgget's edges, every text against the golden
// list, and a module's message with inserts rendered by the host with the module's text.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mcnctx.h"
#include "msgtab.h"
#include "zorhost.h"

namespace {

std::string libdir() {
  const char *b = std::getenv("VORN_TEST_BIN");
  return std::string(b != nullptr ? b : "") + "/../lib/";
}

std::vector<std::string> goldenlines() {
  const char *s = std::getenv("VORN_SOURCE_DIR");
  std::ifstream in(std::string(s != nullptr ? s : "") + "/hostmodules/tests/golden/msg611.txt");
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

template <typename T>
T at(const unsigned char *p, size_t off) {
  T v;
  std::memcpy(&v, p + off, sizeof v);
  return v;
}

struct MsgModule : ::testing::Test {
  zorhost::Host host;
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(host.load(libdir() + "msgtab.so", &err)) << err;
  }
  const unsigned char *img() const { return static_cast<const unsigned char *>(host.image()); }
  const unsigned char *entry() const { return static_cast<const unsigned char *>(at<const void *>(img(), 112)); }
};

TEST_F(MsgModule, ImageBlockAtEveryOffset) {
  const unsigned char *b = img();
  EXPECT_EQ(std::memcmp(b, "ZOR_Image_Information=\0\0", 24), 0);
  EXPECT_EQ(at<uint32_t>(b, 24), 0xB0BDEBEDu);
  EXPECT_EQ(at<int32_t>(b, 28), 8);
  // Short and full release, each NUL-terminated and zero-filled to its field's end.
  const size_t shortlen = std::strlen(reinterpret_cast<const char *>(b + 32));
  ASSERT_LT(shortlen, 6u);
  for (size_t i = shortlen; i < 6; ++i) EXPECT_EQ(b[32 + i], 0) << i;
  const size_t fulllen = std::strlen(reinterpret_cast<const char *>(b + 38));
  ASSERT_LT(fulllen, 20u);
  for (size_t i = fulllen; i < 20; ++i) EXPECT_EQ(b[38 + i], 0) << i;
  // The date "Mmm dd yyyy", then zeros to offset 88.
  const std::string date(reinterpret_cast<const char *>(b + 58));
  ASSERT_EQ(date.size(), 11u);
  EXPECT_NE(std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(date.substr(0, 3)), std::string::npos) << date;
  EXPECT_EQ(date[3], ' ');
  EXPECT_EQ(date[6], ' ');
  for (size_t i = 11; i < 30; ++i) EXPECT_EQ(b[58 + i], 0) << i;
  // The list pointer at 88 points at the list at 112: one entry, then null.
  EXPECT_EQ(at<const void *>(b, 88), static_cast<const void *>(b + 112));
  EXPECT_NE(at<const void *>(b, 112), nullptr);
  EXPECT_EQ(at<const void *>(b, 120), nullptr);
  ASSERT_NE(at<const char *>(b, 96), nullptr);
  EXPECT_GT(std::strlen(at<const char *>(b, 96)), 0u);
  EXPECT_EQ(std::memcmp(b + 104, "001\0\0\0\0\0", 8), 0);
  // The version record at 128 is qvvercn1's.
  uint64_t v[26];
  ASSERT_EQ(host.version(v), 0);
  EXPECT_EQ(std::memcmp(b + 128, v, sizeof v), 0);
}

TEST_F(MsgModule, EntryRecordOfKindOneWithMsgget) {
  const unsigned char *e = entry();
  EXPECT_EQ(at<int16_t>(e, 0), 0);
  EXPECT_EQ(at<int16_t>(e, 2), -1);
  EXPECT_EQ(at<int32_t>(e, 4), 1024);
  EXPECT_EQ(at<int32_t>(e, 8), 1024);
  EXPECT_EQ(std::memcmp(e + 12, "msgtab  ", 8), 0);
  EXPECT_EQ(at<int32_t>(e, 20), 0);
  EXPECT_EQ(at<int32_t>(e, 32), 1);
  EXPECT_EQ(at<int32_t>(e, 36), 9683);
  EXPECT_EQ(at<int32_t>(e, 44), 15);
  EXPECT_EQ(at<int32_t>(e, 72), 3);
  EXPECT_EQ(at<int32_t>(e, 76), 0);
  EXPECT_EQ(at<uint64_t>(e, 80), 0x7FEFFFFFFFFFFFFFu);
  EXPECT_EQ(at<uint64_t>(e, 88), 0u);
  // The entry is the module's msgget (the host's message service uses it).
  auto get = reinterpret_cast<zorhost::Host::msgget_fn>(at<void *>(e, 24));
  ASSERT_EQ(get, host.msgget);
  const char *t = nullptr;
  ASSERT_EQ(get(611, 71, &t, nullptr), 0);
  EXPECT_STREQ(t, "%1zWHERE ADD on cluster.");
  // Hooks 1 and 3 answer 1; hook 2 hands its arguments to host (1, 2) with only vector 1's flag raised.
  using hook_fn = int64_t (*)(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);
  EXPECT_EQ(at<hook_fn>(e, 48)(0, 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(at<hook_fn>(e, 64)(0, 0, 0, 0, 0, 0), 1);
  at<hook_fn>(e, 56)(1, 2, 3, 4, 5, 6);
  auto calls = host.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().vector, 1);
  EXPECT_EQ(calls.back().slot, 2);
  EXPECT_EQ(calls.back().raised, std::vector<int32_t>{1});
}

TEST_F(MsgModule, VersionRecordLeavesWords16To25Zero) {
  uint64_t v[26];
  ASSERT_EQ(host.version(v), 0);  // the record is filled with 0xAA first
  for (int i = 16; i < 26; ++i) EXPECT_EQ(v[i], 0u) << i;
  EXPECT_GT(v[3], 1700000000u);  // the build time
  for (int i : {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}) ASSERT_NE(v[i], 0u) << i;
  EXPECT_STREQ(reinterpret_cast<const char *>(v[4]), "vornclient");
  EXPECT_STREQ(reinterpret_cast<const char *>(v[6]), "vrnclient");
  EXPECT_STREQ(reinterpret_cast<const char *>(v[9]), "version");
  EXPECT_STREQ(reinterpret_cast<const char *>(v[10]), "::");
  for (int i : {2, 8, 11}) EXPECT_STREQ(reinterpret_cast<const char *>(v[i]), "") << i;
  const std::string hotfix = reinterpret_cast<const char *>(v[12]);
  EXPECT_EQ(hotfix, "ZOR_VERSION_HOTFIX_NUMBER=" + std::string(39, ' '));
  EXPECT_EQ(std::strlen(reinterpret_cast<const char *>(v[14])), 65u);
}

// Only mcn_main and qvvercn1 leave the module: its table and msgget stay its own (the C name msgget is the C
// library's message-queue call, which the search through the handle would find).
TEST(MsgModuleExports, OnlyTheProtocol) {
  void *dl = dlopen((libdir() + "msgtab.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(dl, nullptr) << dlerror();
  EXPECT_NE(dlsym(dl, "mcn_main"), nullptr);
  EXPECT_NE(dlsym(dl, "qvvercn1"), nullptr);
  for (const char *n : {"msgtab", "msgfirst", "hstslot", "mcnctxset", "_Z6msggetiiPPKcPi"})
    EXPECT_EQ(dlsym(dl, n), nullptr) << n;
  dlclose(dl);
}

// Each module keeps the host context it received: two modules loaded by two hosts' mcn_main never share it.
TEST(MsgModuleEntry, EachModuleHasItsOwnEntryValue) {
  int32_t own[2];
  int i = 0;
  for (const char *m : {"msgtab.so", "zorvorn.so"}) {
    zorhost::Host h;
    std::string err;
    ASSERT_TRUE(h.load(libdir() + m, &err)) << err;
    const auto *img = static_cast<const unsigned char *>(h.image());
    own[i++] = at<int32_t>(at<const unsigned char *>(img, 112), 40);
  }
  EXPECT_NE(own[0], own[1]);
}

// The driver loads the message module in a process of its own that links nothing of the system: a name the
// module left unresolved would fail the load there.
TEST(MsgModuleDriver, PrintsTextsThroughTheEntry) {
  const char *b = std::getenv("VORN_TEST_BIN");
  const std::string cmd = std::string(b != nullptr ? b : "") + "/../standin/zorhost " + libdir() +
                          "msgtab.so -text 71 -text 76 -text 3799 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out,
            "(611,71) %1zWHERE ADD on cluster.\n(611,76) none\n(611,3799) %t%tAdd new member(s) to distributed "
            "cluster with node information.%n%t%tExample: DISTRIBUTED CLUSTER ADD sales %n%t%t%t  MEM=mar "
            "(\"dbq='domain' server=node2.5190\");\n");
}

struct MsgCase {
  int32_t set, number;
  int32_t result;      // msgget's answer
  int32_t exists;      // *exists afterwards
  const char *text;    // the text found, or null
};

const MsgCase kCases[] = {
    {-1, 71, -1, 0, nullptr},       {0, 71, -1, 0, nullptr},        {612, 71, -1, 0, nullptr},
    {2000, 71, -1, 0, nullptr},     {611, 70, -1, 1, nullptr},      {611, 76, -1, 1, nullptr},
    {611, 4000, -1, 1, nullptr},    {611, -5, -1, 1, nullptr},      {610, 71, -1, 0, nullptr},
    {611, 71, 0, 1, "%1zWHERE ADD on cluster."},
    {611, 3799, 0, 1, "%t%tAdd new member(s) to distributed cluster with node information."},
    {611, 132, 0, 1, "Duplicate values not allowed on index %@*v for file %3y. (Occurred %@lld times.)"},
};

void checkcases(zorhost::Host::msgget_fn get) {
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << "(" << c.set << "," << c.number << ")");
    const char *t = "stale";
    int32_t ex = 77;
    EXPECT_EQ(get(c.set, c.number, &t, &ex), c.result);
    EXPECT_EQ(ex, c.exists);
    if (c.text == nullptr) {
      EXPECT_EQ(t, nullptr);
    } else {
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(std::strncmp(t, c.text, std::strlen(c.text)), 0) << t;
    }
    // A null exists is accepted and gives the same answer.
    t = "stale";
    EXPECT_EQ(get(c.set, c.number, &t, nullptr), c.result);
    EXPECT_EQ(t == nullptr, c.text == nullptr);
  }
}

TEST(Msgget, EdgeCasesInProcess) { checkcases(msgget); }

TEST_F(MsgModule, EdgeCasesThroughTheEntryRecord) {
  checkcases(host.msgget);
  EXPECT_EQ(host.kind(), 1);
  EXPECT_EQ(static_cast<uint32_t>(host.enter()), 0x80000805u);  // a message module has no engine entry
}

TEST(Msgtab, TextsEqualTheGoldenListSortedAndUnique) {
  const auto golden = goldenlines();
  ASSERT_GT(golden.size(), 400u);
  ASSERT_EQ(msgcount[611], static_cast<int32_t>(golden.size()));
  ASSERT_EQ(msgfirst[611], 0);
  for (int32_t s = 0; s < MSGSETS; ++s) {
    if (s == 611) continue;
    EXPECT_EQ(msgcount[s], 0) << s;
    EXPECT_EQ(msgfirst[s], -1) << s;
  }
  for (size_t i = 0; i < golden.size(); ++i) {
    const msgent_t &e = msgtab[i];
    EXPECT_EQ(e.set, 611) << i;
    EXPECT_EQ(e.zero, 0) << i;
    ASSERT_NE(e.text, nullptr) << i;
    EXPECT_EQ(std::to_string(e.number) + "\t" + e.text, golden[i]) << i;
    if (i > 0) {
      EXPECT_LT(msgtab[i - 1].number, e.number) << i;
    }
    // Every listed message is found by its number.
    const char *t = nullptr;
    EXPECT_EQ(msgget(611, e.number, &t, nullptr), 0) << e.number;
    EXPECT_EQ(t, e.text);
  }
  const msgent_t &end = msgtab[golden.size()];
  EXPECT_EQ(end.set, 0);
  EXPECT_EQ(end.number, 0);
  EXPECT_EQ(end.zero, 0);
  EXPECT_EQ(end.text, nullptr);
}

// A module's message with inserts, (611,132) with its four values handed as (address, length) pairs and the
// message raised by its code, comes out of the host rendered with the message module's text.
TEST(MsgRendering, InsertsIntoTheModuleText) {
  zorhost::Host host;
  std::string err;
  ASSERT_TRUE(host.loadmsg(libdir() + "msgtab.so", &err)) << err;
  mcnctxset(host.ctx(), nullptr);
  int32_t namelen = 32;
  char index[32];
  std::memset(index, ' ', sizeof index);
  std::memcpy(index, "KEYIDX", 6);
  char memid[80] = "WORK.SALES";
  int64_t count = 12;
  EXPECT_EQ(hstmsgargs(4, &namelen, 4, index, 32, memid, 80, &count, 8), 0);
  EXPECT_EQ(hstmsgcode(nullptr, 611 * 2048 + 132), 0);
  // The same text through the issue service with its values as arguments.
  const char id6[] = "KEYIDXjunk";
  EXPECT_EQ(hstmsg(611, 132, 6, id6, "WORK.SALES", 12LL), 0);
  mcnctxset(nullptr, nullptr);
  auto msgs = host.messages();
  ASSERT_EQ(msgs.size(), 2u);
  const std::string want = "Duplicate values not allowed on index KEYIDX for file WORK.SALES. (Occurred 12 times.)";
  for (const auto &m : msgs) {
    SCOPED_TRACE(m.service);
    EXPECT_EQ(m.set, 611);
    EXPECT_EQ(m.number, 132);
    EXPECT_EQ(m.args, (std::vector<std::string>{"KEYIDX", "WORK.SALES", "12"}));
    EXPECT_EQ(zorhost::Host::render(m.set, m.number, m.args), want);
  }
  EXPECT_EQ(msgs[0].service, 130);
  EXPECT_TRUE(host.log().empty());  // four values are inserts, not a log line
  for (const auto &c : host.calls()) EXPECT_EQ(c.raised, std::vector<int32_t>{c.vector}) << c.slot;
  // Without the message module the host knows no text of set 611.
  zorhost::Host bare;
  EXPECT_EQ(zorhost::Host::render(611, 132, msgs[0].args), "");
}

// One host call stub per vector raises that vector's in-call flag and no other, as the host's slot sees.
std::vector<int32_t> g_raised;
int32_t seeflags(int32_t a, int32_t b) {
  mcnctx_t *c = mcnctx();
  g_raised.clear();
  for (int32_t v = 0; v < c->nvectors; ++v) {
    if (c->incall[v] != 0) g_raised.push_back(v);
    c->incall[v] = 0;
  }
  return a + b;
}

TEST(HostCall, EachStubRaisesOnlyItsOwnVector) {
  zorhost::Host host;
  mcnctx_t *c = host.ctx();
  constexpr int32_t kSlot = 399;
  for (int32_t v = 0; v < c->nvectors; ++v) c->vectors[v][kSlot] = reinterpret_cast<mcnfn_t>(seeflags);
  mcnctxset(c, nullptr);
  using fn = int32_t (*)(int32_t, int32_t);
  for (int32_t v = 0; v < c->nvectors; ++v) {
    EXPECT_EQ(hstcall<fn>(v, kSlot)(v, 1000), v + 1000) << v;  // arguments and result pass unchanged
    EXPECT_EQ(g_raised, std::vector<int32_t>{v}) << v;
  }
  // The named stubs: each call the host records came with its own vector's flag alone.
  const char *t = nullptr;
  int32_t len = 0;
  hstmsgtext(566, 8, &t, &len);
  hstpool();
  hstanchorset(3, nullptr);
  hstanchorget(3);
  hstmsg(566, 8, "x");
  mcnctxset(nullptr, nullptr);
  auto calls = host.calls();
  ASSERT_EQ(calls.size(), 5u);
  for (const auto &call : calls) EXPECT_EQ(call.raised, std::vector<int32_t>{call.vector}) << call.slot;
}

}  // namespace
