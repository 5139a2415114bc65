// The system's message files: every status code that the host layer and table storage return reads as a
// text of the installed catalog, and the files load in the order the loader requires.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "hserrtxt.h"
#include "hsglobal.h"
#include "xkcat.h"
#include "xpprint.h"

namespace {

// The errors (top bit set) and notes that the host layer and table storage return.
const uint32_t kCodes[] = {
    0x80000206u, 0x8000020Fu, 0x80000210u, 0x80000212u, 0x80000213u, 0x80000214u,
    0x80000215u, 0x80000216u, 0x80000217u, 0x80000219u, 0x8000021Au, 0x8000021Cu,
    0x8000021Du, 0x8000021Eu, 0x8000021Fu, 0x80000220u, 0x80000221u, 0x80000222u,
    0x80000224u, 0x80000225u, 0x80000226u, 0x80000227u, 0x80000228u, 0x80000229u,
    0x8000022Au, 0x8000022Bu, 0x8000022Cu, 0x8000022Eu, 0x8000022Fu, 0x80000230u,
    0x80000231u, 0x80000232u, 0x80000235u, 0x80000237u, 0x8000023Bu, 0x8000023Cu,
    0x8000023Du, 0x8000023Eu, 0x8000023Fu, 0x80000240u, 0x80000241u, 0x80000242u,
    0x80000243u, 0x80000244u, 0x80000245u, 0x80000246u, 0x80000249u, 0x8000024Au,
    0x8000024Bu, 0x8000024Cu, 0x8000024Du, 0x8000024Eu, 0x8000024Fu, 0x80000250u,
    0x80000252u, 0x80000255u, 0x80000256u, 0x80000257u, 0x80000258u, 0x80000259u,
    0x8000025Au, 0x8000025Bu, 0x8000025Cu, 0x8000025Eu, 0x80000262u, 0x80000267u,
    0x80000268u, 0x80000269u, 0x80000340u, 0x8000038Au, 0x8000038Bu, 0x80000406u,
    0x80000407u, 0x80000408u, 0x80000409u, 0x8000040Au, 0x8000040Bu, 0x8000040Cu, 0x8000040Du, 0x8000040Eu, 0x8000040Fu, 0x80000410u,
    0x80000413u, 0x80000414u, 0x80000415u, 0x80000416u, 0x80000419u, 0x8000041Fu, 0x80000420u,
    0x80000509u, 0x8000050Au, 0x8000050Bu, 0x8000050Cu, 0x8000050Eu, 0x8000050Fu,
    0x80000510u, 0x80000511u, 0x80000512u, 0x80000513u, 0x80000514u, 0x80000515u,
    0x80000516u, 0x80000517u, 0x80000518u, 0x80000519u, 0x8000051Au, 0x8000051Bu,
    0x8000051Eu, 0x8000051Fu, 0x80000520u, 0x80000521u, 0x80000522u, 0x80000523u,
    0x80000524u, 0x80000525u, 0x80000526u, 0x80000527u, 0x80000528u, 0x80000529u,
    0x80000601u, 0x80000602u, 0x80000603u, 0x80000604u, 0x80000605u, 0x80000606u,
    0x80000608u, 0x80000609u, 0x8000060Cu, 0x8000060Du, 0x8000060Eu, 0x8000060Fu,
    0x80000610u, 0x80010003u, 0x80010004u, 0x80010005u, 0x80010008u, 0x8001000Bu,
    0x80040007u, 0x80040008u, 0x8004000Cu, 0x8004000Du, 0x80040028u, 0x8004002Bu,
    0x8004002Cu, 0x8004002Du, 0x8004002Eu, 0x8004003Eu, 0x8004003Fu, 0x80040040u,
    0x80040065u, 0x80040066u, 0x8004007Eu, 0x8004008Fu, 0x80040090u, 0x80040091u,
    0x80040092u, 0x80040093u, 0x80040095u, 0x80040096u, 0x80040097u, 0x80040098u,
    0x80040099u, 0x80090004u, 0x80090006u, 0x8009000Bu, 0x8009000Cu, 0x8009000Eu,
    0x8009000Fu, 0x80090010u, 0x80090011u, 0x80090012u, 0x80090013u, 0x80090014u,
    0x80090015u, 0x80090016u, 0x80090017u, 0x80090018u, 0x80090019u, 0x8009001Au,
    0x8009001Cu, 0x8009001Du, 0x8009001Eu, 0x80090020u, 0x80090023u, 0x80090024u,
    0x80090025u, 0x800B0003u, 0x800B0004u, 0x800B0005u, 0x800B0006u, 0x800B0007u,
    0x800B0009u, 0x800B000Au, 0x800B000Bu, 0x00000016u, 0x00000202u, 0x00000203u,
    0x00000206u, 0x00000207u, 0x00000209u, 0x0000020Du, 0x0000025Du, 0x00000401u,
    0x00000405u, 0x00000410u, 0x00000701u, 0x00000702u, 0x00010001u, 0x00010002u, 0x00090002u, 0x00090003u, 0x00090004u, 0x00090005u, 0x00090006u,
    0x00090008u, 0x00090009u,
    0x20000204u,
};

// Each code is split into group and message number and looked up twice: raw in the catalog, and
// through hserrtxt, which must neither fall back to its "No error text" line nor pass on the class
// mark.
TEST(MessageFiles, EveryStatusCodeHasAText) {
  // Capturing has to begin before xkinit, or complaints printed while the files load would be
  // missed.
  testing::internal::CaptureStdout();
  ASSERT_NE(xkinit(), nullptr);
  // Every group file is installed, so loading logs nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  for (uint32_t u : kCodes) {
    hs_rc_t code = hs_rc(u);
    const char *text;
    int32_t len;
    // The raw text comes back as a pointer with a length, so the checks below go by len and do not
    // count on a terminating NUL.
    ASSERT_EQ(xkgmsg(hs_rc_group(code), hs_rc_msgno(code), &text, &len), 0) << std::hex << u;
    // The result is copied because hserrtxt returns a buffer that belongs to the calling thread,
    // not a string of the caller's own.
    std::string t = hserrtxt(code);
    EXPECT_EQ(t.find("No error text"), std::string::npos) << std::hex << u;
    EXPECT_FALSE(t.empty()) << std::hex << u;
    EXPECT_NE(t[0], '%') << std::hex << u << " " << t;  // the class is not part of the reason
    // The catalog's own class is one of the four the print layer knows.
    if (text[0] == '%') {
      // A class mark is three characters, from "%1z" to "%4z". The length is tested first, so a
      // shorter text fails the check without being read past its end.
      EXPECT_TRUE(len >= 3 && text[1] >= '1' && text[1] <= '4' && text[2] == 'z') << t;
    }
  }
}

// Reads the files directly instead of through the loader, so a misplaced entry is reported with
// its file and line. MSGPATH must name the directory that holds them.
TEST(MessageFiles, NumbersAscendInEveryFile) {
  const char *dir = std::getenv("MSGPATH");
  ASSERT_NE(dir, nullptr);
  for (const auto &grp : xk_msggrp) {
    std::ifstream in(std::string(dir) + "/" + grp.file);
    ASSERT_TRUE(in) << grp.file;
    std::string line;
    long last = 0;
    while (std::getline(in, line)) {
      // An entry begins with '#' and its number in the first column; other lines play no part in
      // the order.
      if (line.empty() || line[0] != '#') continue;
      // Conversion stops at the first character that is not a digit. A '#' with no number after it
      // gives 0, which fails the next check because last starts at 0.
      long n = std::strtol(line.c_str() + 1, nullptr, 10);
      // Strictly greater, so a duplicate number fails as well as a step backwards.
      EXPECT_GT(n, last) << grp.file << ": " << line;
      EXPECT_LE(n, grp.max) << grp.file << ": " << line;
      // Updated even after a failed check, so one misplaced entry is not reported again for each
      // line after it: with 5, 3, 4 only the 3 is named.
      last = n;
    }
  }
}

// The word in front follows from the status when the text has no prefix of its own: the two codes
// with the top bit set print as errors, while end of data prints as a warning. The first two codes
// lie in different groups yet read the same.
TEST(MessageFiles, ErrorsOfGroupsWithoutPrefixPrintWithTheirClass) {
  char buf[200];
  int32_t n = xprctext(buf, hs_rc(0x80010003), sizeof buf);
  // The string is built from the returned length, so a wrong count shows up as a wrong text.
  EXPECT_EQ(std::string(buf, n), "VORN_ERROR: Out of memory.");
  n = xprctext(buf, hs_rc(0x80000227), sizeof buf);
  EXPECT_EQ(std::string(buf, n), "VORN_ERROR: Out of memory.");
  n = xprctext(buf, HS_RC_EOD, sizeof buf);
  EXPECT_EQ(std::string(buf, n), "VORN_WARNING: End of data.");
}

TEST(MessageFiles, KernelStatusesHaveNoTextAndEachThreadKeepsItsOwnBuffer) {
  // The pointer is kept, not copied, across the other thread's call. With a buffer shared between
  // threads it would read the second code, 0x803FC009, by the time it is compared.
  const char *mine = hserrtxt(QV_RC_NOMEM);
  std::string other;
  // The text is copied inside the thread, since the buffer is that thread's and need not outlive
  // it; the join completes before other is read.
  std::thread([&] { other = hserrtxt(QV_RC_FAILED); }).join();
  // The code is printed as a signed 32-bit number and then in hexadecimal: 0x803FC002 is
  // 2151661570, and less 4294967296 that is -2143305726.
  EXPECT_STREQ(mine, "No error text. Code=-2143305726(0x803FC002)\n");
  EXPECT_EQ(other, "No error text. Code=-2143305719(0x803FC009)\n");
}

// After hsgblinit the buffer hserrtxt returns must be the very one stored under buffer_key for the
// calling thread, which is why pointers are compared and not only texts.
TEST(MessageFiles, StartedHostServicesKeepTheBufferUnderTheBufferKey) {
  ASSERT_EQ(hsgblinit(), 0);
  hs_global_t *g = hsglobal();
  ASSERT_NE(g, nullptr);
  // The lambda runs on both threads; hskeyget reads the calling thread's own value, so each run
  // checks a separate buffer. It returns a copy, which stays valid after the second thread has
  // ended.
  auto check = [g](hs_rc_t code) {
    const char *text = hserrtxt(code);
    void *buf = nullptr;
    EXPECT_EQ(hskeyget(g->buffer_key, &buf), 0);
    EXPECT_EQ(static_cast<const void *>(text), buf);
    return std::string(text);
  };
  EXPECT_EQ(check(QV_RC_NOMEM), "No error text. Code=-2143305726(0x803FC002)\n");
  std::string other;
  std::thread([&] { other = check(QV_RC_FAILED); }).join();
  EXPECT_EQ(other, "No error text. Code=-2143305719(0x803FC009)\n");
  // Zero has no catalog text either and takes the same fallback, with the hexadecimal form printed
  // without leading zeros.
  EXPECT_EQ(check(0), "No error text. Code=0(0x0)\n");
}

}  // namespace
