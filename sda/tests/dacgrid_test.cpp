// Grid members: the libref registry over the stub engine module (assignments reach a real engine module),
// and the data-access termination.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "dacdf_test.h"
#include "dacgrid.h"
#include "dapub.h"
#include "datest.h"
#include "hsthread.h"
#include "stubroot.h"
#include "xhlib.h"

namespace {

// Appends rows with ids first .. first + n - 1 through a cursor of an open handle.
void append(da_fid_t *fid, double first, int n) {
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
  std::vector<uint8_t> buf(static_cast<size_t>(n) * dactest::kRowLen);
  for (int i = 0; i < n; ++i) dactest::row(buf.data() + i * dactest::kRowLen, first + i, "x");
  da_iovec_t v;
  v.buf = buf.data();
  v.count = n;
  // The batch starts right behind the last row the header counts: with no rows yet the position is
  // 1, so 25 rows fill 1 to 25.
  v.pos = fid->hdr->rows + 1;
  ASSERT_EQ(DASETBUF(cb, &v, n * dactest::kRowLen), 0);
  EXPECT_EQ(DAWRITEV(cb, 1), 0);
  EXPECT_EQ(DAFREEIOCB(cb), 0);
}

// A libref fills all eight characters and has no terminator, so the length is given; reading it as
// a C string would run past the array.
std::string ref(const char r[8]) { return std::string(r, 8); }

// The length passed counts the terminating NUL, which the registry demands: "/data/g" has 7
// characters and goes in as 8.
hs_rc_t asgn(const std::string &path, char out[8]) {
  return dacgridlibasgn(path.c_str(), static_cast<int32_t>(path.size() + 1), out);
}
hs_rc_t find(const std::string &path, char out[8]) {
  return dacgridlibfind(path.c_str(), static_cast<int32_t>(path.size() + 1), out);
}
// Asks the engine side, not the registry, so a test can tell a libref that is still assigned from
// one the registry still lists.
bool assigned(const char r[8]) {
  xh_libinfo_t info{};
  std::memcpy(info.libref, r, 8);
  return xhlinfo(&info) == 0;
}

// Each case starts from a fresh data-access record (the counter at 0) and an empty registry.
class GridReg : public stubroot::Fixture {
 protected:
  void SetUp() override {
    stubroot::Fixture::SetUp();
    // A fatal failure in the base set-up returns only from that function; without this check the
    // restart below would run on a broken fixture.
    if (HasFatalFailure()) return;
    // daterm also returns 0 when nothing is started, so this pair gives a new record whatever
    // state came before.
    ASSERT_EQ(daterm(), 0);
    ASSERT_EQ(dainit(), 0);
  }
  void TearDown() override {
    // Goes before the base tear-down so that librefs still in the registry are deassigned; daterm
    // alone would drop the entries and leave the assignments.
    dacgridlibterm();
    stubroot::Fixture::TearDown();
  }
};

TEST_F(GridReg, RegistryCases) {
  struct Case {
    const char *name;
    std::function<void()> run;
  } cases[] = {
      {"the first libref of a process is G0000000 and G9999999 is followed by G0000000",
       [&] {
         char a[8], b[8], c[8];
         ASSERT_EQ(asgn("/data/g", a), 0);
         EXPECT_EQ(ref(a), "G0000000");
         // Sets the counter to the last value that fits the seven digits after the G. The next
         // assignment uses it as it stands, and the one after wraps to 0.
         da_gcb->gridword = 9999999;
         ASSERT_EQ(asgn("/data/h", b), 0);
         EXPECT_EQ(ref(b), "G9999999");
         ASSERT_EQ(asgn("/data/i", c), 0);
         EXPECT_EQ(ref(c), "G0000000");  // a second libref of that name replaces the engine assignment
         EXPECT_EQ(eng->assigns, 3);
       }},
      {"a libref in use is not found; once freed its owner gets it back; a second thread gets its own",
       [&] {
         char a[8], b[8], other[8] = {};
         ASSERT_EQ(asgn("/data/grid", a), 0);
         // An assignment hands its entry out in use, so even the same thread asking for the same
         // path gets no match until dacgridfreelib.
         EXPECT_EQ(find("/data/grid", b), hs_rc(0x80000225));
         // The second thread is a thread of the host layer, with an identity of its own.
         struct Arg {
           char *out;
           hs_rc_t rc;
         } arg{other, 0};
         hs_thread_t *t = nullptr;
         ASSERT_EQ(hsthrcreate(
                       nullptr, nullptr,
                       [](void *p) -> void * {
                         auto *x = static_cast<Arg *>(p);
                         // The lookup has to fail first, as the only entry for this path is in use
                         // by the main thread; the assignment then makes a second entry for the
                         // same path.
                         x->rc = find("/data/grid", x->out);
                         if (x->rc != 0) x->rc = asgn("/data/grid", x->out);
                         return nullptr;
                       },
                       &arg, 0, &t),
                   0);
         // The join comes before arg and other are read: it makes the thread's writes visible, and
         // both live on this stack frame, which must outlast the thread.
         ASSERT_EQ(hsthrjoin(t, &t, nullptr), 0);
         hs_rc_t orc = arg.rc;
         ASSERT_EQ(orc, 0);
         EXPECT_NE(ref(other), ref(a));
         ASSERT_EQ(dacgridfreelib(a), 0);
         // Freed from the main thread although the other thread assigned it: the call goes by
         // libref and does not hand the entry over to its caller.
         ASSERT_EQ(dacgridfreelib(other), 0);
         ASSERT_EQ(find("/data/grid", b), 0);  // the other thread's free libref is never handed out here
         EXPECT_EQ(ref(b), ref(a));
         // Freeing keeps an entry for later lookups, so both still count.
         EXPECT_EQ(dacgridlibcount(), 2);
       }},
      {"a lookup for /data/grid1 does not return the entry of /data/grid10, nor of a path that begins with it",
       [&] {
         char a[8], b[8], c[8];
         ASSERT_EQ(asgn("/data/grid10", a), 0);
         ASSERT_EQ(asgn("/data/grid1 x", c), 0);
         // Both entries are freed first, so that the failed lookup below can come only from
         // comparing the paths and not from an entry in use.
         ASSERT_EQ(dacgridfreelib(a), 0);
         ASSERT_EQ(dacgridfreelib(c), 0);
         EXPECT_EQ(find("/data/grid1", b), hs_rc(0x80000225));
         ASSERT_EQ(find("/data/grid10", b), 0);
         EXPECT_EQ(ref(b), ref(a));
       }},
      {"a path with blanks, '=' and dots reaches the engine whole as its path, with no option added",
       [&] {
         const std::string p = "/data/a b/SERVER=evil ACL=NO/../x.y";
         char a[8];
         ASSERT_EQ(asgn(p, a), 0);
         ASSERT_EQ(eng->ngridpaths, 1);
         EXPECT_EQ(std::string(eng->gridpaths[0]), p);
         EXPECT_EQ(eng->gridpathlens[0], static_cast<int32_t>(p.size() + 1));
         bool gridlib = false;
         for (int i = 0; i < eng->nopts; ++i) {
           std::string o = eng->opts[i];
           if (o == "GRIDLIB=YES") gridlib = true;
           // The path itself holds SERVER= and ACL=, so finding either word among the options
           // would mean that path text had been read as options.
           EXPECT_EQ(o.find("SERVER"), std::string::npos) << o;
           EXPECT_EQ(o.find("ACL"), std::string::npos) << o;
         }
         EXPECT_TRUE(gridlib);
       }},
      {"a path with an embedded NUL or without its terminator is refused before the engine sees it",
       [&] {
         char a[8];
         // The array is 10 bytes long: seven characters, the embedded NUL, the b and the final
         // NUL. The last byte is right, so only a search of the bytes before it finds the fault.
         const char bad[] = "/data/a\0b";
         EXPECT_EQ(dacgridlibasgn(bad, sizeof bad, a), hs_rc(0x80000220));
         // A length of 3 covers "/da", whose last byte is no NUL; the terminator further on does
         // not count.
         EXPECT_EQ(dacgridlibasgn("/data/ab", 3, a), hs_rc(0x80000220));
         EXPECT_EQ(eng->assigns, 0);
         EXPECT_EQ(dacgridlibcount(), 0);
       }},
      {"a location text is the option text itself, with GRIDLIB=YES and the grid user's trusted login behind it",
       [&] {
         const std::string p = "HOST='127.0.0.1' SERV='7001' DBQ='/data/a b'";
         char a[8];
         // The name is given padded with blanks to eight characters, and the option expected below
         // has them trimmed: USER='alice'.
         dacgriduser("alice   ");
         ASSERT_EQ(asgn(p, a), 0);
         ASSERT_EQ(eng->ngridpaths, 1);
         EXPECT_EQ(std::string(eng->gridpaths[0]), "/data/a b");  // the engine took DBQ: no data came
         EXPECT_EQ(eng->gridpathlens[0], 0);
         std::vector<std::string> got(eng->opts, eng->opts + eng->nopts);
         for (const char *o : {"HOST='127.0.0.1'", "SERV='7001'", "DBQ='/data/a b'", "GRIDLIB=YES", "TRUST=YES",
                               "USER='alice'"})
           EXPECT_NE(std::find(got.begin(), got.end(), o), got.end()) << o;
         for (const std::string &o : got) EXPECT_EQ(o.find("PASSW"), std::string::npos) << o;
         // A second lookup of the same text finds the entry; without a grid user no login is added.
         ASSERT_EQ(dacgridfreelib(a), 0);
         char b[8];
         ASSERT_EQ(find(p, b), 0);
         EXPECT_EQ(ref(b), ref(a));
         dacgriduser(nullptr);
         // Empties the recorded options, so that TRUST and USER from the first assignment cannot
         // be taken for options of the next one.
         eng->nopts = 0;
         // Here SERVER carries host and service joined by a dot; SERVER=h, without the second
         // part, is among the refused texts further down.
         ASSERT_EQ(asgn("SERVER=H2.7002 DBQ='/d2'", b), 0);
         got.assign(eng->opts, eng->opts + eng->nopts);
         for (const std::string &o : got) {
           EXPECT_EQ(o.find("TRUST"), std::string::npos) << o;
           EXPECT_EQ(o.find("USER="), std::string::npos) << o;
         }
       }},
      {"the member close's location names user='anonymous': the grid user's trusted login replaces it",
       [&] {
         const std::string p = "dbq='/data/n1' host='127.0.0.1' serv='5200' user='anonymous'";
         char a[8];
         dacgriduser("alice");
         ASSERT_EQ(asgn(p, a), 0);
         // Cleared ahead of the checks, since a failing ASSERT leaves the case early and the user
         // would stay set.
         dacgriduser(nullptr);
         std::vector<std::string> got(eng->opts, eng->opts + eng->nopts);
         // The engine keeps the last USER: the trusted one comes after the location's.
         auto at = [&](const char *o) { return std::find(got.begin(), got.end(), o) - got.begin(); };
         // at() gives got.size() for an option that is missing, which would pass the order checks
         // below as "later"; presence is therefore settled first.
         ASSERT_LT(at("USER='anonymous'"), static_cast<long>(got.size()));
         ASSERT_LT(at("USER='alice'"), static_cast<long>(got.size()));
         EXPECT_LT(at("USER='anonymous'"), at("TRUST=YES"));
         EXPECT_LT(at("USER='anonymous'"), at("USER='alice'"));
         for (const std::string &o : got) EXPECT_EQ(o.find("PASSW"), std::string::npos) << o;
         // Without a grid user the location's own user goes alone, with no trust.
         eng->nopts = 0;
         ASSERT_EQ(asgn("dbq='/d2' host='h' serv='1' user='anonymous'", a), 0);
         got.assign(eng->opts, eng->opts + eng->nopts);
         for (const std::string &o : got) EXPECT_EQ(o.find("TRUST"), std::string::npos) << o;
       }},
      {"a path with options other than where the member lies is refused before the engine sees it",
       [&] {
         char a[8];
         // The texts cover keys that are not allowed, keys without a value, a semicolon as
         // separator, a quoted key and a value in parentheses. One such part refuses the whole
         // text, even beside a valid HOST or DBQ.
         for (const char *p : {"HOST='h' USER='root' PASSWORD='x'", "DBQ='/d' PASSWORD='x'", "DBQ='/d' UID='root'",
                               "HOST='h' USER", "USER='a' TRUST=YES", "HOST='h' TRUST=YES",
                               "DBQ='/d' ACLSPECIAL=YES", "DBQ='/d' GRIDLIB=NO", "HOST='h';ACLSPECIAL=YES",
                               "HOST='h' ; USER='root'", "SERVER=h DBQ='/d'", "HOST='h' DBQ",
                               "DBQ='/d' 'USER'='root'", "SERV=", "HOST='h' DBQ='/d' METAPATH=('/x')"}) {
           SCOPED_TRACE(p);
           EXPECT_EQ(asgn(p, a), hs_rc(0x80000220));
         }
         EXPECT_EQ(eng->assigns, 0);
         EXPECT_EQ(dacgridlibcount(), 0);
       }},
      {"a failed assignment leaves no entry and the counter advanced",
       [&] {
         char a[8];
         // The stub engine now fails each assignment. The number is taken before the engine is
         // called, so G0000000 is spent and the next success gets G0000001.
         eng->assign_status = hs_rc(0x80040011);
         EXPECT_EQ(asgn("/data/g", a), hs_rc(0x80040011));
         eng->assign_status = 0;
         EXPECT_EQ(dacgridlibcount(), 0);
         ASSERT_EQ(asgn("/data/g", a), 0);
         EXPECT_EQ(ref(a), "G0000001");
       }},
      {"dacgridlibdel deassigns one libref; unknown librefs give 0x80000225",
       [&] {
         char a[8], b[8];
         ASSERT_EQ(asgn("/data/g", a), 0);
         ASSERT_EQ(asgn("/data/h", b), 0);
         ASSERT_EQ(dacgridlibdel(a), 0);
         EXPECT_EQ(eng->deassigns, 1);
         EXPECT_FALSE(assigned(a));
         EXPECT_TRUE(assigned(b));
         EXPECT_EQ(dacgridlibdel(a), hs_rc(0x80000225));
         EXPECT_EQ(dacgridfreelib(a), hs_rc(0x80000225));
         EXPECT_EQ(dacgridlibcount(), 1);
       }},
      {"dacgridlibterm deassigns and drops every entry",
       [&] {
         char a[8], b[8];
         ASSERT_EQ(asgn("/data/g", a), 0);
         ASSERT_EQ(asgn("/data/h", b), 0);
         // Neither libref was freed, so this shows that entries in use are deassigned too.
         dacgridlibterm();
         EXPECT_EQ(eng->deassigns, 2);
         EXPECT_FALSE(assigned(a));
         EXPECT_FALSE(assigned(b));
         EXPECT_EQ(dacgridlibcount(), 0);
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before daterm, which empties the registry without deassigning and would leave the
    // last case's librefs in the engine. A failed ASSERT ends only its own lambda, so this restart
    // also clears up after a case that stopped halfway.
    dacgridlibterm();
    ASSERT_EQ(daterm(), 0);
    ASSERT_EQ(dainit(), 0);
    eng = stubroot::state("vorneng");
    c.run();
  }
}

// Closing a library through which grid members were opened ends the registry's librefs; another library's
// close leaves them.
TEST_F(GridReg, LibraryWithGridMembersEndsTheLibrefsAtClose) {
  datest::TmpDir tmp;
  da_libparm_t lp;
  lp.path = tmp.sub("plain");
  da_lib_t *plain = nullptr, *gridlib = nullptr;
  ASSERT_EQ(daoplib(&lp, &plain), 0);
  lp.path = tmp.sub("grid");
  ASSERT_EQ(daoplib(&lp, &gridlib), 0);
  char a[8];
  ASSERT_EQ(asgn("/data/g", a), 0);
  EXPECT_EQ(dafrlib(plain), 0);
  EXPECT_EQ(dacgridlibcount(), 1);
  EXPECT_TRUE(assigned(a));
  // The state bit is set by hand in place of opening a grid member; it is what makes the close
  // below end the librefs, while the close of plain, without it, left them.
  gridlib->state |= DA_LS_GRID;
  EXPECT_EQ(dafrlib(gridlib), 0);
  EXPECT_EQ(dacgridlibcount(), 0);
  EXPECT_FALSE(assigned(a));
}

// daterm: a second call returns at once; libraries left open are closed; the registry is emptied without
// deassigning; a new start-up begins again from nothing.
TEST_F(GridReg, Termination) {
  datest::TmpDir tmp;
  da_libparm_t lp;
  lp.path = tmp.sub("left");
  da_lib_t *lib = nullptr;
  ASSERT_EQ(daoplib(&lp, &lib), 0);
  // A table and a cluster left open with rows appended: termination closes them, and what they held reaches
  // the files.
  dactest::Cols cols;
  da_openreq_t tr = datest::request("T", 1);
  da_fid_t *table = nullptr;
  ASSERT_EQ(DAOPEN(lib, &tr, nullptr, &table), 0);
  ASSERT_EQ(DADEFVARS(table, 2, cols.d.data()), 0);
  append(table, 1, 25);
  da_openreq_t cr = dactest::create_req("C", DA_COPT_MONTHLY, 3, zmdy(1, 1, 2020));
  da_fid_t *cl = nullptr;
  ASSERT_EQ(DAOPEN(lib, &cr, nullptr, &cl), 0);
  ASSERT_EQ(DADEFVARS(cl, 2, cols.d.data()), 0);
  ASSERT_EQ(DACLOSE(cl), 0);
  da_openreq_t ur = datest::request("C", 2);
  // The cluster was closed after its definition and is opened again with a date: 15 January falls
  // in the month that starts at the create's 1 January 2020.
  ur.partdate = zmdy(1, 15, 2020);
  ASSERT_EQ(DAOPEN(lib, &ur, nullptr, &cl), 0);
  // Seven rows against the table's 25, so that the counts read back below cannot be mixed up.
  append(cl, 100, 7);
  char a[8];
  ASSERT_EQ(asgn("/data/g", a), 0);
  // This closes table, cl and lib, so none of the three pointers may be used afterwards; lib gets
  // a new value from daoplib below.
  ASSERT_EQ(daterm(), 0);
  EXPECT_EQ(da_gcb, nullptr);
  EXPECT_EQ(eng->deassigns, 0);
  EXPECT_TRUE(assigned(a));  // the engine assignment stays; only the registry is gone
  EXPECT_EQ(daterm(), 0);
  EXPECT_EQ(dacgridlibcount(), 0);
  // The registry no longer knows this libref, so dacgridlibterm in TearDown could not remove it;
  // the test deassigns it at the engine directly.
  EXPECT_EQ(xhldasgn(a), 0);
  ASSERT_EQ(dainit(), 0);
  EXPECT_TRUE(da_gcb->libs.empty());
  EXPECT_EQ(da_gcb->gridword, 0);
  ASSERT_EQ(daoplib(&lp, &lib), 0);
  for (const char *name : {"T", "C"}) {
    SCOPED_TRACE(name);
    da_openreq_t r = datest::request(name, 0);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    // The rows come from a fresh open after the restart, so they match only if termination wrote
    // out what the open handles held.
    EXPECT_EQ(fid->hdr->rows, name[0] == 'T' ? 25 : 7);
    EXPECT_EQ(DACLOSE(fid), 0);
  }
  EXPECT_EQ(dafrlib(lib), 0);
}

}  // namespace
