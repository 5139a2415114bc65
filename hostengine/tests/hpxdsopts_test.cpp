// Data set options parsed from the test host's token streams into the member request's record: one table
// of cases (generations with and without signs, MEMNUM, PARTSIZE units and limits, SEGSIZE, name lists,
// ACCELWHERE held only as the last option, refused values with their counts and reports, unknown names on
// plain and distributed librefs), the tokenizer setting restored, and the record freed whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gridkern.h"
#include "hpxdesc.h"
#include "hpxdist.h"
#include "hpxdsopts.h"
#include "hpxlib.h"
#include "hpxopts.h"
#include "mcnctx.h"
#include "mesgridc.h"
#include "zorhost.h"

namespace {

struct HpxDsOpts : ::testing::Test {
  zorhost::Host host;
  hpxlib_t lib{};
  hpxlibrec_t librec{};
  int engine = 0;  // the engine's identity in the host's libref registry
  hpxlibctx_t libctx{};
  hpxmemreq_t req{};
  void *desc = nullptr;  // the engine descriptor the host passes
  void SetUp() override {
    mcnctxset(host.ctx(), nullptr);
    std::memcpy(lib.tag, "HPDL", 4);
    std::memcpy(librec.libref, "MYLIB   ", 8);
    librec.lib = &lib;
    host.librefs["MYLIB   "] = {&librec, &engine};
    libctx = {host.librefhandle(), &engine};
    std::memcpy(req.libref, "MYLIB   ", 8);
    req.lib = &lib;
    req.libctx = &libctx;
  }
  void TearDown() override {
    hpxdsoptfree(req.dsopt);
    req.dsopt = nullptr;
    EXPECT_EQ(host.liveblocks(), 0);
    mcnctxset(nullptr, nullptr);
  }
  struct Step {
    hs_rc_t rc;
    int32_t count;
  };
  // Parses the options of the text, as the host does: each from where the last one's count left the stream,
  // up to the first that fails.
  std::vector<Step> parse(const std::string &text) {
    zorhost::TokenStream *ts = host.tokens(text);
    std::vector<Step> out;
    while (ts->pos < ts->toks.size() && ts->toks[ts->pos].kind != HPX_TK_END) {
      Step s{0, 0};
      s.rc = hpxdsopts(desc, nullptr, ts, &s.count, &req);
      out.push_back(s);
      if (s.rc != 0) break;
      ts->pos += static_cast<size_t>(s.count);
    }
    return out;
  }
  static std::string names(const hpxdsname_t *n) {
    std::string out;
    for (; n != nullptr; n = n->next) {
      std::string t(n->name, 32);
      while (!t.empty() && t.back() == ' ') t.pop_back();
      out += (out.empty() ? "" : ",") + t;
    }
    return out;
  }
  // Marked tokens of the current stream, as their texts.
  std::string marked() {
    std::string out;
    for (const auto &t : host.stream.toks)
      if (t.mark & 1) out += (out.empty() ? "" : ",") + std::string(t.text, t.len);
    return out;
  }
};

TEST_F(HpxDsOpts, TableOfCases) {
  struct Case {
    const char *text;
    hs_rc_t rc;           // of the last option
    int32_t count;        // of the last option
    const char *error;    // the name of the option-error line, or null for none
    std::function<void(const hpxdsopt_t &)> check;
  };
  const Case cases[] = {
      {"NUMGEN=-3", 0, 3, nullptr, [](const hpxdsopt_t &r) { EXPECT_EQ(r.generation, -3); }},
      {"NUMGEN=+3", 0, 3, nullptr, [](const hpxdsopt_t &r) { EXPECT_EQ(r.generation, 3); }},
      {"NUMGEN=3", 0, 3, nullptr, [](const hpxdsopt_t &r) { EXPECT_EQ(r.generation, 1002); }},
      {"NUMGEN=0", 0, 3, nullptr, [](const hpxdsopt_t &r) { EXPECT_EQ(r.generation, 0); }},
      // Out of range: refused, the generation stored all the same.
      {"NUMGEN=1000", HPX_RC_BADVALUE, 3, "NUMGEN", [](const hpxdsopt_t &r) { EXPECT_EQ(r.generation, 1999); }},
      {"NUMGEN=ABC", HPX_RC_BADVALUE, 3, "NUMGEN",
       [](const hpxdsopt_t &r) { EXPECT_EQ(r.generation, HPX_DS_NOGEN); }},
      {"MEMNUM=LASTCLUSTERMEMBER", 0, 3, nullptr,
       [](const hpxdsopt_t &r) { EXPECT_EQ(r.generation, 0x7FFFFFFF); }},
      {"MEMNUM=5", 0, 3, nullptr, [](const hpxdsopt_t &r) { EXPECT_EQ(r.generation, 1004); }},
      {"MEMNUM=0", 0, 3, nullptr, [](const hpxdsopt_t &r) { EXPECT_EQ(r.generation, 0); }},
      {"MEMNUM=FIRST", HPX_RC_BADVALUE, 3, "MEMNUM", nullptr},
      {"MEMNUM=-1000", HPX_RC_BADVALUE, 3, "MEMNUM", nullptr},
      {"PARTSIZE=2 G", 0, 4, nullptr, [](const hpxdsopt_t &r) { EXPECT_EQ(r.partsize, 2048); }},
      {"PARTSIZE=3 T", 0, 4, nullptr, [](const hpxdsopt_t &r) { EXPECT_EQ(r.partsize, 3 * 1048576); }},
      {"PARTSIZE=7 M", 0, 4, nullptr, [](const hpxdsopt_t &r) { EXPECT_EQ(r.partsize, 7); }},
      {"PARTSIZE=5", 0, 3, nullptr, [](const hpxdsopt_t &r) { EXPECT_EQ(r.partsize, 5); }},
      {"PARTSIZE=8589934592 G", HPX_RC_BADVALUE, 4, "PARTSIZE",
       [](const hpxdsopt_t &r) { EXPECT_EQ(r.partsize, -1); }},
      {"PARTSIZE=8796093022208", HPX_RC_BADVALUE, 3, "PARTSIZE", nullptr},
      {"PARTSIZE=BIG", HPX_RC_BADVALUE, 2, "PARTSIZE", nullptr},
      {"SEGSIZE=1023", HPX_RC_BADVALUE, 2, "SEGSIZE", [](const hpxdsopt_t &r) { EXPECT_EQ(r.segsize, 0); }},
      {"SEGSIZE=1024", 0, 3, nullptr, [](const hpxdsopt_t &r) { EXPECT_EQ(r.segsize, 1024); }},
      {"BITINDEX=(a b c)", 0, 7, nullptr, [](const hpxdsopt_t &r) { EXPECT_EQ(names(r.bitindex), "c,b,a"); }},
      {"WHERENOINDEX=(x y) MINMAXVARLIST=(m)", 0, 5, nullptr,
       [](const hpxdsopt_t &r) {
         EXPECT_EQ(names(r.wherenoindex), "y,x");
         EXPECT_EQ(r.wherenoindexcount, 2);
         EXPECT_EQ(names(r.minmax), "m");
         EXPECT_EQ(r.minmaxcount, 1);
       }},
      {"NOSEGINDEX=(longername)", 0, 5, nullptr,
       [](const hpxdsopt_t &r) { EXPECT_EQ(names(r.nosegindex), "longerna"); }},
      {"BITINDEX=a", HPX_RC_BADVALUE, 2, "BITINDEX", nullptr},
      {"BITINDEX=(a 'b')", HPX_RC_BADVALUE, 4, "BITINDEX",
       [](const hpxdsopt_t &r) { EXPECT_EQ(names(r.bitindex), "a"); }},
      // ACCELWHERE holds only as the request's last option.
      {"ACCELWHERE=FORCE", 0, 3, nullptr, [](const hpxdsopt_t &r) { EXPECT_EQ(r.accelwhere, 4); }},
      {"ACCELWHERE=FORCE VERBOSE=YES", 0, 3, nullptr,
       [](const hpxdsopt_t &r) {
         EXPECT_EQ(r.accelwhere, 0);
         EXPECT_EQ(r.optword, HPX_DS_BYSORT | HPX_DS_VERBOSE);
       }},
      {"ACCELWHERE=MAYBE", HPX_RC_BADVALUE, 2, "ACCELWHERE", nullptr},
      {"STARTOBS=0", HPX_RC_BADVALUE, 3, "STARTOBS", [](const hpxdsopt_t &r) { EXPECT_EQ(r.startobs, 0); }},
      {"STARTOBS=10 ENDOBS=20", 0, 3, nullptr,
       [](const hpxdsopt_t &r) {
         EXPECT_EQ(r.startobs, 10);
         EXPECT_EQ(r.endobs, 20);
       }},
      {"ENDOBS=0", HPX_RC_BADVALUE, 3, "ENDOBS", [](const hpxdsopt_t &r) { EXPECT_EQ(r.endobs, -1); }},
      {"MAXGEN=0", HPX_RC_BADVALUE, 3, "MAXGEN", nullptr},
      {"THREADNUM=-5", 0, 3, nullptr, [](const hpxdsopt_t &r) { EXPECT_EQ(r.threadnum, -5); }},
      {"BUFFERCACHE=0", HPX_RC_BADVALUE, 2, "BUFFERCACHE", nullptr},
      {"NETPACKSIZE=32768 IOBLOCKSIZE=4096 SORTSIZE=5000000000", 0, 3, nullptr,
       [](const hpxdsopt_t &r) {
         EXPECT_EQ(r.netpacksize, 32768);
         EXPECT_EQ(r.ioblocksize, 4096);
         EXPECT_EQ(r.sortsize, 5000000000);
       }},
      {"ACLREAD=YES ACLWRITE=NO ACLALTER=YES ACLCONTROL=NO ACLREAD=NO", 0, 3, nullptr,
       [](const hpxdsopt_t &r) {
         EXPECT_EQ(r.optword, HPX_DS_BYSORT | HPX_DS_NOACLREAD | HPX_DS_NOACLWRITE | HPX_DS_ACLALTER |
                                  HPX_DS_NOACLCONTROL);
       }},
      {"BYSORT=NO UNIXDOMAIN=YES SYNCADD=YES", 0, 3, nullptr,
       [](const hpxdsopt_t &r) { EXPECT_EQ(r.optword, HPX_DS_UNIXDOMAIN | HPX_DS_SYNCADD); }},
      {"ASYNCINDEX=YES GENYEAR=YES DYNLOCK=YES DYNLOCK=MAYBE", 0, 3, nullptr,
       [](const hpxdsopt_t &r) {
         EXPECT_EQ(r.optword, HPX_DS_BYSORT | HPX_DS_ASYNCINDEX | HPX_DS_GENYEAR);
       }},
      {"CNTLLEV=REC CNTLLEV=MEM SORTTYPE=QUICK RANKINDEX=LINEAR", 0, 3, nullptr,
       [](const hpxdsopt_t &r) {
         EXPECT_EQ(r.optword, HPX_DS_BYSORT | HPX_DS_CNTLMEM | HPX_DS_QUICKSORT | HPX_DS_LINEARRANK);
       }},
      {"UNIQUESAVE=YES UNIQUESAVE=REP UNIQUESAVE=NO", 0, 3, nullptr,
       [](const hpxdsopt_t &r) { EXPECT_EQ(r.optword, HPX_DS_BYSORT | HPX_DS_UNIQUEREP); }},
      {"UNIQUESAVE=MAYBE", HPX_RC_BADVALUE, 2, "UNIQUESAVE", nullptr},
      {"SORTTYPE=HEAP", HPX_RC_BADVALUE, 3, "SORTTYPE", nullptr},
      {"VERBOSE=MAYBE", HPX_RC_BADVALUE, 3, "VERBOSE", nullptr},
      {"ALIGN=MAYBE", HPX_RC_BADVALUE, 2, "ALIGN", nullptr},
      {"MEMMAP=NO ALIGN=YES NOINDEX=YES BYNOEQUALS=YES PARALLELREAD=NO", 0, 3, nullptr,
       [](const hpxdsopt_t &r) {
         EXPECT_EQ(r.memmap, 0);
         EXPECT_EQ(r.align, 1);
         EXPECT_EQ(r.noindex, 1);
         EXPECT_EQ(r.bynoequals, 1);
         EXPECT_EQ(r.parallelread, 1);
       }},
      {"RANGE='a<5' RANGE=\"it''s\"", 0, 3, nullptr,
       [](const hpxdsopt_t &r) {
         ASSERT_EQ(r.rangecount, 2);
         EXPECT_STREQ(r.rangehead->text, "a<5");
         EXPECT_EQ(r.rangehead->len, 3);
         EXPECT_STREQ(r.rangetail->text, "it''s");
         EXPECT_EQ(r.rangehead->next, r.rangetail);
       }},
      {"RANGE=a", HPX_RC_BADVALUE, 3, "RANGE", nullptr},
      {"ACLLIST='r w'", 0, 3, nullptr,
       [](const hpxdsopt_t &r) { EXPECT_EQ(std::string(r.acllist, static_cast<size_t>(r.acllen)), "r w"); }},
      // Keywords by abbreviation, in the keyword order: MEM is MEMNUM, not MEMMAP.
      {"MEM=2 SEG=2048", 0, 3, nullptr,
       [](const hpxdsopt_t &r) {
         EXPECT_EQ(r.generation, 1001);
         EXPECT_EQ(r.segsize, 2048);
       }},
      {"NUMGEN 3", HPX_RC_BADVALUE, 2, "NUMGEN", nullptr},
      // A name that is no keyword, on a libref whose domain is not distributed.
      {"BOGUS=1", HPX_RC_UNKNOWN, 0, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    hpxdsoptfree(req.dsopt);
    req.dsopt = nullptr;
    host.optionerrors.clear();
    const auto steps = parse(c.text);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().rc, c.rc);
    EXPECT_EQ(steps.back().count, c.count);
    if (c.error != nullptr) {
      EXPECT_EQ(host.optionerrors, std::vector<std::string>{c.error});
    } else {
      EXPECT_TRUE(host.optionerrors.empty());
    }
    if (c.rc != 0) {
      EXPECT_FALSE(marked().empty());
    }
    ASSERT_NE(req.dsopt, nullptr);
    if (c.check) c.check(*req.dsopt);
    // The sign setting is the host's again after every option.
    EXPECT_EQ(host.toksettings[14], 0);
  }
}

TEST_F(HpxDsOpts, DefaultsAndNullStream) {
  int32_t count = 9;
  EXPECT_EQ(hpxdsopts(nullptr, nullptr, nullptr, &count, &req), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(req.dsopt, nullptr);
  ASSERT_EQ(parse("VERBOSE=NO").back().rc, 0);
  const hpxdsopt_t &r = *req.dsopt;
  EXPECT_EQ(r.optword, HPX_DS_BYSORT);
  EXPECT_EQ(r.memmap, -1);
  EXPECT_EQ(r.startobs, -1);
  EXPECT_EQ(r.endobs, -1);
  EXPECT_EQ(r.partsize, -1);
  EXPECT_EQ(r.generation, HPX_DS_NOGEN);
  EXPECT_EQ(r.accelwhere, 0);
}

TEST_F(HpxDsOpts, SignedGenerationUnderTheHostsSplittingSetting) {
  // A host that already splits signs counts the sign as a token of its own.
  host.toksettings[14] = 1;
  auto steps = parse("NUMGEN=-3");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].rc, 0);
  EXPECT_EQ(steps[0].count, 4);
  EXPECT_EQ(req.dsopt->generation, -3);
  EXPECT_EQ(host.toksettings[14], 1);
}

TEST_F(HpxDsOpts, AnotherUnitLetterIsLeftToTheNextOption) {
  auto steps = parse("PARTSIZE=2 X");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].rc, 0);
  EXPECT_EQ(steps[0].count, 3);
  EXPECT_EQ(req.dsopt->partsize, 2);
  EXPECT_EQ(steps[1].rc, HPX_RC_UNKNOWN);
  EXPECT_EQ(marked(), "X");
}

TEST_F(HpxDsOpts, NomissYesOnlyNotes) {
  ASSERT_EQ(parse("NOMISS=YES").back().rc, 0);
  EXPECT_EQ(req.dsopt->optword, HPX_DS_BYSORT);
  bool noted = false;
  for (const auto &m : host.messages()) noted = noted || (m.set == 611 && m.number == 352);
  EXPECT_TRUE(noted);
}

TEST_F(HpxDsOpts, UnknownNames) {
  // The name token is marked and nothing is reported: the host reports unknown options itself.
  auto steps = parse("STARTOBS=2 WHATEVER=3");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].rc, HPX_RC_UNKNOWN);
  EXPECT_EQ(steps[1].count, 0);
  EXPECT_EQ(marked(), "WHATEVER");
  EXPECT_TRUE(host.optionerrors.empty());
  // A distributed domain's libref of another engine counts as none.
  lib.gridmark = 1;
  int other = 0;
  host.librefs["MYLIB   "] = {&librec, &other};
  EXPECT_EQ(parse("WHATEVER=3").back().rc, HPX_RC_UNKNOWN);
  EXPECT_EQ(marked(), "WHATEVER");
  // On this engine's, the distribution parser gets the name (with the engine's grid control block, set up on
  // first use): a name that is no distribution option is marked and its refusal reported under the option's
  // own name (a 2-byte length field) and returned; a distribution option goes into the open's record.
  gridkern::Kernel kern;
  mesgridkernset(&kern);
  hpxdesc_t d{};
  d.work = std::calloc(1, sizeof(mesgridecb_t));
  desc = &d;
  host.librefs["MYLIB   "] = {&librec, &engine};
  host.optionerrors.clear();
  steps = parse("GRIDOPT=3");
  EXPECT_EQ(steps.back().rc, HPX_RC_UNKNOWN);
  EXPECT_EQ(steps.back().count, 1);
  EXPECT_EQ(marked(), "GRIDOPT");
  ASSERT_EQ(host.inserts_.size(), 2u);
  EXPECT_EQ(host.inserts_[0].size(), 2u);
  EXPECT_EQ(host.inserts_[1], "GRIDOPT");
  steps = parse("DISTTYPE=BYGROUP");
  EXPECT_EQ(steps.back().rc, 0);
  EXPECT_EQ(steps.back().count, 3);
  ASSERT_NE(req.dsopt, nullptr);
  ASSERT_NE(req.dsopt->distopts, nullptr);
  EXPECT_EQ(req.dsopt->distopts->disttype, MG_BYGROUP);
  hpxgridterm(static_cast<mesgridecb_t *>(d.work));
  std::free(d.work);
  EXPECT_EQ(kern.liveblocks(), 0);
  mesgridkernset(nullptr);
}

TEST_F(HpxDsOpts, AclListByNameAndNoMemory) {
  // A name is looked up in the scope of the member request's host object.
  int hostobj = 0;
  req.hostobj = &hostobj;
  host.settings["MYACL   "] = "read write";
  ASSERT_EQ(parse("ACLLIST=MYACL").back().rc, 0);
  EXPECT_EQ(std::string(req.dsopt->acllist, static_cast<size_t>(req.dsopt->acllen)), "read write");
  auto steps = parse("ACLLIST=NOSUCH");
  EXPECT_EQ(steps.back().rc, HPX_RC_BADVALUE);
  EXPECT_EQ(steps.back().count, 2);
  // No scope to look in: no memory for the lookup.
  req.hostobj = nullptr;
  EXPECT_EQ(parse("ACLLIST=MYACL").back().rc, HPX_RC_NOMEM);
  // Each allocation failing in turn leaves no block behind.
  hpxdsoptfree(req.dsopt);
  req.dsopt = nullptr;
  for (int64_t n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    host.failalloc = n + host.allocs_;
    const auto s = parse("RANGE='x' BITINDEX=(a)");
    EXPECT_TRUE(s.back().rc == 0 || s.back().rc == HPX_RC_NOMEM);
    host.failalloc = 0;
    hpxdsoptfree(req.dsopt);
    req.dsopt = nullptr;
    EXPECT_EQ(host.liveblocks(), 0);
  }
}

}  // namespace
