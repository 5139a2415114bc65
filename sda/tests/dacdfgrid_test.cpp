// Grid cluster records and the shared member steps over the stub engine module (member tables of real
// libraries under each path): growing the member table, the open-mode switch with its roll-back, the force
// and reset walks over a member's paths with their log lines, the physical-path step, the grid membership
// of a table (999 and -999) and the member count refresh of a grid cluster.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "dacdf_test.h"
#include "dacdfgrid.h"
#include "dacgrid.h"
#include "dacgrid_fix.h"
#include "damdf.h"
#include "stdoutcap.h"
#include "stubroot.h"
#include "xhlib.h"
#include "xomem.h"

using namespace dactest;

namespace {

// Tests the grid member steps on real tables kept in one temporary directory per path, with the
// stub engine and the GridBridge between cluster code and members. A test builds tables, opens
// them through grid libraries or a grid cluster, runs one step, and compares the block in memory,
// the records on file and the captured log lines. The bridge records forces in a list that grows
// until cleared, and the failures set in the bridge or engine have to be taken back before later
// steps. Handles in the fixture's list of opens belong to the fixture until a cluster takes them
// over.
bool has_line(const std::vector<std::string> &lines, const std::string &text) {
  // The comparison covers the end of a line, so anything logged ahead of the message is ignored,
  // but a character after it makes the match fail.
  for (const std::string &l : lines)
    if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0) return true;
  return false;
}
std::string joined(const std::vector<std::string> &lines) {
  std::string all;
  for (const std::string &l : lines) all += l + "\n";
  return all;
}

// The fixture keeps two routes to tables apart: lib is an ordinary library for clusters and plain
// tables, while open_on reaches member tables through grid libraries assigned to their own paths.
class GridSteps : public stubroot::Fixture {
 protected:
  void SetUp() override {
    stubroot::Fixture::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be tested
    // here before the engine is used.
    if (HasFatalFailure()) return;
    ASSERT_EQ(dainit(), 0);
    dir = tmp.sub("lib");
    da_libparm_t lp;
    lp.path = dir;
    ASSERT_EQ(daoplib(&lp, &lib), 0);
    eng->gridops = &bridge.ops;
  }
  void TearDown() override {
    // Member handles go first, because they were opened through the grid libraries that
    // dacgridlibterm ends. The bridge is a member of this fixture, so the engine's pointer to it
    // is cleared before the fixture is destroyed.
    for (const Open &o : opens) EXPECT_EQ(xoclose(o.mem, 0), 0);
    // SetUp may have stopped before the library was opened.
    if (lib != nullptr) {
      EXPECT_EQ(dafrlib(lib), 0);
    }
    dacgridlibterm();
    eng->gridops = nullptr;
    stubroot::Fixture::TearDown();
  }
  // A member opened on a grid library of `path`, as the grid method handler opens it.
  struct Open {
    xo_member_t *mem = nullptr;
    char libref[8] = {};
  };
  // Finds or assigns the grid library of the path, then opens the member through its libref. If
  // the open fails, the test records a failure and the result has a null handle, which is not put
  // on the list for TearDown.
  Open open_on(const std::string &path, const char *name) {
    Open o;
    // The length given to the find and the assign includes the terminating null.
    const int32_t n = static_cast<int32_t>(path.size() + 1);
    // A library that can be found for this path is reused, and a new one is assigned only when the
    // find returns nonzero.
    if (dacgridlibfind(path.c_str(), n, o.libref) != 0) {
      EXPECT_EQ(dacgridlibasgn(path.c_str(), n, o.libref), 0);
    }
    xo_openreq_t r{};
    dacgridnameblk(&r.nb, o.libref, name_of(name));
    r.flags = 0x401;
    r.one = 1;
    EXPECT_EQ(xoopen(&o.mem, &r), 0) << path;
    if (o.mem != nullptr) opens.push_back(o);
    return o;
  }
  // Copies the characters without a terminator and without a length check, so the text must fit
  // the name field.
  static da_memname_t name_of(const char *name) {
    da_memname_t n;
    n.len = static_cast<uint16_t>(std::strlen(name));
    std::memcpy(n.name, name, n.len);
    return n;
  }
  // A member entry of a request: the handle on its own path, the path list.
  da_gridmem_t entry(const Open &o, const char *name, const std::vector<std::string> &paths, int32_t own) {
    // The entry points into this shared string, so its path list is valid only until the next call
    // of entry. The paths /a and /b become 6 bytes, each path followed by a null.
    list.clear();
    for (const std::string &p : paths) list += p + std::string(1, '\0');
    da_gridmem_t m;
    m.mem = o.mem;
    m.name = name_of(name);
    std::memcpy(m.libref, o.libref, 8);
    m.paths = list.data();
    m.pathlen = static_cast<uint32_t>(list.size());
    m.npaths = static_cast<int32_t>(paths.size());
    // The zero-based position in the path list of the path the handle was opened on; callers must
    // keep the two in step.
    m.own = own;
    return m;
  }
  datest::TmpDir tmp;
  std::string dir, list;
  da_lib_t *lib = nullptr;
  GridBridge bridge;
  // TearDown closes what is listed here, so a test that gives a handle to a cluster has to remove
  // it.
  std::vector<Open> opens;
};

// ---- growing the member table ------------------------------------------------------------------------------

TEST_F(GridSteps, GrowMemberSpace) {
  // Capacity grows to the next multiple of 100 above the slot, so slot 100 gives 200 and slot 250
  // gives 300. A maximum other than 0 caps it: slot 149 would give 200 but gets 150, whose last
  // slot is 149.
  struct Case {
    const char *what;
    int32_t slot, max;
    hs_rc_t want;
    int32_t capacity;
  } cases[] = {
      {"slot 100 of 100 slots", 100, 0, 0, 200},
      {"slot 250 of 100 slots", 250, 0, 0, 300},
      {"a maximum of 150 and slot 149", 149, 150, 0, 150},
      // Capped at the maximum, slot 150 would not exist: refused, nothing changed.
      {"a maximum of 150 and slot 150", 150, 150, hs_rc(0x80000220), 100},
      {"a slot that exists already", 40, 0, 0, 100},
  };
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a cluster of its own, so growth in one case does not change the starting
    // capacity of the next.
    const std::string name = "G" + std::to_string(k++);
    da_openreq_t r = create_req(name.c_str(), DA_COPT_DYNAMIC | DA_COPT_GRID, 100, 0);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    Cols cols;
    ASSERT_EQ(DADEFVARS(fid, 2, cols.d.data()), 0);
    da_cfcb_t *cb = fid->cfcb;
    ASSERT_EQ(cb->nslots(), 100);
    EXPECT_EQ(cb->grid.size(), 6448u);  // a grid record of 100 entries
    // Slot 0 holds member A with a grid entry whose bytes are recognisable.
    da_gridmem_t m;
    // The member has a name but no handle, which is enough to fill a slot and its grid entry.
    m.name = name_of("A");
    ASSERT_EQ(AppendGridMember(cb, &m, 0), 0);
    uint8_t *e = dacgrident(cb, 0);
    // The bytes run from 1 to 64, so finding 64 in the last byte afterwards shows that the entry
    // was carried over to its end.
    for (int i = 0; i < 64; ++i) e[i] = static_cast<uint8_t>(i + 1);
    // Growth has to move the head record in the file, while a refusal or a slot that exists must
    // leave it where it was.
    const int64_t headoff = cb->dir.slot[DA_CS_HEAD];
    EXPECT_EQ(GrowMemberSpace(cb, c.slot, c.max), c.want);
    EXPECT_EQ(cb->nslots(), c.capacity);
    // A head record has 72 bytes and 64 more per slot, a grid record 48 and 64 per slot. For 200
    // slots that is 12872 and 12848 bytes.
    EXPECT_EQ(cb->head.size(), static_cast<size_t>(72 + 64 * c.capacity));
    EXPECT_EQ(cb->grid.size(), static_cast<size_t>(48 + 64 * c.capacity));
    EXPECT_EQ(cb->mems.size(), static_cast<size_t>(c.capacity));
    EXPECT_EQ(cb->high(), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(cb->slot(0) + CS_NAME), 1), "A");
    EXPECT_EQ(cb->slotpos(0), 0);
    EXPECT_EQ(cb->mems[0].name.len, 1);
    EXPECT_EQ(dacgrident(cb, 0)[63], 64);
    if (c.capacity > 100) {
      // Added slots must read as empty, from the requested one to the last. With a maximum of 150
      // both checks look at slot 149.
      EXPECT_EQ(cb->slotpos(c.slot), -1);
      EXPECT_EQ(cb->slotpos(c.capacity - 1), -1);
      // The new records are in the file and the directory names them.
      EXPECT_NE(cb->dir.slot[DA_CS_HEAD], headoff);
      std::vector<uint8_t> onfile;
      ASSERT_EQ(dacrdvar(cb->mdf, cb->dir.slot[DA_CS_HEAD], &onfile), 0);
      EXPECT_EQ(onfile, cb->head);
      ASSERT_EQ(dacrdvar(cb->mdf, cb->dir.slot[DA_CS_GRID], &onfile), 0);
      EXPECT_EQ(onfile, cb->grid);
    } else {
      EXPECT_EQ(cb->dir.slot[DA_CS_HEAD], headoff);
    }
    // Closed with no open member the slot's member is dropped with the cluster it never completed.
    cb->mems[0].xmem = nullptr;
    cb->nopen = 0;
    // High slot -1 and position -1 are what a cluster without members holds, so the close finds no
    // member to deal with.
    cb->sethigh(-1);
    dale_put32(cb->slot(0) + CS_POS, static_cast<uint32_t>(-1));
    EXPECT_EQ(DACLOSE(fid), 0);
  }
}

// ---- the open-mode switch ------------------------------------------------------------------------------

TEST_F(GridSteps, ReopenRollsBackAndADamagedBlockIsRefused) {
  const std::string p1 = tmp.sub("p1"), p2 = tmp.sub("p2");
  grid_table(p1, "A", 1, 3);
  grid_table(p2, "B", 11, 4);
  grid_cluster(lib, {{"A", {p1}}, {"B", {p2}}});
  // The first failing open of B is the one in the new mode and the second is the roll-back to the
  // old mode. One failure therefore leaves a usable block, two leave B without a handle.
  struct Case {
    const char *what;
    int failures;  // opens of B that fail
    hs_rc_t want;
    bool damaged;
  } cases[] = {
      {"B refuses the update mode once: both members back in read mode", 1, hs_rc(0x8004000A), false},
      {"B refuses both modes: the block is damaged", 2, hs_rc(0x8000021d), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    da_openreq_t r = datest::request("G", 0);
    r.options = DA_COPT_DYNAMIC;
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    // Opening the cluster does not stand in for this step: the two members are opened here in read
    // mode, so the switch has handles to close and reopen.
    ASSERT_EQ(dacopengridmembers(fid, 2), 0);
    da_cfcb_t *cb = fid->cfcb;
    ASSERT_EQ(cb->nopen, 2);
    // The low two bits of the flags are the metadata file's access mode, which must be the same
    // again after a failed switch.
    const uint32_t access = cb->mdf->oflags & 3;
    // The same mode changes nothing.
    const int opens0 = eng->gridopens;
    EXPECT_EQ(dacgridreopen(cb, &r), 0);
    EXPECT_EQ(eng->gridopens, opens0);
    // Armed after the members are open, since an earlier open of B would use up the failures.
    bridge.failname = "B";
    bridge.failcount = c.failures;
    da_openreq_t up = datest::request("G", 4);
    up.options = DA_COPT_DYNAMIC;
    EXPECT_EQ(dacgridreopen(cb, &up), c.want);
    EXPECT_EQ(cb->mode, 0);
    EXPECT_EQ(cb->mdf->oflags & 3, access);
    EXPECT_EQ(cb->failed(), c.damaged);
    if (!c.damaged) {
      EXPECT_EQ(cb->nopen, 2);
      EXPECT_NE(cb->mems[0].xmem, nullptr);
      EXPECT_NE(cb->mems[1].xmem, nullptr);
      // Switched for good once B opens again.
      EXPECT_EQ(dacgridreopen(cb, &up), 0);
      // The single failure was used up by the first attempt, so the same request now succeeds, and
      // the block can be switched back to read mode as well.
      EXPECT_EQ(cb->mode, 4);
      EXPECT_EQ(dacgridreopen(cb, &r), 0);
      EXPECT_EQ(cb->mode, 0);
    } else {
      EXPECT_EQ(cb->mems[1].xmem, nullptr);
      // The next use of the block is refused as damage, and its readers are told it failed.
      EXPECT_EQ(dacgridreopen(cb, &up), hs_rc(0x80000216));
      EXPECT_EQ(daccheck(fid), hs_rc(0x8000021d));
    }
    // No failure may remain for the next case. The result of the close is ignored because one of
    // the cases closes a damaged block.
    bridge.failcount = 0;
    (void)DACLOSE(fid);
  }
}

// ---- the force and reset walks -------------------------------------------------------------------------------

TEST_F(GridSteps, ForceGoesThroughTheOwnHandleAndEachOtherPath) {
  const std::string p1 = tmp.sub("p1"), p2 = tmp.sub("p2"), p3 = tmp.sub("p3");
  grid_table(p1, "A", 1, 2);
  for (const std::string &p : {p1, p2, p3}) grid_table(p, "C", 1, 5);
  // With this set the forces are expected to reach the tables, which lets the end of the test read
  // the membership from the stored headers.
  bridge.setgrid = true;
  {
    SCOPED_TRACE("a member with one path: its own handle only, no grid library taken");
    Open a = open_on(p1, "A");
    da_gridmem_t m = entry(a, "A", {p1}, 0);
    // Taken after open_on, which may assign a library itself, so a difference could come only from
    // the force.
    const int libs = dacgridlibcount();
    EXPECT_EQ(dacgridforce(&m, &dac_gridadd_texts), 0);
    ASSERT_EQ(bridge.forces.size(), 1u);
    EXPECT_EQ(bridge.forces[0].path, p1);
    EXPECT_EQ(bridge.forces[0].code, 999);
    EXPECT_EQ(dacgridlibcount(), libs);
  }
  // The list would otherwise still hold the force of A and shift the indexes checked below.
  bridge.forces.clear();
  {
    SCOPED_TRACE("a member with three paths, its own the second: once per path, in list order");
    Open c = open_on(p2, "C");
    // The handle is open on p2, hence position 1 in the list.
    da_gridmem_t m = entry(c, "C", {p1, p2, p3}, 1);
    EXPECT_EQ(dacgridforce(&m, &dac_gridappend_texts), 0);
    ASSERT_EQ(bridge.forces.size(), 3u);
    // The own handle takes its turn in list order, so p2 is forced between the two copies and not
    // ahead of them.
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(bridge.forces[i].path, (std::vector<std::string>{p1, p2, p3})[i]);
      EXPECT_EQ(bridge.forces[i].name, "C");
      EXPECT_EQ(bridge.forces[i].code, 999);
    }
    // The copies' libraries were released: this thread finds them free again.
    char ref[8];
    // A successful find takes the library again, so it has to be given back with dacgridfreelib.
    // The library of p2 is left out because the open handle still uses it.
    EXPECT_EQ(dacgridlibfind(p1.c_str(), static_cast<int32_t>(p1.size() + 1), ref), 0);
    EXPECT_EQ(dacgridfreelib(ref), 0);
    EXPECT_EQ(dacgridlibfind(p3.c_str(), static_cast<int32_t>(p3.size() + 1), ref), 0);
    EXPECT_EQ(dacgridfreelib(ref), 0);
  }
  // Every copy of C is a grid member once, read back from its metadata file.
  for (const std::string &p : {p1, p2, p3}) {
    const da_dshdr_t h = datest::stored(p, "C");
    EXPECT_NE(h.flags & DA_HF_GRIDMEM, 0u) << p;
    // A count of 1 shows that no copy was forced twice, not even p2, which could be reached
    // through the handle and through its path.
    EXPECT_EQ(h.gridrefs, 1u) << p;
  }
}

TEST_F(GridSteps, ForceAndResetLogLines) {
  const std::string p1 = tmp.sub("p1"), p2 = tmp.sub("p2"), p3 = tmp.sub("p3");
  // This directory is not created, so opening the copy of C there fails.
  const std::string gone = tmp.path + "/gone";
  grid_table(p1, "A", 1, 2);
  for (const std::string &p : {p1, p2, p3}) grid_table(p, "C", 1, 5);
  Open a = open_on(p1, "A");
  Open c = open_on(p2, "C");
  // A case sets its failure inside run, which the loop calls after clearing the previous one. The
  // force count shows how far the walk got: a failed force ends it after 1, a path that cannot be
  // opened is passed over and leaves 2 of 3.
  struct Case {
    const char *what;
    std::function<hs_rc_t()> run;
    hs_rc_t want;
    std::vector<std::string> lines;
    size_t forces;
  } cases[] = {
      {"a one-path member whose force fails",
       [&] {
         bridge.forcestatus = hs_rc(0x80040099);
         da_gridmem_t m = entry(a, "A", {p1}, 0);
         return dacgridforce(&m, &dac_gridadd_texts);
       },
       hs_rc(0x80040099), {"dacgridadd: xoforce failed on member A: rc=0x80040099"}, 1},
      {"a replicated member whose first copy fails: the append names the path",
       [&] {
         bridge.forcestatus = hs_rc(0x80040099);
         da_gridmem_t m = entry(c, "C", {p1, p2, p3}, 1);
         return dacgridforce(&m, &dac_gridappend_texts);
       },
       hs_rc(0x80040099), {"dacgridappend: xoforce failed on replicated member C, path " + p1}, 1},
      {"a replicated member whose own handle fails: the add names the status",
       [&] {
         bridge.forcestatus = hs_rc(0x80040099);
         da_gridmem_t m = entry(c, "C", {p2, p1}, 0);
         return dacgridforce(&m, &dac_gridadd_texts);
       },
       hs_rc(0x80040099), {"dacgridadd: xoforce failed on replicated member C: rc=0x80040099"}, 1},
      {"a path without the copy is skipped",
       [&] {
         da_gridmem_t m = entry(c, "C", {gone, p2, p3}, 1);
         return dacgridforce(&m, &dac_gridload_texts);
       },
       0, {"dacgridload: xoopen failed on xoforce to replicated path " + gone}, 2},
      {"a path whose grid library cannot be assigned is skipped",
       [&] {
         eng->assign_status = hs_rc(0x80040044);
         // The second path has had no grid library in this test, so it needs a new assignment and
         // meets the failure; one used earlier could be found instead. The own handle needs no
         // assignment, which leaves one force.
         da_gridmem_t m = entry(c, "C", {p2, tmp.path + "/other"}, 0);
         return dacgridforce(&m, &dac_gridcreate_texts);
       },
       0, {"dacgridcreate: dacgridlibasgn failed on xoforce to replicated path " + tmp.path + "/other"}, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    bridge.forces.clear();
    bridge.forcestatus = 0;
    eng->assign_status = 0;
    StdoutToFile cap;
    ASSERT_TRUE(cap.ok());
    const hs_rc_t rc = k.run();
    // Read before the checks run, so their failure messages cannot mix with the captured lines.
    const std::vector<std::string> lines = cap.lines();
    EXPECT_EQ(rc, k.want);
    for (const std::string &l : k.lines) EXPECT_TRUE(has_line(lines, l)) << l << "\n" << joined(lines);
    EXPECT_EQ(bridge.forces.size(), k.forces);
  }
  // The last case leaves the assignment failure set, and the cleanup after the test must not run
  // into it.
  bridge.forcestatus = 0;
  eng->assign_status = 0;
}

TEST_F(GridSteps, ResetWalksOnPastFailuresUnlessTheOwnHandleEndsIt) {
  const std::string p1 = tmp.sub("p1"), p2 = tmp.sub("p2"), p3 = tmp.sub("p3");
  for (const std::string &p : {p1, p2, p3}) grid_table(p, "C", 1, 5);
  grid_cluster(lib, {{"C", {p1, p2, p3}}});
  da_openreq_t r = datest::request("G", 0);
  r.options = DA_COPT_DYNAMIC;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  ASSERT_EQ(dacopengridmembers(fid, 1), 0);  // C is open through its first path: its own
  da_cfcb_t *cb = fid->cfcb;
  // From here every force fails, so the number of recorded forces shows whether the walk continued
  // after a failure.
  bridge.forcestatus = hs_rc(0x80040099);
  {
    StdoutToFile cap;
    // With the last argument false the walk goes on after the own handle fails and tries both
    // other copies, yet it still returns the failure.
    EXPECT_EQ(dacgridreset(cb, 0, &dac_gridundo_texts, false), hs_rc(0x80040099));
    const std::vector<std::string> lines = cap.lines();
    EXPECT_EQ(bridge.forces.size(), 3u);
    // The reset messages print the status as a signed decimal: 0x80040099 is 2147745945, and less
    // 2^32 that is -2147221351. The force messages print the same status in hexadecimal.
    EXPECT_TRUE(has_line(lines, "dacgridundo: xoforce failed trying to reset C: rc=-2147221351")) << joined(lines);
    EXPECT_TRUE(has_line(lines, "dacgridundo: xoforce failed trying to reset replicated member C: rc=-2147221351"))
        << joined(lines);
    for (const GridBridge::Force &f : bridge.forces) EXPECT_EQ(f.code, -999);
  }
  bridge.forces.clear();
  {
    StdoutToFile cap;
    // The same block and failure with the last argument true: the own path comes first, so the
    // walk ends before either copy is touched.
    EXPECT_EQ(dacgridreset(cb, 0, &dac_gridremovemem_texts, true), hs_rc(0x80040099));
    const std::vector<std::string> lines = cap.lines();
    EXPECT_EQ(bridge.forces.size(), 1u);  // the own handle's failure ends a member removal
    EXPECT_TRUE(has_line(lines, "dacgridremovemem: xoforce failed trying to reset C: rc=-2147221351"))
        << joined(lines);
  }
  bridge.forcestatus = 0;
  EXPECT_EQ(DACLOSE(fid), 0);
}

// ---- the member check ----------------------------------------------------------------------------------

TEST_F(GridSteps, MembersOfAnotherRowLengthDoNotMatch) {
  const std::string p1 = tmp.sub("p1"), p2 = tmp.sub("p2");
  grid_table(p1, "A", 1, 2);
  grid_table(p2, "B", 1, 2);
  {
    // W: one numeric column, 8 bytes a row.
    da_libparm_t lp;
    lp.path = p2;
    da_lib_t *l = nullptr;
    ASSERT_EQ(daoplib(&lp, &l), 0);
    da_openreq_t r = datest::request("W", 1);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(l, &r, nullptr, &fid), 0);
    Cols c;
    // Only the first of the two columns is defined, which gives rows of 8 bytes against the 16 of
    // A and B.
    ASSERT_EQ(DADEFVARS(fid, 1, c.d.data()), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
    ASSERT_EQ(dafrlib(l), 0);
  }
  const da_gridmem_t a = entry(open_on(p1, "A"), "A", {p1}, 0);
  const da_gridmem_t b = entry(open_on(p2, "B"), "B", {p2}, 0);
  const da_gridmem_t w = entry(open_on(p2, "W"), "W", {p2}, 0);
  // Different names, paths and row contents do not matter; A and B have the same columns and so
  // they match.
  EXPECT_EQ(CheckGridMember(&a, &b), 0);
  StdoutToFile cap;
  EXPECT_EQ(CheckGridMember(&a, &w), hs_rc(0x8000025a));
  const std::vector<std::string> lines = cap.lines();
  // The space after W is part of the expected text, because the match runs to the end of the line.
  EXPECT_TRUE(has_line(lines, "CheckGridMember: obslen mismatch mem1=A mem2=W ")) << joined(lines);
}

// ---- entering a member: slot, physical paths, row range --------------------------------------------------

TEST_F(GridSteps, AppendedMemberGetsItsPathsCountsAndRows) {
  const std::string p1 = tmp.sub("p1"), p2 = tmp.sub("p2");
  for (const std::string &p : {p1, p2}) grid_table(p, "C", 1, 7);
  // The engine reports the library's path behind a port number, which the physical path list drops.
  std::snprintf(eng->data, sizeof eng->data, ":5190/srv/phys");
  // The length counts the terminating null, as the path lengths in open_on do.
  eng->datalen = static_cast<int32_t>(std::strlen(eng->data) + 1);
  da_openreq_t r = create_req("G", DA_COPT_DYNAMIC | DA_COPT_GRID, 4, 0);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  Cols cols;
  ASSERT_EQ(DADEFVARS(fid, 2, cols.d.data()), 0);
  da_cfcb_t *cb = fid->cfcb;
  Open c = open_on(p2, "C");
  da_gridmem_t m = entry(c, "C", {p1, p2}, 1);
  ASSERT_EQ(AppendGridMember(cb, &m, 0), 0);
  EXPECT_EQ(AppendGridMember(cb, &m, 0), hs_rc(0x80000220));  // the slot is taken now
  // A capacity of 4 has slots 0 to 3.
  EXPECT_EQ(AppendGridMember(cb, &m, 4), hs_rc(0x80000220));  // beyond the capacity
  // The append has to come first, because the physical paths and the row range are entered for the
  // slot it fills.
  ASSERT_EQ(dacgridphys(cb, &m, 0, false, &dac_gridadd_texts), 0);
  dacgridrange(cb, 0);
  // Fetched after all the steps, so the checks read the entry as they left it.
  const uint8_t *e = dacgrident(cb, 0);
  std::vector<std::string> paths;
  ASSERT_EQ(dacgridpaths(cb->strpool, e, &paths), 0);
  EXPECT_EQ(paths, (std::vector<std::string>{p1, p2}));
  uint8_t *phys = nullptr;
  const int32_t physlen = static_cast<int32_t>(dale_get32(e + DA_GE_PHYSLEN));
  ASSERT_EQ(dastrpaddr(cb->strpool, static_cast<int32_t>(dale_get32(e + DA_GE_PHYS)), physlen, &phys), 0);
  // Without the port, /srv/phys is 9 characters and a null, and two paths make 20 bytes. The
  // length is given explicitly because a string built from the literal alone would end at the
  // first null. Both paths read the same since the stub reports one path for either library.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(phys), static_cast<size_t>(physlen)),
            std::string("/srv/phys\0/srv/phys\0", 20));
  EXPECT_EQ(std::memcmp(e + DA_GE_LIBREF, c.libref, 8), 0);
  EXPECT_EQ(dale_get64(e + DA_GE_ROWS), 7u);
  EXPECT_EQ(dale_get32(e + DA_GE_NPATHS), 2u);
  EXPECT_EQ(dale_get32(e + DA_GE_OWN), 1u);
  // The first member's rows start at 1, so its 7 rows cover 1 to 7 and are also the cluster's
  // total.
  EXPECT_EQ(cb->mems[0].first, 1);
  EXPECT_EQ(cb->mems[0].last, 7);
  EXPECT_EQ(cb->hdr.rows, 7);
  EXPECT_EQ(cb->high(), 0);
  EXPECT_EQ(cb->nopen, 1);
  // The cluster owns the handle now.
  opens.erase(std::remove_if(opens.begin(), opens.end(), [&](const Open &o) { return o.mem == c.mem; }),
              opens.end());
  EXPECT_EQ(DACLOSE(fid), 0);
  da_cfcb_t *found = nullptr;
  da_openreq_t q = datest::request("G", 0);
  EXPECT_EQ(dacfindfcb(lib, &q, &found), hs_rc(0x80000225));  // closed: no block
}

// ---- grid membership of a table ------------------------------------------------------------------------------

TEST_F(GridSteps, MembershipOfAPlainTable) {
  grid_table(dir, "T", 1, 3);
  da_openreq_t r = datest::request("T", 0);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  const uint32_t readaccess = fid->fcb->mdf->oflags & 3;
  // The steps run in order on one handle, each starting from the count the previous one left: 1,
  // 2, 1, 0. The flag goes off only when the count reaches 0, and the two refused modes change
  // nothing.
  struct Step {
    int32_t mode;
    hs_rc_t want;
    bool flag;
    uint32_t count;
    const char *line;
  } steps[] = {
      {999, 0, true, 1, nullptr},
      {999, 0, true, 2, nullptr},
      {-999, 0, true, 1, nullptr},
      {-999, 0, false, 0, nullptr},
      {-999, hs_rc(0x80000216), false, 0, "dasetgrid: mode -999 received when not grid member T"},
      {998, hs_rc(0x80000220), false, 0, nullptr},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.mode);
    StdoutToFile cap;
    EXPECT_EQ(dasetgrid(fid, s.mode), s.want);
    const std::vector<std::string> lines = cap.lines();
    if (s.line != nullptr) {
      EXPECT_TRUE(has_line(lines, s.line)) << joined(lines);
    }
    // The read-only metadata file was switched for the write and back.
    EXPECT_EQ(fid->fcb->mdf->oflags & 3, readaccess);
    // Read from the file while the handle is still open, so a change kept in memory until the
    // close would fail here.
    const da_dshdr_t h = datest::stored(dir, "T");
    EXPECT_EQ((h.flags & DA_HF_GRIDMEM) != 0, s.flag);
    EXPECT_EQ(h.gridrefs, s.count);
  }
  EXPECT_EQ(DACLOSE(fid), 0);
  // A header whose flag is set with a count of 0 refuses to join until it is repaired.
  r.mode = 4;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  fid->fcb->hdr.flags |= DA_HF_GRIDMEM;
  fid->fcb->dirty |= DA_DIRTY_DSHDR;
  ASSERT_EQ(DACLOSE(fid), 0);
  r.mode = 0;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  StdoutToFile cap;
  EXPECT_EQ(dasetgrid(fid, 999), hs_rc(0x80000216));
  EXPECT_TRUE(has_line(cap.lines(), "dasetgrid: mode 999 received for existing grid member T with refcount=0"));
  // The refusal must not raise the stored count.
  EXPECT_EQ(datest::stored(dir, "T").gridrefs, 0u);
  EXPECT_EQ(DACLOSE(fid), 0);
}

// A reader's header image is older than the file's once another process wrote rows: joining changes the
// flag and the count of the header the file holds and keeps the other's rows.
TEST_F(GridSteps, JoiningThroughAnOlderImageKeepsTheRowsOfAnotherWriter) {
  grid_table(dir, "T", 1, 3);
  da_openreq_t r = datest::request("T", 0);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  ASSERT_EQ(fid->hdr->rows, 3);
  {
    // Another library object stands for another process: its own file control block.
    da_libparm_t lp;
    lp.path = dir;
    da_lib_t *other = nullptr;
    ASSERT_EQ(daoplib(&lp, &other), 0);
    da_openreq_t w = datest::request("T", 4);
    da_fid_t *wf = nullptr;
    ASSERT_EQ(DAOPEN(other, &w, nullptr, &wf), 0);
    // Adds ids 4 and 5 after the three rows, while the reader's handle opened earlier still has 3
    // in its header.
    append(wf, 4, 2);
    ASSERT_EQ(DACLOSE(wf), 0);
    ASSERT_EQ(dafrlib(other), 0);
  }
  ASSERT_EQ(datest::stored(dir, "T").rows, 5);
  // Writing the reader's whole header would put the stored row count back to 3; it has to stay 5.
  EXPECT_EQ(dasetgrid(fid, 999), 0);
  const da_dshdr_t h = datest::stored(dir, "T");
  EXPECT_EQ(h.rows, 5);
  EXPECT_EQ(h.gridrefs, 1u);
  // The reader's image must take over the new count and flag too, or its next change would start
  // from the old ones.
  EXPECT_EQ(fid->fcb->hdr.gridrefs, 1u);
  EXPECT_NE(fid->fcb->hdr.flags & DA_HF_GRIDMEM, 0u);
  EXPECT_EQ(DACLOSE(fid), 0);
}

TEST_F(GridSteps, AModeOtherThan999TouchesNoAccess) {
  grid_table(dir, "T", 1, 3);
  da_openreq_t r = datest::request("T", 0);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  // The operation is a plain function pointer, so the replacement lambda cannot capture, and its
  // counter and the original function have to be static. They are set anew here because statics
  // keep their values if the test runs again in the same process.
  static int calls;
  static hs_rc_t (*real)(da_fd_t *, int, void *);
  calls = 0;
  real = fid->fcb->mdf->ops.cntl;
  fid->fcb->mdf->ops.cntl = [](da_fd_t *fd, int cmd, void *arg) -> hs_rc_t {
    ++calls;
    return real(fd, cmd, arg);
  };
  EXPECT_EQ(dasetgrid(fid, 998), hs_rc(0x80000220));
  // The mode is checked before the metadata file's access is changed, so a refused mode makes no
  // control call at all.
  EXPECT_EQ(calls, 0);
  // Restored before the two valid modes, which do switch the access and need no counting.
  fid->fcb->mdf->ops.cntl = real;
  EXPECT_EQ(dasetgrid(fid, 999), 0);  // the switch to update access and back
  EXPECT_EQ(dasetgrid(fid, -999), 0);
  EXPECT_EQ(DACLOSE(fid), 0);
}

TEST_F(GridSteps, AnEncipheredMemberKeepsItsSaltAndOpens) {
  static const char access[] = "a key of some length";
  // Builds requests that differ by mode: a create asks for encipherment and for storing the access
  // text, later opens pass the text without options. The length leaves out the terminating null.
  auto req = [&](int mode) {
    da_openreq_t r = datest::request("E", mode);
    std::memcpy(r.conv, "VORNCRYP", 8);
    r.options = mode == 1 ? DA_OPT_ENCRYPT | DA_OPT_STOREACC : 0;
    r.acclen = static_cast<int32_t>(sizeof access - 1);
    std::memcpy(r.access, access, sizeof access - 1);
    return r;
  };
  da_openreq_t r = req(1);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  Cols cols;
  ASSERT_EQ(DADEFVARS(fid, 2, cols.d.data()), 0);
  append(fid, 1, 20);
  ASSERT_EQ(DACLOSE(fid), 0);
  const da_dshdr_t before = datest::stored(dir, "E", access);
  ASSERT_NE(before.flags & DA_HF_ENCRYPT, 0u);
  static const uint8_t zero[16] = {};
  // The salt has to be set for the comparison after the join to show anything, since two empty
  // salts would also be equal.
  ASSERT_NE(std::memcmp(before.salt, zero, 16), 0);
  r = req(0);
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  // The join rewrites the header through a read handle, so the salt, padding and access fields
  // have to come through unchanged for later opens.
  EXPECT_EQ(dasetgrid(fid, 999), 0);
  EXPECT_EQ(DACLOSE(fid), 0);
  const da_dshdr_t after = datest::stored(dir, "E", access);
  EXPECT_EQ(std::memcmp(after.salt, before.salt, 16), 0);
  EXPECT_EQ(after.padding, before.padding);
  EXPECT_EQ(after.lastpad, before.lastpad);
  EXPECT_EQ(std::memcmp(after.access, before.access, 12), 0);
  EXPECT_EQ(after.gridrefs, 1u);
  // Opens with its access text and reads its rows; a wrong text is still refused.
  r = req(0);
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  EXPECT_EQ(fid->hdr->rows, 20);
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
  std::vector<uint8_t> buf(20 * kRowLen);
  da_iovec_t v;
  v.buf = buf.data();
  v.pos = 1;
  ASSERT_EQ(DASETBUF(cb, &v, 20 * kRowLen), 0);
  ASSERT_EQ(DAREADV(cb, 1), 0);
  ASSERT_EQ(v.count, 20);
  // Row 20 starts at byte 19 x 16 = 304 and its id is 20, so the rows can still be read after the
  // header was rewritten.
  EXPECT_EQ(row_id(buf.data() + 19 * kRowLen), 20.0);
  EXPECT_EQ(DAFREEIOCB(cb), 0);
  EXPECT_EQ(DACLOSE(fid), 0);
  r = req(0);
  // Changes one letter from lower to upper case, which is enough to be refused.
  r.access[0] = 'A';
  EXPECT_NE(DAOPEN(lib, &r, nullptr, &fid), 0);
}

// ---- a grid cluster's member counts ------------------------------------------------------------------------

TEST_F(GridSteps, AGridClusterRefreshesItsCountsOnJoining) {
  const std::string p1 = tmp.sub("p1"), p2 = tmp.sub("p2");
  grid_table(p1, "A", 1, 3);
  grid_table(p2, "B", 11, 4);
  grid_cluster(lib, {{"A", {p1}}, {"B", {tmp.path + "/nowhere", p2}}});
  // B's own path is its second: the refresh finds it there.
  {
    da_openreq_t w = datest::request("G", 4);
    w.options = DA_COPT_DYNAMIC;
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &w, nullptr, &fid), 0);
    // Sets the own position directly in the stored entry, because the cluster was made with the
    // first path as B's own. The status bit makes the close write the change.
    dale_put32(dacgrident(fid->cfcb, 1) + DA_GE_OWN, 1);
    fid->cfcb->status |= DA_CD_HEAD;
    EXPECT_EQ(DACLOSE(fid), 0);
  }
  da_openreq_t r = datest::request("G", 0);
  r.options = DA_COPT_DYNAMIC;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  da_cfcb_t *cb = fid->cfcb;
  EXPECT_EQ(RefreshGridCounts(fid, 998), hs_rc(0x80000220));
  // The refresh opens the members through their own paths, adds up 3 and 4 rows, and closes them
  // again.
  ASSERT_EQ(RefreshGridCounts(fid, 999), 0);
  EXPECT_EQ(cb->hdr.rows, 7);
  EXPECT_EQ(cb->nopen, 0);  // the members it opened are closed again
  EXPECT_EQ(dale_get64(dacgrident(cb, 1) + DA_GE_ROWS), 4u);
  EXPECT_NE(cb->hdr.flags & DA_HF_GRIDMEM, 0u);
  // A second join raises the count to 2, so two leaves are needed below before the cluster stops
  // being a grid member.
  ASSERT_EQ(RefreshGridCounts(fid, 999), 0);
  EXPECT_EQ(cb->hdr.gridrefs, 2u);
  EXPECT_EQ(DACLOSE(fid), 0);
  // Read back: the count and the grid entries' rows.
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  cb = fid->cfcb;
  EXPECT_EQ(cb->hdr.gridrefs, 2u);
  EXPECT_NE(cb->hdr.flags & DA_HF_GRIDMEM, 0u);
  EXPECT_EQ(dale_get64(dacgrident(cb, 0) + DA_GE_ROWS), 3u);
  // Takes the count from 2 to 1 and then to 0; the third call finds no membership and is refused
  // with a log line.
  ASSERT_EQ(RefreshGridCounts(fid, -999), 0);
  ASSERT_EQ(RefreshGridCounts(fid, -999), 0);
  StdoutToFile cap;
  EXPECT_EQ(RefreshGridCounts(fid, -999), hs_rc(0x80000216));
  EXPECT_TRUE(has_line(cap.lines(), "dasetcdfgrid: mode -999 received for local cluster not grid member G"));
  EXPECT_EQ(DACLOSE(fid), 0);
  // Opened again to see the stored state: the leaves, like the joins, must have reached the file.
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  EXPECT_EQ(fid->cfcb->hdr.gridrefs, 0u);
  EXPECT_EQ(fid->cfcb->hdr.flags & DA_HF_GRIDMEM, 0u);
  EXPECT_EQ(DACLOSE(fid), 0);
}

TEST_F(GridSteps, AGridClusterWithoutMembersJoinsWithEmptyTotals) {
  da_openreq_t cr = create_req("H", DA_COPT_DYNAMIC | DA_COPT_GRID, 4, 0);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &cr, nullptr, &fid), 0);
  Cols cols;
  ASSERT_EQ(DADEFVARS(fid, 2, cols.d.data()), 0);
  da_cfcb_t *cb = fid->cfcb;
  // No member has rows, so the total must be computed from nothing and come out as 0, not be added
  // to the 5.
  cb->hdr.rows = 5;  // stale totals
  const int64_t gridoff = cb->dir.slot[DA_CS_GRID];
  ASSERT_EQ(RefreshGridCounts(fid, 999), 0);
  EXPECT_EQ(cb->hdr.rows, 0);
  EXPECT_EQ(cb->hdr.deleted, 0);
  EXPECT_EQ(cb->hdr.gridrefs, 1u);
  // The record keeps its size, so the refresh can overwrite it where it is and the directory entry
  // stays the same.
  EXPECT_EQ(cb->dir.slot[DA_CS_GRID], gridoff);  // rewritten in place
  std::vector<uint8_t> onfile;
  ASSERT_EQ(dacrdvar(cb->mdf, cb->dir.slot[DA_CS_GRID], &onfile), 0);
  EXPECT_EQ(onfile, cb->grid);
  std::vector<uint8_t> xoe;
  ASSERT_EQ(dacrdvar(cb->mdf, cb->dir.slot[DA_CS_XOE], &xoe), 0);
  // Checked first so that the read of the 4-byte count stays inside the record.
  ASSERT_GE(xoe.size(), static_cast<size_t>(CX_GRIDREFS + 4));
  EXPECT_EQ(dale_get32(xoe.data() + CX_GRIDREFS), 1u);
  // The header's flag word is read straight from byte 196 of the stored record, without the
  // decoder.
  EXPECT_NE(dale_get32(xoe.data() + 196) & DA_HF_GRIDMEM, 0u);
  EXPECT_EQ(DACLOSE(fid), 0);
}

}  // namespace
