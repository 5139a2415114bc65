// The module as the host sees it: zorhost loads the built lib/zorvorn.so by absolute path, enters it and
// terminates it; the announcement, the macro variables, list 15, the descriptor, the version record and the
// in-call flags are read from what the host recorded.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "hostenv.h"
#include "hpxdesc.h"
#include "zorhost.h"

namespace {

struct ZorLoaded : ::testing::Test {
  zorhost::Host host;
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(host.load(hostenv::module(), &err)) << err;
  }
  const hpxdesc_t *desc() const { return static_cast<const hpxdesc_t *>(host.desc()); }
  int32_t term() {
    using term_fn = int32_t (*)(void *);
    return reinterpret_cast<term_fn>(static_cast<void **>(host.vector())[2])(host.desc());
  }
};

TEST_F(ZorLoaded, EntryAnnouncesItselfAndChainsItsDescriptorIntoList15) {
  ASSERT_EQ(host.enter(), 0);
  ASSERT_NE(host.vector(), nullptr);
  // The (611,346) note with the client version, the release text and the platform.
  bool seen = false;
  for (const auto &m : host.messages()) {
    if (m.service == 70 && m.set == 611 && m.number == 346) {
      seen = true;
      EXPECT_EQ(m.args, (std::vector<std::string>{"5.2 HF(3)", "9.04 (TS1M3)", "Linux"}));
    }
  }
  EXPECT_TRUE(seen);
  auto mv = host.macvars();
  EXPECT_EQ(mv["VORN_CLIENT_VERSION"], "5.2 HF(3)");
  ASSERT_EQ(mv["VORN_CLIENT_COMPILED"].size(), 11u);  // "Mmm dd yyyy"
  const std::string date = mv["VORN_CLIENT_COMPILED"];
  EXPECT_NE(std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(date.substr(0, 3)), std::string::npos) << date;
  EXPECT_EQ(date[3], ' ');
  EXPECT_EQ(date[6], ' ');

  // The descriptor: 232 bytes with its name, links, tag, callback, prompts, map and work area.
  ASSERT_EQ(host.anchor(15), host.desc());
  const auto *b = static_cast<const unsigned char *>(host.desc());
  EXPECT_EQ(std::memcmp(b, "ZORVORN ", 8), 0);
  EXPECT_EQ(std::memcmp(b + 32, "HPDE", 4), 0);
  void *p;
  std::memcpy(&p, b + 16, 8);
  EXPECT_EQ(p, nullptr);  // next
  std::memcpy(&p, b + 56, 8);
  EXPECT_NE(p, nullptr);  // hpxattn
  int32_t w;
  std::memcpy(&w, b + 68, 4);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(b + 72), 36), "Interrupt the request to the server?");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(b + 122), 33), "Y interrupts it, N lets it go on.");
  std::memcpy(&p, b + 216, 8);
  EXPECT_NE(p, nullptr);
  std::memcpy(&p, b + 224, 8);
  EXPECT_NE(p, nullptr);
  for (int off : {8, 36, 64, 176}) EXPECT_EQ(b[off], 0) << off;
  // The attribute record.
  const auto *a = static_cast<const unsigned char *>(host.attr());
  EXPECT_EQ(a[0], 0x17);
  EXPECT_EQ(a[46] | a[47] << 8, 0x7FFF);
  EXPECT_EQ(a[52], 32);
  uint64_t big;
  std::memcpy(&big, a + 64, 8);
  EXPECT_EQ(big, 0x7FFFFFFFFFFFFFFFu);
}

TEST_F(ZorLoaded, EveryHostCallRaisesOnlyItsOwnInCallFlag) {
  ASSERT_EQ(host.enter(), 0);
  ASSERT_EQ(term(), 0);
  std::set<std::pair<int32_t, int32_t>> services;
  for (const auto &c : host.calls()) {
    EXPECT_EQ(c.raised, std::vector<int32_t>{c.vector}) << "(" << c.vector << "," << c.slot << ")";
    services.insert({c.vector, c.slot});
  }
  for (auto s : {std::pair{30, 70}, {40, 31}, {30, 159}, {30, 160}, {0, 95}, {30, 33}, {31, 277}, {0, 313}})
    EXPECT_TRUE(services.count(s)) << "(" << s.first << "," << s.second << ")";
}

TEST_F(ZorLoaded, GenericOutputGivesNoNoteAndNoMacroVariables) {
  host.generic_answer = 1;
  host.generic_flag = 0;
  ASSERT_EQ(host.enter(), 0);
  for (const auto &m : host.messages()) EXPECT_FALSE(m.set == 611 && m.number == 346);
  EXPECT_TRUE(host.macvars().empty());
  EXPECT_EQ(host.anchor(15), host.desc());  // the engine is built as usual
}

TEST_F(ZorLoaded, TerminationRemovesOnlyItsOwnDescriptorAndFreesItsRecords) {
  // Another engine's descriptor already heads list 15: the new one is appended behind it.
  alignas(8) unsigned char other[232] = {};
  std::memcpy(other, "ZORVORN1", 8);
  host.setanchor(15, other);
  const int64_t before = host.liveblocks();
  ASSERT_EQ(host.enter(), 0);
  void *next;
  std::memcpy(&next, other + 16, 8);
  EXPECT_EQ(next, host.desc());
  void *prev;
  std::memcpy(&prev, static_cast<char *>(host.desc()) + 24, 8);
  EXPECT_EQ(prev, other);
  ASSERT_EQ(term(), 0);
  EXPECT_EQ(host.anchor(15), other);
  std::memcpy(&next, other + 16, 8);
  EXPECT_EQ(next, nullptr);
  // Descriptor and work area are freed; the vector and the map live as long as the module.
  EXPECT_EQ(host.liveblocks() - before, 2);
}

TEST_F(ZorLoaded, NoMemoryLeavesTheHostAsItWas) {
  for (int64_t n = 1; n <= 4; ++n) {
    zorhost::Host h;
    std::string err;
    ASSERT_TRUE(h.load(hostenv::module(), &err)) << err;
    h.failalloc = n;
    EXPECT_EQ(h.enter(), static_cast<int32_t>(0x80000803)) << n;
    EXPECT_EQ(h.vector(), nullptr);
    EXPECT_EQ(h.desc(), nullptr);
    EXPECT_EQ(h.anchor(15), nullptr);
    EXPECT_EQ(h.liveblocks(), 0);
  }
}

TEST_F(ZorLoaded, ImageBlockVersionRecordAndEntryRecord) {
  const auto *img = static_cast<const unsigned char *>(host.image());
  EXPECT_STREQ(reinterpret_cast<const char *>(img), "ZOR_Image_Information=");
  uint32_t tag;
  std::memcpy(&tag, img + 24, 4);
  EXPECT_EQ(tag, 0xB0BDEBEDu);
  EXPECT_EQ(img[28], 8);
  EXPECT_EQ(std::memcmp(img + 104, "001\0\0\0\0\0", 8), 0);
  const void *const *list;
  std::memcpy(&list, img + 88, 8);
  EXPECT_EQ(static_cast<const void *>(list), img + 112);
  ASSERT_NE(list[0], nullptr);
  EXPECT_EQ(list[1], nullptr);  // exactly one entry
  const auto *e = static_cast<const unsigned char *>(list[0]);
  int16_t h[2];
  int32_t w[6];
  std::memcpy(h, e, 4);
  std::memcpy(w, e + 4, 8);
  std::memcpy(w + 2, e + 32, 16);
  EXPECT_EQ(h[0], 0);
  EXPECT_EQ(h[1], -1);
  EXPECT_EQ(w[0], 1024);
  EXPECT_EQ(w[1], 1024);
  EXPECT_EQ(std::memcmp(e + 12, "zorvorn ", 8), 0);
  EXPECT_EQ(w[2], 2);  // kind: engine
  EXPECT_EQ(w[3], 9683);
  EXPECT_EQ(w[5], 15);
  // The second hook hands its arguments to host (1,2); the other two answer 1.
  using hook_fn = int64_t (*)(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);
  hook_fn hooks[3];
  std::memcpy(hooks, e + 48, sizeof hooks);
  EXPECT_EQ(hooks[0](0, 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(hooks[2](0, 0, 0, 0, 0, 0), 1);
  hooks[1](1, 2, 3, 4, 5, 6);
  ASSERT_FALSE(host.calls().empty());
  EXPECT_EQ(host.calls().back().vector, 1);
  EXPECT_EQ(host.calls().back().slot, 2);
  double d;
  std::memcpy(&d, e + 80, 8);
  EXPECT_EQ(d, 1.7976931348623157e308);

  uint64_t v[26];
  EXPECT_EQ(host.version(v), 0);
  for (int i = 16; i < 26; ++i) EXPECT_EQ(v[i], 0u) << i;
  EXPECT_GT(v[3], 1700000000u);
  EXPECT_STREQ(reinterpret_cast<const char *>(v[4]), "vornclient");
  EXPECT_STREQ(reinterpret_cast<const char *>(v[9]), "version");
  EXPECT_EQ(std::strlen(reinterpret_cast<const char *>(v[12])), 65u);
  EXPECT_EQ(std::strncmp(reinterpret_cast<const char *>(v[12]), "ZOR_VERSION_HOTFIX_NUMBER=", 26), 0);
  // The image carries the same record at offset 128.
  uint64_t w4;
  std::memcpy(&w4, img + 128 + 4 * 8, 8);
  EXPECT_EQ(w4, v[4]);
}

// The driver loads the module in a process of its own that links nothing of the system: a name the module
// left unresolved would fail the load there.
TEST(ZorhostDriver, LoadsTheModuleAndPrintsItsAnnouncement) {
  const std::string cmd = hostenv::driver() + " " + hostenv::module() + " -vector 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_NE(out.find("message (611,346): This is a VRN 5.2 HF(3) Engine  executing ZOR (r) 9.04 (TS1M3) on the Linux "
                     "platform."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("entry status 0\n0 -\n1 -\n2 #0\n"), std::string::npos) << out;
}

TEST(HpxRelText, ReleaseRecordDigits) {
  struct Case {
    const char *digits;  // offsets 116 to 119
    const char *ts;      // offsets 122 to 124
    const char *text;
  } cases[] = {{"3.04", "1M3", "3.4 (TS1M3)"}, {"3.14", "1M3", "3.1 (TS1M3)"}, {"9.04", "0M1", "9.04 (TS M1)"},
               {"9.04", "1M0", "9.04 (TS1M0)"}};
  for (const auto &c : cases) {
    char rec[256] = {};
    std::memcpy(rec + 116, c.digits, 4);
    std::memcpy(rec + 122, c.ts, 3);
    char text[16];
    hpxreltext(rec, text);
    EXPECT_STREQ(text, c.text) << c.digits;
  }
}

}  // namespace
