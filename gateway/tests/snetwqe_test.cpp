// The gateway's opening exchange with the scripted client on loopback connections: the whole handshake in
// both layouts, both byte orders and alignments 8 and 16 (the client initialisation's reply checked field by
// field), the refusals (a wrong answer, a misplaced '.', an oversized block, an alignment above 16, another
// key pair) with their 4-byte verdict and the log lines, the key pair from VORNSNETKEY, and the request loop
// skipping unknown types and ending at a header it does not take.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "hsglobal.h"
#include "snetcli.h"

namespace {

using snettest::Bytes;
using snettest::Client;
using snettest::Hello;
using snettest::Reply;
using snettest::Served;

class SnetWqe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(snetkeyinit(), 0);
  }
  void TearDown() override {
    unsetenv("VORNSNETKEY");
    unsetenv("VORNLOGBADCONNECT");
  }
};

// A header of kind 8 on the request loop: the connection ends (with "magic number mismatch").
Bytes cinitheader(int align) {
  Bytes h(120, 0);
  snetput32(h.data(), SNET_MAGIC);
  snetput32(h.data() + 4, 72);
  snetput16(h.data() + 12, 8);
  snetput16(h.data() + 14, 1);
  h.resize(120 + static_cast<size_t>(snetpad(104, align)), 0);
  return h;
}

}  // namespace

TEST_F(SnetWqe, TheWholeHandshakeInEachLayoutOrderAndAlignment) {
  struct Case {
    uint8_t layout, byteorder, exponent;
    int align;
  } cases[] = {{1, 1, 3, 8}, {1, 0, 4, 16}, {0, 0, 3, 8}, {0, 1, 4, 16}, {1, 1, 0, 8}, {0, 0, 2, 8}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.layout) << int(c.byteorder) << int(c.exponent));
    Served s;
    Client cl(s.loop.client);
    Hello o;
    o.layout = c.layout;
    o.byteorder = c.byteorder;
    o.exponent = c.exponent;
    const Bytes v = cl.security(o);
    ASSERT_EQ(v, (Bytes{0, 0, 0, 0}));
    const Bytes x = cl.xvec(o);
    ASSERT_EQ(x.size(), 56u);
    const Bytes tail = {0x18, 0x1F, 0x1F, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0x01, 0x07, 0xF3,
                        0x1F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x03};
    EXPECT_EQ(Bytes(x.begin() + 32, x.end()), tail);
    EXPECT_EQ(cl.align(), c.align);
    Reply r;
    ASSERT_TRUE(cl.cinit(o, &r, 0x0801, 25));
    EXPECT_EQ(r.kind(), 9);
    EXPECT_EQ(r.val(2), 41);
    EXPECT_EQ(r.val(4), 0x802);
    EXPECT_EQ(r.val(0), 100);
    EXPECT_EQ(r.val(15), 115);
    for (int i = 16; i < 60; i++) EXPECT_EQ(r.hdr[static_cast<size_t>(i)], i) << "opaque byte " << i;
    EXPECT_EQ(snetget32(r.hdr.data() + 64), 64u) << "the request length comes back";
    ASSERT_EQ(r.parts.size(), 1u);
    EXPECT_EQ(r.parts[0], Bytes(256, 0));

    // The loop skips an unknown type (no body read, no reply) and ends at a header of kind 8.
    Bytes unknown = cl.request(300, {});
    Bytes bad = cinitheader(c.align);
    unknown.insert(unknown.end(), bad.begin(), bad.end());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(cl.sendall(unknown));
    EXPECT_TRUE(cl.closed()) << "no reply to the unknown type, then the end";
    s.join();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("magic number mismatch\n"), std::string::npos);
  }
}

TEST_F(SnetWqe, RefusalsSendTheVerdictAndClose) {
  struct Case {
    const char *what;
    std::string creds;
    bool wrong;
    int32_t l1;
    bool accepted;
  } cases[] = {
      {"wrong answer", "alice.Alice123 ", true, -1, false},
      {"'.' at 24 (a 24-character user)", std::string(24, 'u') + ".pw ", false, -1, true},
      {"'.' at 25", std::string(25, 'u') + ".pw ", false, -1, false},
      {"no '.'", "alice ", false, -1, false},
      {"L1 above 256", "alice.Alice123 ", false, 300, false},
      {"credentials above 100 bytes", "alice." + std::string(100, 'p'), false, -1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Served s;
    Client cl(s.loop.client);
    Hello o;
    o.creds = c.creds;
    o.wronganswer = c.wrong;
    o.l1 = c.l1;
    const Bytes v = cl.security(o);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0], c.accepted ? 0 : 1);
    if (!c.accepted) {
      EXPECT_TRUE(cl.closed());
      continue;
    }
    ASSERT_EQ(cl.xvec(o).size(), 56u);
    Reply r;
    EXPECT_TRUE(cl.cinit(o, &r));
  }
}

TEST_F(SnetWqe, AlignmentsAbove16AreRefused) {
  Served s;
  Client cl(s.loop.client);
  Hello o;
  o.exponent = 5;
  ASSERT_EQ(cl.security(o), (Bytes{0, 0, 0, 0}));
  Bytes x(56, 0);
  snetput32(x.data(), SNET_TCPMAGIC);
  x[30] = 5;
  ASSERT_TRUE(cl.sendall(x));
  Bytes v;
  ASSERT_TRUE(cl.recvn(v, 4));
  EXPECT_EQ(v[0], 1);
  EXPECT_TRUE(cl.closed());
}

// With VORNLOGBADCONNECT each refusal writes its line with the peer's address; without it, none.
TEST_F(SnetWqe, RefusalsAreLoggedUnderVornlogbadconnect) {
  struct Case {
    const char *setting;
    bool logged;
  } cases[] = {{"yes", true}, {"Y", true}, {"no", false}};
  for (const auto &c : cases) {
    setenv("VORNLOGBADCONNECT", c.setting, 1);
    testing::internal::CaptureStdout();
    {
      Served s;
      Client cl(s.loop.client);
      Bytes hi(184, 0);  // no magic
      ASSERT_TRUE(cl.sendall(hi));
      EXPECT_TRUE(cl.closed());
      s.join();
    }
    {
      Served s;
      Client cl(s.loop.client);
      Hello o;
      o.wronganswer = true;
      EXPECT_EQ(cl.security(o).at(0), 1);
      s.join();
    }
    const std::string out = snettest::captured();
    EXPECT_EQ(out.find("WQE Open: Error validating tcphi from Ip Address: 127.0.0.1\n") != std::string::npos, c.logged)
        << out;
    EXPECT_EQ(out.find("WQE Open: Error on security exchange from Ip Address: 127.0.0.1\n") != std::string::npos,
              c.logged)
        << out;
    EXPECT_EQ(out.find("Alice123"), std::string::npos);
  }
}

// The key pair comes from VORNSNETKEY: clients of another pair are refused, clients of the set pair pass; a
// setting that is not two hexadecimal words refuses every client.
TEST_F(SnetWqe, TheKeyPairIsASetting) {
  struct Case {
    const char *setting;
    uint32_t mod, exp;
    bool accepted;
  } cases[] = {
      {nullptr, snettest::kModulus, snettest::kEncExp, true},
      {"FFA008AF 136FA129", 0xFFA008AFu, 0xA001u, true},
      {"FFA008AF 136FA129", snettest::kModulus, snettest::kEncExp, false},
      {"ffe000ff 57edf941", snettest::kModulus, snettest::kEncExp, true},
      {"FFE000FF", snettest::kModulus, snettest::kEncExp, false},
      {"FFE000FF 57EDF941 1", snettest::kModulus, snettest::kEncExp, false},
      {"1FFE000FF 57EDF941", snettest::kModulus, snettest::kEncExp, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "(unset)");
    if (c.setting != nullptr) setenv("VORNSNETKEY", c.setting, 1); else unsetenv("VORNSNETKEY");
    testing::internal::CaptureStdout();
    Served s;
    Client cl(s.loop.client);
    Hello o;
    o.mod = c.mod;
    o.exp = c.exp;
    const Bytes v = cl.security(o);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0], c.accepted ? 0 : 1);
    testing::internal::GetCapturedStdout();
  }
}

// A client that closes in the middle of the exchange ends the thread without a word to anyone.
TEST_F(SnetWqe, APeerClosingMidwayEndsTheThread) {
  for (size_t cut : {size_t{0}, size_t{100}, size_t{184}}) {
    Served s;
    Bytes hi(cut, 0);
    if (cut >= 4) snetput32(hi.data(), SNET_TCPMAGIC);
    if (cut > 0) {
      ASSERT_EQ(snetsendall(s.loop.client, hi.data(), static_cast<int64_t>(cut)), 0);
    }
    shutdown(s.loop.client, SHUT_WR);
    s.join();
  }
}

// After the handshake a header of 11 items ends the connection (the header buffer holds 10), as does one of
// the wrong magic; a header of 10 items is read whole and its unknown type skipped.
TEST_F(SnetWqe, HeadersTheLoopDoesNotTakeEndTheConnection) {
  struct Case {
    int n;
    uint32_t magic;
    const char *line;
  } cases[] = {{11, SNET_MAGIC, "error receiving message header\n"}, {1, 0x1BAA2BAEu, "magic number mismatch\n"}};
  for (const auto &c : cases) {
    testing::internal::CaptureStdout();
    Served s;
    Client cl(s.loop.client);
    ASSERT_TRUE(cl.handshake());
    Bytes ten = cl.request(299, {}, 10);
    Bytes h = cl.request(300, {}, c.n);
    snetput32(h.data(), c.magic);
    ten.insert(ten.end(), h.begin(), h.end());
    ASSERT_TRUE(cl.sendall(ten));
    EXPECT_TRUE(cl.closed());
    s.join();
    const std::string out = snettest::captured();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
  }
}
