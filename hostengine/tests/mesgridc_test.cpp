// The grid control block on a kernel of the tests' own: the set-up of its objects once (and again for
// only what a failed one left missing), the client settings collected from the host with their traces and
// failures, the command framing, the stop of a library's grid and the release of the grid objects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gridfix.h"
#include "hpxdist.h"
#include "hpxdsopts.h"
#include "mclocale.h"
#include "mcnctx.h"
#include "mesgridc.h"
#include "zorhost.h"

namespace {

struct MesGridCtl : GridHost {
  // Renders each recorded message to its full text, so that a test can check the wording as well
  // as the number.
  std::vector<std::string> rendered() {
    std::vector<std::string> out;
    for (const auto &m : host.messages()) out.push_back(zorhost::Host::render(m.set, m.number, m.args));
    return out;
  }
};

TEST_F(MesGridCtl, InitMakesTheObjectsOnce) {
  EXPECT_EQ(mesgridInit(ecb), 0);
  EXPECT_EQ(ecb->state, 1u);
  // Loads are recorded in call order. The release further down uses another order, which is not
  // simply the reverse of this one.
  EXPECT_EQ(kern.loaded, (std::vector<std::string>{"qvperf", "qvmescl", "qvequ"}));
  ASSERT_EQ(kern.journals.size(), 2u);
  EXPECT_EQ(kern.journals[0]->name, "mesgrid_stdout");
  EXPECT_EQ(kern.journals[1]->name, "mesgrid");
  EXPECT_EQ(kern.journals[1]->options, host.journalopt);  // the host's first creation option
  // The grid extensions take the grid journal.
  EXPECT_EQ(static_cast<gridkern::Ext *>(ecb->cl)->journal, kern.journals[1]);
  EXPECT_NE(ecb->pool, nullptr);
  EXPECT_NE(ecb->timer.w[0], 0);
  // With the state already 1, a second call succeeds without loading anything, so the count stays
  // at three.
  EXPECT_EQ(mesgridInit(ecb), 0);
  EXPECT_EQ(kern.loaded.size(), 3u);
  EXPECT_TRUE(host.messages().empty());
  // The release destroys the extensions and the pool in order; the journals stay.
  hpxgridterm(ecb);
  EXPECT_EQ(kern.destroyed, (std::vector<std::string>{"qvequ", "qvperf", "qvmescl"}));
  EXPECT_EQ(kern.pooldestroys, 1);
  EXPECT_EQ(ecb->pool, nullptr);
  EXPECT_EQ(ecb->perf, nullptr);
  // The control block keeps its journal pointer after the release, while the pool and extension
  // pointers checked above are cleared.
  EXPECT_EQ(ecb->journal, kern.journals[1]);
}

TEST_F(MesGridCtl, InitFailures) {
  struct Case {
    const char *missing;
    bool nojournal, nopool;
    hs_rc_t rc;
    std::string message;
  };
  // Each row breaks one thing. An empty name makes no extension missing, and the row without a
  // pool expects only the return code, with no message.
  const std::vector<Case> cases = {
      {"qvperf", false, false, hs_rc(0xFFFFFFFF), " Unable to load qvperf extension."},
      {"qvmescl", false, false, hs_rc(0xFFFFFFFF), " Unable to load qvmescl extension."},
      {"qvequ", false, false, hs_rc(0xFFFFFFFF), " Unable to load qvequ extension."},
      {"", true, false, hs_rc(0x80000000), " Unable to create a QV journal for stdout from distributed cluster."},
      {"", false, true, HPX_RC_NOMEM, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.missing);
    // Zeroing the block drops the state and all pointers of the round before, so each case starts
    // from a full set-up.
    std::memset(ecb, 0, sizeof *ecb);
    kern.missing = {c.missing};
    kern.nojournal = c.nojournal;
    kern.nopool = c.nopool;
    kern.loaded.clear();
    host.messages_.clear();
    EXPECT_EQ(mesgridInit(ecb), c.rc);
    // The state stays 0 after a failure, which is what lets the next call try again instead of
    // returning at once.
    EXPECT_EQ(ecb->state, 0u);
    const auto m = rendered();
    if (c.message.empty()) {
      EXPECT_TRUE(m.empty());
    } else {
      ASSERT_EQ(m.size(), 1u);
      EXPECT_NE(m[0].find(c.message), std::string::npos) << m[0];
    }
    // The next set-up makes only what is missing.
    const auto made = kern.loaded;
    kern.missing.clear();
    kern.nojournal = kern.nopool = false;
    EXPECT_EQ(mesgridInit(ecb), 0);
    EXPECT_EQ(ecb->state, 1u);
    // Counts the loads of both calls together. An extension that the failed call had already
    // loaded must not be loaded again, or the total would exceed three.
    EXPECT_EQ(kern.loaded.size(), 3u) << "loaded before: " << made.size();
    hpxgridterm(ecb);
  }
  // Without a kernel nothing loads; the option parser passes the status on with nothing taken.
  mesgridkernset(nullptr);
  std::memset(ecb, 0, sizeof *ecb);
  hpxdsopt_t rec{};
  // Starts at -1 so that the 0 expected below proves the parser wrote the count even though it
  // failed.
  int32_t count = -1;
  EXPECT_EQ(hpxdistopts(ecb, &rec, host.tokens("DISTTYPE=LINEAR"), &count), hs_rc(0xFFFFFFFF));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(rec.distopts, nullptr);
  // The kernel is not kept in the control block, so clearing ecb does not bring it back; it has to
  // be set again here.
  mesgridkernset(&kern);
}

TEST_F(MesGridCtl, ClientEnvironmentAndOptions) {
  // Finds the locale's index by name, so the test does not depend on the table's order. The names
  // are compared by their stored lengths, and -1 means not found.
  int32_t enus = -1;
  for (int32_t i = 0; i < MC_LOCALES; ++i)
    if (std::string(mcloctab[i].shortname, static_cast<size_t>(mcloctab[i].shortlen)) == "en_US") enus = i;
  ASSERT_GE(enus, 0);
  // Option values are text keyed by option number, and the numeric ones are converted on the way:
  // "100" under 4283 arrives as 100 in minpartsize.
  host.options = {{4291, "INFO"}, {4433, "/tmp/work"}, {4283, "100"}, {4373, "200"}, {4374, "8"},
                  {4375, "300"}, {4498, "dbg=1"}};
  host.localeindex = enus;
  host.encoding = 20;
  // Tracing has to be on before the call for the lines below to appear. The INFO level then adds
  // MG_INFORM to the flags already set and does not replace them.
  ecb->msgflags = MG_TRACE;
  EXPECT_EQ(GetClientEnvironment(mesgridenv(ecb), host.ctx()->session), 0);
  EXPECT_EQ(ecb->msgflags, MG_TRACE | MG_INFORM);
  EXPECT_EQ(std::string(ecb->work), "/tmp/work");
  EXPECT_EQ(ecb->encoding, 20);
  EXPECT_EQ(ecb->localeid, enus);
  ASSERT_NE(ecb->qvlocale, nullptr);
  EXPECT_EQ(ecb->qvlocalelen, 5);
  EXPECT_EQ(std::u16string(ecb->qvlocale, 5), u"en_US");
  EXPECT_EQ(GetVRNESystemOptions(mesgridsysopt(ecb), ecb->msgflags, host.ctx()->session), 0);
  EXPECT_EQ(ecb->minpartsize, 100);
  EXPECT_EQ(ecb->vrneindexsortsize, 200);
  EXPECT_EQ(ecb->vrnemaxthreads, 8);
  EXPECT_EQ(ecb->vrnesortsize, 300);
  EXPECT_EQ(std::string(ecb->vrnedebug, static_cast<size_t>(ecb->vrnedebuglen)), "dbg=1");
  const std::vector<std::string> lines = {
      "TRACE: MSGLEVEL option value = INFO",
      "TRACE: ZOR WORK option value = /tmp/work",
      "TRACE: ZOR session encoding ID is 20",
      "TRACE: The client locale ID is " + std::to_string(enus),
      "TRACE: The client locale is en_US (" +
          std::string(mcloctab[enus].longname, static_cast<size_t>(mcloctab[enus].longlen)) + ")",
      "TRACE: The client locale encoding is UTF-8",
      "TRACE: MINPARTSIZE option value = 100",
      "TRACE: VRNEINDEXSORTSIZE option value = 200",
      "TRACE: VRNEMAXTHREADS option value = 8",
      "TRACE: VRNESORTSIZE option value = 300",
      "TRACE: VRNEDEBUG option value has length of 5 = dbg=1"};
  // Compares the whole log, so a missing, additional or reordered trace line from either function
  // fails the test.
  EXPECT_EQ(host.log(), lines);
  EXPECT_TRUE(host.messages().empty());
}

TEST_F(MesGridCtl, ClientEnvironmentFailuresGoOn) {
  // A message level longer than 1024 bytes and no WORK: both reported, the rest still collected.
  host.options = {{4291, std::string(1025, 'I')}, {4283, "1"}, {4373, "2"}, {4375, "4"}};
  host.localeindex = 0;
  EXPECT_EQ(GetClientEnvironment(mesgridenv(ecb), host.ctx()->session), hs_rc(0x80000000));
  EXPECT_EQ(numbers(), (std::vector<int32_t>{541, 542}));
  // The refused message level leaves the flags as they were, with no bit set.
  EXPECT_EQ(ecb->msgflags, 0u);
  EXPECT_NE(ecb->qvlocale, nullptr);
  // No locale: (611,543) and the kernel's name is not looked for.
  host.messages_.clear();
  host.localeindex = -1;
  // The first call filled this pointer, so it is cleared to show that the call without a locale
  // leaves it null.
  ecb->qvlocale = nullptr;
  // Valid values for the two options that failed before, so that the missing locale is the one
  // failure left to report.
  host.options[4291] = "N";
  host.options[4433] = "w";
  EXPECT_EQ(GetClientEnvironment(mesgridenv(ecb), host.ctx()->session), hs_rc(0x80000000));
  EXPECT_EQ(numbers(), (std::vector<int32_t>{543}));
  EXPECT_EQ(ecb->qvlocale, nullptr);
  // VRNEMAXTHREADS and VRNEDEBUG missing: (611,548) and (611,550); the others are filled.
  host.messages_.clear();
  EXPECT_EQ(GetVRNESystemOptions(mesgridsysopt(ecb), 0, host.ctx()->session), hs_rc(0x80000000));
  EXPECT_EQ(numbers(), (std::vector<int32_t>{548, 550}));
  // VRNESORTSIZE is read after the missing VRNEMAXTHREADS, as the trace order of the test above
  // shows, so the 4 proves that the collection went on past the failure.
  EXPECT_EQ(ecb->vrnesortsize, 4);
}

TEST_F(MesGridCtl, CommandFraming) {
  gridkern::Grid g;
  std::vector<unsigned char> payload(MG_INITSIZE);
  // Byte i holds i modulo 256, so a payload that is shifted or cut short does not compare equal.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(mesgridSendCmd(&g, MESGRID_CMD_INIT, payload.data(), MG_INITSIZE), 0);
  ASSERT_EQ(g.written.size(), 16u + MG_INITSIZE);
  int32_t code = 0, len = 0;
  std::memcpy(&code, g.written.data(), 4);
  std::memcpy(&len, g.written.data() + 4, 4);
  EXPECT_EQ(code, 0xC1001);
  EXPECT_EQ(len, MG_INITSIZE);
  // The header takes 16 bytes: the code at 0, the length at 4 and eight zero bytes from 8. The
  // payload follows at 16.
  EXPECT_EQ(std::vector<unsigned char>(g.written.begin() + 8, g.written.begin() + 16), std::vector<unsigned char>(8, 0));
  EXPECT_EQ(std::vector<unsigned char>(g.written.begin() + 16, g.written.end()), payload);
  EXPECT_EQ(g.pushes, 1);
  // STOP has no payload; a failing write is returned and nothing is pushed.
  g.written.clear();
  EXPECT_EQ(mesgridSendCmd(&g, MESGRID_CMD_STOP, nullptr, 0), 0);
  EXPECT_EQ(g.written.size(), 16u);
  g.failwrite = hs_rc(0x80000805);
  EXPECT_EQ(mesgridSendCmd(&g, MESGRID_CMD_OPEN, payload.data(), MG_OPENSIZE), hs_rc(0x80000805));
  // Still the two pushes of INIT and STOP; the failed OPEN added none.
  EXPECT_EQ(g.pushes, 2);
}

TEST_F(MesGridCtl, CloseLibStopsARunningGrid) {
  ASSERT_EQ(mesgridInit(ecb), 0);
  ecb->msgflags = MG_TRACE | MG_TIMER;
  gridkern::Grid g;
  gridkern::Link link;
  gridkern::Nls nls[5];
  // A library record filled by hand as if its grid had started, so that the close can be tested
  // without an open.
  mesgridlib_t lib{};
  lib.ecb = ecb;
  lib.libref = "MYLIB";
  lib.libreflen = 5;
  lib.started = 1;
  lib.grid = &g;
  lib.link = &link;
  // The machine list comes from the control block's pool, which is why mesgridInit runs first. The
  // close must give it back there, as the check for no live blocks in the kernel confirms.
  lib.machines = static_cast<char16_t *>(ecb->pool->ops->alloc(ecb->pool, 64, MG_POOL_ZERO));
  lib.gridenc = &nls[0];
  lib.gridenc2 = &nls[1];
  lib.sessenc = &nls[2];
  lib.fromgrid = &nls[3];
  lib.togrid = &nls[4];
  EXPECT_EQ(mesgridCloseLib(&lib, nullptr, nullptr), 0);
  ASSERT_EQ(g.written.size(), 16u);
  int32_t code = 0;
  std::memcpy(&code, g.written.data(), 4);
  EXPECT_EQ(code, MESGRID_CMD_STOP);
  EXPECT_EQ(link.waits, 1);
  EXPECT_EQ(g.stops, 1);
  EXPECT_EQ(g.releases, 1);
  EXPECT_EQ(link.destroys, 1);
  EXPECT_EQ(lib.started, 0);
  EXPECT_EQ(lib.grid, nullptr);
  EXPECT_EQ(lib.link, nullptr);
  EXPECT_EQ(lib.machines, nullptr);
  // Each of the five encoding objects is released exactly once; a second release would show as 2.
  for (const auto &n : nls) EXPECT_EQ(n.releases, 1);
  EXPECT_EQ(lib.gridenc, nullptr);
  EXPECT_EQ(lib.togrid, nullptr);
  EXPECT_EQ(kern.liveblocks(), 0);
  const auto log = host.log();
  // One line for each flag: MG_TRACE gives the stop line and MG_TIMER the elapsed time.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "TRACE: Stopping grid for library MYLIB in mesgridCloseLib.");
  // Only the start of the line is compared, because the time after it differs from run to run.
  EXPECT_EQ(log[1].rfind("GRIDTIME: Client zorvornx overall elapsed time ", 0), 0u) << log[1];
  // A stopped grid sends nothing again.
  host.log_.clear();
  // Tracing stays on so that a second stop would show up in the log. The grid's written bytes also
  // have to stay at the 16 of the first STOP.
  ecb->msgflags = MG_TRACE;
  EXPECT_EQ(mesgridCloseLib(&lib), 0);
  EXPECT_EQ(g.written.size(), 16u);
  EXPECT_TRUE(host.log().empty());
}

}  // namespace
