// The block converter registry: option words resolved to names, converters initialised once for many finds
// and terminated once for many frees, a failing initialisation removing its converter, instance opens and
// their statuses, threads sharing the registry, and round trips through the built-in compressors.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "datest.h"
#include "daxcmgr.h"

namespace {

// Names are eight bytes padded with blanks and carry no terminator, so the length is given
// explicitly. The blanks stay in the string, which is why expected values are written as "VORNRDC
// ".
std::string name8(const char n[8]) { return std::string(n, 8); }

std::string resolve(int kind, const char *word) {
  char out[8];
  daxcname(kind, word, out);
  return name8(out);
}

TEST(Daxcname, ResolvesOptionWords) {
  datest::init();
  struct {
    int kind;
    const char *word;
    const char *want;
  } cases[] = {
      {DA_XC_COMPRESS, "BINARY  ", "VORNRDC "},
      {DA_XC_COMPRESS, "binary  ", "BINARY  "},  // the comparison is exact and comes before upper-casing
      {DA_XC_COMPRESS, "DEFAULT ", "VORNRLC2"},
      {DA_XC_COMPRESS, "CHAR    ", "VORNRLC2"},
      {DA_XC_COMPRESS, "vornlzwc", "VORNLZWC"},
      {DA_XC_ENCRYPT, "DEFAULT ", "VORNCRYP"},
      {DA_XC_ENCRYPT, "BINARY  ", "BINARY  "},  // compression words mean nothing to a cipher
      {DA_XC_ENCRYPT, "strongen", "STRONGEN"},
      {0, "DEFAULT ", "DEFAULT "},
      {DA_XC_COMPRESS | DA_XC_ENCRYPT, "BINARY  ", "VORNRDC "},  // compression rules first
      {DA_XC_COMPRESS, ".vorncr6", ".VORNCR6"},
  };
  // The defaults live in the shared control block, so they are saved here and put back at the end.
  // The checks in between are EXPECTs, which carry on after a mismatch and so still reach the
  // restoring lines.
  char savedc[8], savede[8];
  std::memcpy(savedc, da_gcb->defcompress, 8);
  std::memcpy(savede, da_gcb->defencrypt, 8);
  std::memcpy(da_gcb->defcompress, "VORNRLC2", 8);
  std::memcpy(da_gcb->defencrypt, "VORNCRYP", 8);
  for (const auto &c : cases) EXPECT_EQ(resolve(c.kind, c.word), c.want) << c.kind << " '" << c.word << "'";
  // A default set in lower case resolves to the converter's name.
  std::memcpy(da_gcb->defcompress, "vornlzwc", 8);
  EXPECT_EQ(resolve(DA_XC_COMPRESS, "DEFAULT "), "VORNLZWC");
  std::memcpy(da_gcb->defcompress, savedc, 8);
  std::memcpy(da_gcb->defencrypt, savede, 8);
}

// Converters that count their initialisations and terminations.
std::atomic<int> g_inits{0}, g_terms{0}, g_opens{0}, g_closes{0};
// Only the address matters: count_init hands it out, and the open and the termination check that
// they get the same one back.
int g_global_token = 0;
// The 7 is an arbitrary mark that a test later reads back as initstate, showing that the registry
// keeps what the initialisation stored.
int count_init(int32_t *state, void **global) {
  ++g_inits;
  *state = 7;
  *global = &g_global_token;
  return 0;
}
void count_term(void *global) {
  EXPECT_EQ(global, &g_global_token);
  ++g_terms;
}
int fail_init(int32_t *, void **) { return -1; }
// The open answers what its first argument says.
int scripted_open(const da_xcargs_t *args, void *global, void **state, da_xcinst_t *) {
  EXPECT_EQ(global, &g_global_token) << "an open sees the converter initialised";
  // The wanted result travels as an integer inside a pointer: -2 cast to a pointer by the test
  // comes back here as -2. A null argument therefore means success.
  int want = static_cast<int>(reinterpret_cast<intptr_t>(args->arg[0]));
  if (want == 0) {
    ++g_opens;
    *state = args->arg[7];
  }
  return want;
}
void count_close(void *) { ++g_closes; }

// No test encodes or decodes through this table, so the entries after the close stay null.
const da_xcops_t countops = {count_init, count_term, scripted_open, count_close, nullptr, nullptr, nullptr, nullptr};
const da_xcops_t failops = {fail_init, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(Daxcfind, InitialisesOnceForTwoFindsAndTerminatesOnceForTwoFrees) {
  datest::init();
  ASSERT_EQ(daxcappend(da_gcb, countops, "TESTCNT1"), 0);
  // The counters are shared by several tests, so each test resets those it checks.
  g_inits = g_terms = 0;
  da_xc_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(daxcfind("TESTCNT1", &a), 0);
  ASSERT_EQ(daxcfind("TESTCNT1", &b), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(g_inits.load(), 1);
  // Two finds give two uses but one initialisation. The first free leaves one use and must not
  // terminate; the second takes it to zero and does.
  EXPECT_EQ(a->uses, 2u);
  EXPECT_EQ(a->initstate, 7);
  EXPECT_EQ(daxcfree(a), 0);
  EXPECT_EQ(g_terms.load(), 0);
  EXPECT_EQ(daxcfree(b), 0);
  EXPECT_EQ(g_terms.load(), 1);
  // The entry outlives its last release: it stays registered with its global cleared, so it can
  // still be read here and found again below.
  EXPECT_EQ(a->global, nullptr);
  // Found again after its last release: initialised again.
  ASSERT_EQ(daxcfind("TESTCNT1", &a), 0);
  EXPECT_EQ(g_inits.load(), 2);
  EXPECT_EQ(daxcfree(a), 0);
  EXPECT_EQ(g_terms.load(), 2);
}

TEST(Daxcfind, NamesMatchExactlyOverEightCharacters) {
  datest::init();
  da_xc_t *xc = nullptr;
  EXPECT_EQ(daxcfind("VORNRDC ", &xc), 0);
  ASSERT_NE(xc, nullptr);
  EXPECT_EQ(xc->initstate, DA_XC_KCOMPRESS);
  daxcfree(xc);
  // The eighth character counts: an X in place of the blank is another name. Nor does the find
  // fold case, so a word has to go through daxcname first.
  EXPECT_EQ(daxcfind("VORNRDCX", &xc), DA_RC_NOCONV);
  EXPECT_EQ(daxcfind("vornrdc ", &xc), DA_RC_NOCONV);
  // The pointer still held the converter found above, so null here shows that a failed find clears
  // it.
  EXPECT_EQ(xc, nullptr);
}

TEST(Daxcfind, FailingInitialisationRemovesTheConverter) {
  datest::init();
  ASSERT_EQ(daxcappend(da_gcb, failops, "TESTFAIL"), 0);
  // Taken after the append, so a count one lower later means that the failing entry itself was
  // removed.
  size_t before = da_gcb->converters.size();
  da_xc_t *xc = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(daxcfind("TESTFAIL", &xc), DA_RC_CONVINIT);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("daxcmgr: xc_init failed for TESTFAIL"), std::string::npos) << out;
  EXPECT_EQ(xc, nullptr);
  EXPECT_EQ(da_gcb->converters.size(), before - 1);
  EXPECT_EQ(daxcfind("TESTFAIL", &xc), DA_RC_NOCONV) << "gone for the rest of the process";
  // An instance open of such a converter fails the same way.
  ASSERT_EQ(daxcappend(da_gcb, failops, "TESTFAL2"), 0);
  da_xcinst_t *inst = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(daxcopen(da_xcargs_t{}, "TESTFAL2", &inst), DA_RC_CONVINIT);
  // The captured text is dropped, but the capture has to be ended before another can begin.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(inst, nullptr);
  EXPECT_EQ(daxcopen(da_xcargs_t{}, "TESTFAL2", &inst), DA_RC_NOCONV);
}

TEST(Daxcopen, OpensInstancesAndMapsTheOpenResults) {
  datest::init();
  ASSERT_EQ(daxcappend(da_gcb, countops, "TESTOPEN"), 0);
  g_inits = g_terms = g_opens = g_closes = 0;
  int mode = 0;
  da_xcargs_t args;
  args.arg[7] = &mode;
  da_xcinst_t *inst = nullptr;
  ASSERT_EQ(daxcopen(args, "TESTOPEN", &inst), 0);
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(inst->state, &mode) << "the open saw the eighth argument";
  EXPECT_EQ(name8(inst->xc->name), "TESTOPEN");
  struct {
    int result;
    hs_rc_t status;
  } cases[] = {{-2, DA_RC_WRONGKEY}, {-3, DA_RC_NOKEY}, {-1, DA_RC_CONVOPEN}, {5, DA_RC_CONVOPEN}};
  for (const auto &c : cases) {
    da_xcargs_t bad;
    bad.arg[0] = reinterpret_cast<void *>(static_cast<intptr_t>(c.result));
    // Starts as a non-null dummy that is never dereferenced, so the null check below proves that a
    // failed open overwrites the caller's pointer.
    da_xcinst_t *none = reinterpret_cast<da_xcinst_t *>(&mode);
    EXPECT_EQ(daxcopen(bad, "TESTOPEN", &none), c.status) << c.result;
    EXPECT_EQ(none, nullptr);
  }
  // The failed opens gave their uses back: the one open instance keeps the converter alive alone.
  EXPECT_EQ(inst->xc->uses, 1u);
  EXPECT_EQ(g_inits.load(), 1);
  // This is the last use, so one call runs both the instance's close and the converter's
  // termination.
  daxcclose(inst);
  EXPECT_EQ(g_closes.load(), 1);
  EXPECT_EQ(g_terms.load(), 1);
  EXPECT_EQ(daxcopen(args, "NOSUCHXC", &inst), DA_RC_NOCONV);
  EXPECT_EQ(inst, nullptr);
}

TEST(Daxcopen, ThreadsShareTheRegistry) {
  datest::init();
  ASSERT_EQ(daxcappend(da_gcb, countops, "TESTTHRD"), 0);
  g_inits = g_terms = g_opens = g_closes = 0;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        da_xcinst_t *inst = nullptr;
        da_xc_t *xc = nullptr;
        // Default arguments make the scripted open succeed. Failures are only counted here and are
        // checked once after the join.
        if (daxcopen(da_xcargs_t{}, "TESTTHRD", &inst) != 0 || daxcfind("VORNLZWC", &xc) != 0) ++failures;
        daxcclose(inst);
        daxcfree(xc);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads of 200 rounds each make 1600 opens.
  EXPECT_EQ(g_opens.load(), 1600);
  EXPECT_EQ(g_closes.load(), 1600);
  // The exact number depends on scheduling: whenever the use count falls to zero between two
  // opens, the next open initialises again. Only the lower bound and the match with the
  // terminations are fixed.
  EXPECT_GE(g_inits.load(), 1);
  EXPECT_EQ(g_inits.load(), g_terms.load()) << "every initialisation was ended once";
}

// Bytes without structure: no codec shrinks them.
std::vector<uint8_t> noise(size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(gen() >> 24);
  return v;
}

// Blocks of different character: compressible, text-like, incompressible.
std::vector<std::vector<uint8_t>> sample_blocks() {
  std::vector<std::vector<uint8_t>> blocks;
  blocks.push_back(std::vector<uint8_t>(4096, 0));
  std::vector<uint8_t> rows;
  // The size is tested before a row is added, so the block ends on a whole row and may pass 8192
  // by less than one row. The numbers repeat after 37 rows, giving matches both near and far.
  for (int r = 0; rows.size() < 8192; ++r) {
    std::string row = "CUSTOMER " + std::to_string(r % 37) + "      SMITH     ";
    rows.insert(rows.end(), row.begin(), row.end());
    rows.insert(rows.end(), 12, ' ');
  }
  blocks.push_back(rows);
  blocks.push_back(noise(4096, 77));
  // A single byte is the shortest block tried.
  blocks.push_back(std::vector<uint8_t>{1});
  return blocks;
}

TEST(BuiltinCompressors, RoundTripEveryBlock) {
  datest::init();
  for (const char *name : {"VORNRLC2", "VORNRLLC", "VORNRDC ", "VORNLZWC"}) {
    da_xcinst_t *inst = nullptr;
    ASSERT_EQ(daxcopen(da_xcargs_t{}, name, &inst), 0) << name;
    EXPECT_EQ(inst->xc->initstate, DA_XC_KCOMPRESS);
    int compressed = 0;
    for (const auto &block : sample_blocks()) {
      const int64_t n = static_cast<int64_t>(block.size());
      // The 16 spare bytes are a guard zone: the encoder is told that it has only n bytes, so the
      // byte at index n must still be 0xEE afterwards.
      std::vector<uint8_t> code(block.size() + 16, 0xEE);
      // Goes in as the room available and comes out as the length written.
      int64_t codelen = n;
      int r = inst->xc->ops.encode(inst->state, 3, block.data(), n, code.data(), &codelen);
      ASSERT_TRUE(r == DA_XC_DONE || r == DA_XC_KEEP) << name << " " << r;
      EXPECT_EQ(code[block.size()], 0xEE) << name << ": wrote past the input length";
      if (r == DA_XC_KEEP) continue;  // stored as it is
      EXPECT_LE(codelen, n) << name;  // the escape-byte codec may give the block its own length
      ++compressed;
      std::vector<uint8_t> back(block.size());
      int64_t backlen = n;
      ASSERT_EQ(inst->xc->ops.decode(inst->state, 3, code.data(), codelen, back.data(), &backlen), DA_XC_DONE) << name;
      ASSERT_EQ(backlen, n) << name;
      EXPECT_EQ(back, block) << name;
      // An output too small for the block is a failure, never an overrun.
      if (n > 1) {
        std::vector<uint8_t> small(static_cast<size_t>(n - 1));
        int64_t smalllen = n - 1;
        EXPECT_EQ(inst->xc->ops.decode(inst->state, 3, code.data(), codelen, small.data(), &smalllen), DA_XC_FAIL)
            << name;
      }
    }
    // Four blocks are tried, but the noise and the single byte may be kept as they are, so only
    // two are certain to count.
    EXPECT_GE(compressed, 2) << name << ": the zero block and the rows shrink";
    daxcclose(inst);
  }
}

TEST(BuiltinCompressors, IncompressibleBlockIsKeptAsItIs) {
  datest::init();
  std::vector<uint8_t> block = noise(1000, 5);
  // VORNRLLC is not held to this; the round trip test only asks that its code be no longer than
  // the block.
  for (const char *name : {"VORNRLC2", "VORNRDC ", "VORNLZWC"}) {
    da_xcinst_t *inst = nullptr;
    ASSERT_EQ(daxcopen(da_xcargs_t{}, name, &inst), 0) << name;
    std::vector<uint8_t> code(block.size());
    int64_t codelen = static_cast<int64_t>(block.size());
    // codelen is passed twice, by value as the input length and by address as the room for output.
    // Both are 1000, so the code would have to fit in the block's own length.
    EXPECT_EQ(inst->xc->ops.encode(inst->state, 0, block.data(), codelen, code.data(), &codelen), DA_XC_KEEP) << name;
    daxcclose(inst);
  }
}

}  // namespace
