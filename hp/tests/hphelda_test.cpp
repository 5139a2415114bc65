// Domain directory removal and the host file methods over a real connection: tables, plain files and
// sub-directories on disk, directories and paths outside the connection's domains refused.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "hpdomtest.h"
#include "hpoetest.h"

namespace {

using hpdom::Assign;
using hpdom::Body;
using hpdom::Conn;
using hpdom::Reply;
namespace fs = std::filesystem;

// Each test builds its own, so no state carries from one test to the next. The connection is given
// only "dom"; other directories made through tmp are siblings of it and so lie outside. Members
// are destroyed in reverse order, so the connection goes before the temporary directory object.
struct Domain {
  datest::TmpDir tmp;
  std::string dom;
  Conn c;
  int32_t id = 0;
  Domain() {
    dom = tmp.sub("dom");
    Assign a;
    a.path = dom;
    id = c.assign(a);
    // Only a non-fatal check can stand here, because a constructor cannot hold the ASSERT forms; a
    // failed assign is recorded and the test body still runs.
    EXPECT_GT(id, 0);
  }
  // The body carries the first path, the handle, then the second path, which is sent as an empty
  // text when the caller names just one directory.
  Reply rmd(const std::string &d1, const std::string &d2 = "") {
    EXPECT_EQ(c.call(67, Body().text(d1).i32(static_cast<uint32_t>(id)).text(d2).b), HP_REQ_DONE);
    return c.reply();
  }
};

TEST(RemoveDirectory, TablesFilesAndSubdirectories) {
  Domain d;
  const std::string sub = d.tmp.sub("dom/sub");
  hpdom::mktable(sub, "T1");
  hpdom::mktable(sub, "T2");
  std::ofstream(sub + "/notes.txt") << "x";
  fs::create_directory(sub + "/inner");
  // The text file and "inner" account for two entries, so more than three means the tables put at
  // least two files there.
  ASSERT_TRUE(hpdom::names_in(sub).size() > 3);
  // A failed removal is not undone: the status is negative, yet everything but "inner" has gone.
  Reply r = d.rmd(sub);
  EXPECT_EQ(r.kind(), 76);
  EXPECT_EQ(r.length(), 20);
  EXPECT_LT(r.status(), 0) << "the sub-directory keeps the directory";
  EXPECT_EQ(hpdom::names_in(sub), std::set<std::string>{"inner"}) << "tables and files went";
  fs::remove(sub + "/inner");
  // With "inner" gone the same request succeeds, here with a trailing slash on the path.
  r = d.rmd(sub + "/");
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.severity(), 0);
  EXPECT_FALSE(fs::exists(sub));
}

TEST(RemoveDirectory, OutsideTheDomainRefused) {
  Domain d;
  const std::string other = d.tmp.sub("other");
  std::ofstream(other + "/keep") << "k";
  // This directory is a valid one to remove, so in the last case the refusal can come only from
  // the second path.
  const std::string sub = d.tmp.sub("dom/sub");
  // The link's own path starts with the domain's path, so comparing path text alone would let it
  // through.
  fs::create_symlink(other, d.dom + "/link");
  struct Case {
    const char *what;
    std::string d1, d2;
  } cases[] = {
      {"a sibling of the domain", other, ""},
      {"through ..", d.dom + "/../other", ""},
      {"a relative path", "other", ""},
      {"a link inside the domain to a directory outside", d.dom + "/link", ""},
      {"the second directory outside", sub, other},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Reply r = d.rmd(k.d1, k.d2);
    EXPECT_EQ(r.kind(), 76);
    EXPECT_EQ(r.status(), static_cast<int32_t>(0x80000224));
    EXPECT_TRUE(fs::exists(other + "/keep"));
  }
  // An unknown handle and a body cut short.
  EXPECT_EQ(d.c.call(67, Body().text(sub).i32(99).text("").b), HP_REQ_DONE);
  EXPECT_EQ(d.c.reply().status(), static_cast<int32_t>(0x8000032c));
  // The body has just the first text and is cut to six bytes, so neither the handle nor the second
  // path arrives.
  EXPECT_EQ(d.c.call(67, Body().text(sub).b.substr(0, 6)), HP_REQ_DONE);
  EXPECT_EQ(d.c.reply().status(), static_cast<int32_t>(0x80000344));
}

TEST(RemoveDirectory, EmptyDirectoryRemoved) {
  Domain d;
  const std::string sub = d.tmp.sub("dom/plain");
  Reply r = d.rmd(sub);
  // An empty directory without a marker opens as a library (nothing to refuse), so its removal is clean.
  EXPECT_EQ(r.status(), 0);
  EXPECT_FALSE(fs::exists(sub));
}

TEST(RemoveDirectory, ATableOpenInTheDirectoryKeepsItsFiles) {
  // T1 is open for update on this connection while its directory is removed: its member delete is refused,
  // and its files stay with it (the directory with them); T2, closed, goes.
  Domain d;
  hpdom::mktable(d.dom, "T1");
  hpdom::mktable(d.dom, "T2");
  hpoe::Open o;
  o.dom = d.id;
  o.name = "T1";
  o.flags = 0x8;
  hpoe::Opened held = hpoe::open(d.c, o);
  ASSERT_EQ(held.reply.kind(), 136) << std::hex << held.reply.status();
  // Taken after the open, so it includes files the open itself may create. The rfind call at
  // position 0 is a starts-with test.
  std::set<std::string> t1;
  for (const std::string &f : hpdom::names_in(d.dom))
    if (f.rfind("t1.", 0) == 0) t1.insert(f);
  // Without this, two empty sets would compare equal below and prove nothing.
  ASSERT_FALSE(t1.empty());
  Reply r = d.rmd(d.dom);
  EXPECT_EQ(r.kind(), 76);
  EXPECT_LT(r.status(), 0) << "the directory could not go";
  std::set<std::string> left;
  for (const std::string &f : hpdom::names_in(d.dom))
    if (f.rfind("t1.", 0) == 0) left.insert(f);
  EXPECT_EQ(left, t1) << "the open table's files stay";
  for (const std::string &f : hpdom::names_in(d.dom)) EXPECT_NE(f.rfind("t2.", 0), 0u) << f;
  // The close comes before the next request, which addresses T1 by name; matching file names alone
  // would not show that the table is still usable.
  ASSERT_EQ(d.c.call(YOECLS, hpoe::closebody(held.id)), HP_REQ_DONE);
  EXPECT_EQ(d.c.reply().status(), 0);
  ASSERT_EQ(d.c.call(2, Body().i32(static_cast<uint32_t>(d.id)).fixed("T1", 32).fixed("DATA", 8).b), HP_REQ_DONE);
  EXPECT_EQ(d.c.reply().status(), 0) << "T1 is whole after its close";
}

TEST(HostFiles, RenameAndExists) {
  Domain d;
  const std::string a = d.dom + "/a.txt", b = d.dom + "/b.txt", c = d.dom + "/c.txt";
  const std::string out = d.tmp.sub("out") + "/o.txt";
  fs::create_symlink(d.tmp.path + "/out", d.dom + "/link");  // a link inside the domain to a directory outside
  std::ofstream(a) << "A";
  std::ofstream(b) << "B";
  std::ofstream(out) << "O";
  auto rename = [&](const std::string &from, const std::string &to) {
    EXPECT_EQ(d.c.call(68, Body().text(from).text(to).b), HP_REQ_DONE);
    return d.c.reply();
  };
  // Order matters: the one successful rename stands last, since it moves a.txt away and creates
  // c.txt, while earlier cases need a.txt present and c.txt free.
  struct Case {
    const char *what;
    std::string from, to;
    int32_t kind, status;
  } cases[] = {
      {"onto an existing file", a, b, 16, static_cast<int32_t>(0x80000332)},
      {"a missing file", d.dom + "/none", c, 16, static_cast<int32_t>(0x80000332)},
      {"from outside the domain", out, c, 16, static_cast<int32_t>(0x80000332)},
      {"to outside the domain", a, d.tmp.path + "/out/x.txt", 16, static_cast<int32_t>(0x80000332)},
      {"to a new name through a link to outside", a, d.dom + "/link/x.txt", 16, static_cast<int32_t>(0x80000332)},
      {"to a new directory's name through the link", a, d.dom + "/link/new/x.txt", 16,
       static_cast<int32_t>(0x80000332)},
      {"an absent path", "", c, 16, static_cast<int32_t>(0x80000332)},
      {"to a new name", a, c + std::string(1, '\0'), 77, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // An empty source marks the case whose body has a single empty text and no target, so k.to is
    // not sent. The comma operator makes the call before its reply is read.
    Reply r = k.from.empty() ? (d.c.call(68, Body().text("").b), d.c.reply()) : rename(k.from, k.to);
    EXPECT_EQ(r.kind(), k.kind);
    EXPECT_EQ(r.status(), k.status);
  }
  EXPECT_FALSE(fs::exists(a));
  std::string got;
  // The successful case sent this name with a trailing NUL byte; finding the content here shows
  // that the NUL did not become part of the file name.
  std::ifstream(c) >> got;
  EXPECT_EQ(got, "A");
  // If b.txt could not be opened, got would keep "A" from the read before, and the check would
  // still fail.
  std::ifstream(b) >> got;
  EXPECT_EQ(got, "B") << "the existing file kept its content";
  EXPECT_TRUE(fs::exists(out));
  // Listing the real directory also catches a "new" directory created on the way to a refused
  // target.
  EXPECT_EQ(hpdom::names_in(d.tmp.path + "/out"), std::set<std::string>{"o.txt"}) << "nothing moved out";

  // The status carries the answer, and 0 comes back only for a path inside the domain with nothing
  // there. Paths outside answer 1 even when nothing exists: "link/missing" starts with the
  // domain's path but resolves into "out", so it gives 1, while "missing" directly in the domain
  // gives 0.
  struct Ex {
    std::string path;
    int32_t want;
  } ex[] = {{c, 1}, {d.dom, 1}, {d.dom + "/missing", 0}, {d.tmp.path + "/out/missing", 1}, {"relative", 1},
            {d.dom + "/link/missing", 1}, {d.dom + "/link/new/missing", 1}};
  for (const Ex &k : ex) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(d.c.call(69, Body().text(k.path).b), HP_REQ_DONE);
    Reply r = d.c.reply();
    EXPECT_EQ(r.kind(), 77);
    EXPECT_EQ(r.length(), 20);
    EXPECT_EQ(r.status(), k.want);
    // Unlike a refused rename, a path outside the domain is not reported as an error here, so a
    // caller cannot tell it from an existing file.
    EXPECT_EQ(r.severity(), 0);
  }
}

}  // namespace
