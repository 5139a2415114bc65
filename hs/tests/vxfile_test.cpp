// The virtual file layer over real files and directories: the host descriptor table giving descriptors up
// and taking them back (in children with few descriptors, with threads), filerefs and path records, member
// paths, path texts, record formats, notes and record numbers, path lists, directories and members,
// and the layer's end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fstest.h"
#include "hxtable.h"
#include "optlex.h"
#include "vvgcb.h"
#include "vvutil.h"
#include "xpprint.h"
#include "xxvft.h"

namespace {

// Takes each message line from the print layer and appends it to the vector passed as user. The
// first character is dropped and the length shortened to match, so a line delivered with 9
// characters is compared as 8. It needs length to be at least 1, because length - 1 is cast to
// size_t.
void collect(void *user, int, const char *text, int32_t length) {
  static_cast<std::vector<std::string> *>(user)->emplace_back(text + 1, static_cast<size_t>(length - 1));
}

// Ties a test to the process-wide layer state that vxcur returns and captures the messages the
// layer writes. The scratch directory belongs to one test, but switches changed through g_ are not
// reset here, so a test that sets one must put it back itself.
class Vx : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    xpsetsink(xpcurpcb(), collect, &lines_);
    g_ = vxcur();
    ASSERT_NE(g_, nullptr);
  }
  // The sink holds the address of lines_, which dies with the fixture. Without this detach a later
  // message would be appended to a destroyed vector.
  void TearDown() override { xpsetsink(xpcurpcb(), nullptr, nullptr); }

  std::string path(const std::string &name) const { return dir_ / name; }
  // The ASSERT leaves only this helper, not the calling test, so after a failed assignment the
  // test goes on and its later checks fail too. The device is a blank-padded field of eight
  // characters.
  void assign(const char *ref, const std::string &p, const char *dev = "DISK    ") {
    ASSERT_EQ(vxassign(ref, dev, p.c_str(), -1, nullptr), 0) << ref << " " << p;
  }
  // Access values used in these tests are 1 for reading, 2 for output, 4 for append and 8 for
  // update, with 0x10 for buffering and 0x20 for notes added on top. The formats are 1 for
  // delimited lines, 2 for a binary stream and 8 for fixed length, with 16 for print files and 64
  // for binary notes. vxopen gets the address of a copy of lrecl, so a length it changes is not
  // seen by the caller. The result stays null if vxopen sets no block.
  vx_fcb_t *open(const char *ref, int32_t access, int32_t recfm, int32_t lrecl, hs_rc_t want = 0) {
    vx_fcb_t *f = nullptr;
    int32_t l = lrecl;
    EXPECT_EQ(vxopen(&f, ref, access, recfm, &l, nullptr, nullptr), want) << ref;
    return f;
  }
  // n goes in as the wanted length, which matters for binary streams, and comes back as the length
  // of the record. The text is copied by that length because a record need not end in a NUL. A
  // call that delivers no record yields "<null>", so a missing record can't pass for an empty one.
  std::string readrec(vx_fcb_t *f, hs_rc_t want = 0, char *cc = nullptr, int32_t len = 0) {
    const char *r = nullptr;
    int32_t n = len;
    EXPECT_EQ(vxread(f, &r, &n, cc), want);
    return r != nullptr ? std::string(r, static_cast<size_t>(n)) : std::string("<null>");
  }

  fstest::ScratchDir dir_;
  // Lines pile up over the whole test, so a test clears this just before the call whose messages
  // it wants to count or compare.
  std::vector<std::string> lines_;
  vx_gcb_t *g_ = nullptr;
};

// ---- Host descriptor table ----

// With 32 descriptors, 4 threads write 50 files each through the table: every file is opened and written
// once, then written again after the table gave up its descriptor, then closed. Every file holds exactly
// its own records, in order.
TEST_F(Vx, ManyFilesWithFewDescriptorsFromThreads) {
  // The descriptor limit is lowered for a whole process, hard limit included, so this runs in a
  // child. Otherwise later tests would be left with too few descriptors.
  int code = fstest::in_child([&] {
    // Each kind of failure has its own bit, so the child's result tells which steps failed: 5
    // would mean a failed assignment (1) and a failed first write (4). All the bits together make
    // 127, which fits an exit status.
    std::atomic<int> bad{0};
    std::atomic<int> started{0}, finished{0};
    std::atomic<bool> go{false};
    auto worker = [&](int t) {
      started++;
      while (!go.load()) std::this_thread::yield();
      std::vector<vx_fcb_t *> files;
      for (int i = 0; i < 50; i++) {
        // The longest name is five characters, such as T3F49, within the eight a fileref may have.
        std::string ref = "T" + std::to_string(t) + "F" + std::to_string(i);
        std::string p = path("t" + std::to_string(t) + "_" + std::to_string(i) + ".txt");
        if (vxassign(ref.c_str(), "", p.c_str(), -1, nullptr) != 0) bad |= 1;
        vx_fcb_t *f = nullptr;
        int32_t l = 80;
        if (vxopen(&f, ref.c_str(), 2, 1, &l, nullptr, nullptr) != 0) {
          bad |= 2;
          // A failed open ends only this loop. The thread still reaches the finished count below,
          // since the other threads would otherwise spin there for ever.
          break;
        }
        std::string rec = "first " + ref;
        if (vxwrite(f, rec.data(), static_cast<int32_t>(rec.size()), ' ') != 0) bad |= 4;
        files.push_back(f);
      }
      // Going through the files in the same order each round touches those left alone longest,
      // which are the ones likely to have lost their descriptor. Writes to them must therefore
      // take a descriptor back and go on at the old end of the file.
      for (int round = 0; round < 3; round++) {
        for (size_t i = 0; i < files.size(); i++) {
          std::string rec = "again " + std::to_string(round) + " T" + std::to_string(t) + "F" + std::to_string(i);
          if (vxwrite(files[i], rec.data(), static_cast<int32_t>(rec.size()), ' ') != 0) bad |= 8;
        }
      }
      for (vx_fcb_t *f : files)
        if (vxmclos(f) != 0) bad |= 16;
      // A thread ends only once every thread has closed its files: its end needs descriptors too.
      finished++;
      while (finished.load() < 4) std::this_thread::yield();
    };
    // The threads are running before the limit drops and end after every file is closed: in the sanitizer
    // build, checking the calls that start and end a thread takes descriptors of its own. The limit leaves the files 24 descriptors beyond those already
    // open, whatever the test runner handed down.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) threads.emplace_back(worker, t);
    while (started.load() < 4) std::this_thread::yield();
    // RLIMIT_NOFILE bounds descriptor numbers rather than counting open files. With 5 descriptors
    // open as 0 to 4, the limit becomes 29 and the numbers 5 to 28 remain, which makes 24.
    rlim_t lim = static_cast<rlim_t>(fstest::open_fds()) + 24;
    struct rlimit rl = {lim, lim};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) bad |= 64;
    // Released only after the limit has dropped, so that no file is opened under the old, larger
    // limit.
    go = true;
    for (auto &th : threads) th.join();
    // Even a thread running alone holds 50 files on about 24 descriptors, so some 26 are without
    // one after the opening pass, and each of the three rounds needs those back. Over four threads
    // that is far more than 100. Fewer would mean that the limit did not bite and the test proved
    // nothing.
    if (hxgiveups(g_->hx) < 100) bad |= 32;  // the table really ran short of descriptors
    return bad.load();
  });
  ASSERT_EQ(code, 0);
  // The parent compares whole files. A reopen that truncated would lose the "first" line, one that
  // started at offset 0 would overwrite it, and a mixed-up descriptor would put another file's
  // name in the text.
  for (int t = 0; t < 4; t++) {
    for (int i = 0; i < 50; i++) {
      std::string ref = "T" + std::to_string(t) + "F" + std::to_string(i);
      std::string want = "first " + ref + "\n";
      for (int round = 0; round < 3; round++) want += "again " + std::to_string(round) + " " + ref + "\n";
      ASSERT_EQ(fstest::read_file(path("t" + std::to_string(t) + "_" + std::to_string(i) + ".txt")), want);
    }
  }
}

// A file replaced at its path while its descriptor was given up is refused at the reopen; the file put there
// is left alone.
TEST_F(Vx, FileReplacedWhileGivenUpIsRefused) {
  // Written under another name before the child starts, so that the rename below puts a different
  // file at the path the layer remembers.
  fstest::write_file(path("other.txt"), "someone else's data\n");
  int code = fstest::in_child([&] {
    // With 24 descriptors in all, the 40 files opened below can't all keep one, and the victim,
    // opened first and not used since, has to give its own up.
    struct rlimit rl = {24, 24};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;
    assign("VICTIM", path("victim.txt"));
    vx_fcb_t *v = open("VICTIM", 2, 1, 80);
    if (v == nullptr || vxwrite(v, "one", 3, ' ') != 0) return 3;
    std::vector<vx_fcb_t *> others;
    for (int i = 0; i < 40; i++) {
      std::string ref = "O" + std::to_string(i);
      assign(ref.c_str(), path(ref));
      others.push_back(open(ref.c_str(), 2, 1, 80));
      if (others.back() == nullptr) return 4;
    }
    // v->hx is the index in the host table, which stays valid while the entry has no host
    // descriptor; hxfd then answers -1. Without this check the write below could go through the
    // old descriptor and never reach the reopen.
    if (hxfd(g_->hx, v->hx) != -1) return 5;  // the oldest descriptor was given up
    // The path still exists after the rename but leads to another file, so a reopen that only
    // looked for the name would succeed and write into it.
    if (rename(path("other.txt").c_str(), path("victim.txt").c_str()) != 0) return 6;
    if (vxwrite(v, "two", 3, ' ') != VX_RC_HOSTIO) return 7;
    return 0;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(fstest::read_file(path("victim.txt")), "someone else's data\n");
}

// Entries 0 to 3 are not handed out, so a table of 1024 entries has 1020 for files, with indexes 4
// to 1023.
TEST_F(Vx, SlotSearchWrapsFrom1023To4) {
  hx_table_t *t = hxtable(nullptr);
  ASSERT_NE(t, nullptr);
  std::vector<int> idx;
  for (int i = 0; i < 1020; i++) {
    int k = -1;
    ASSERT_EQ(hxopen(t, &k, path("s" + std::to_string(i)).c_str(), O_RDWR | O_CREAT, 1, nullptr), 0) << i;
    ASSERT_EQ(k, i + 4);
  }
  int k = -1;
  // Host errors come back as the errno value itself, not as -1 with errno set.
  EXPECT_EQ(hxopen(t, &k, path("full").c_str(), O_RDWR | O_CREAT, 1, nullptr), ENFILE);
  EXPECT_FALSE(fstest::exists(path("full")));  // a full table creates nothing
  // 500 is freed before 4 on purpose: a table that reused entries in the order they were freed
  // would hand out 500 first. The search goes on from the last index given, 1023, so it wraps to 4
  // and then walks up to 500.
  ASSERT_EQ(hxclose(t, 500), 0);
  ASSERT_EQ(hxclose(t, 4), 0);
  ASSERT_EQ(hxopen(t, &k, path("w1").c_str(), O_RDWR | O_CREAT, 1, nullptr), 0);
  EXPECT_EQ(k, 4);  // after 1023 the search starts again at 4
  ASSERT_EQ(hxopen(t, &k, path("w2").c_str(), O_RDWR | O_CREAT, 1, nullptr), 0);
  EXPECT_EQ(k, 500);
  // The table is full again at this point, so this open shows that the dummy device takes no entry
  // of its own: each such open gets the one index HX_DUMMY. Reading from it fails, while a write
  // reports all its bytes as written.
  EXPECT_EQ(hxopen(t, &k, "x", 0, HX_DEVDUMMY, nullptr), 0);
  EXPECT_EQ(k, HX_DUMMY);
  int64_t n = 0;
  char b[4];
  EXPECT_EQ(hxread(t, HX_DUMMY, b, 4, &n), ENODEV);
  EXPECT_EQ(hxwrite(t, HX_DUMMY, "abcd", 4, &n), 0);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(hxopen(t, &k, "x", 0, 7, nullptr), -1);
  // hxcloseall reports what is left: 1020 entries.
  lines_.clear();
  // Two entries were closed and two opened again, so 1020 remain, and the dummy is not reported.
  // The ending " left open!\n" is 12 characters long, so finding it at size - 12 means that the
  // line ends with it.
  hxcloseall(t);
  EXPECT_EQ(lines_.size(), 1020u);
  EXPECT_EQ(lines_.front().find(" left open!\n"), lines_.front().size() - 12);
}

TEST_F(Vx, ReadStatusesAndReopenKeepsPosition) {
  hx_table_t *t = hxtable(nullptr);
  fstest::write_file(path("r"), "0123456789");
  int k = -1;
  ASSERT_EQ(hxopen(t, &k, path("r").c_str(), O_RDWR, 1, nullptr), 0);
  char b[16];
  int64_t n = 0;
  // After 4 of the 10 bytes, a request for 16 gets the remaining 6 with HX_SHORT, and only the
  // next read, with nothing left, gives HX_EOF. A caller must therefore use the bytes that come
  // with HX_SHORT. The hxsize call between the reads does not move the position, or the 6 would
  // not come out.
  EXPECT_EQ(hxread(t, k, b, 4, &n), 0);
  EXPECT_EQ(hxsize(t, k), 10);
  EXPECT_EQ(hxsize(t, 1), -1);
  EXPECT_EQ(hxread(t, k, b, 16, &n), HX_SHORT);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(hxread(t, k, b, 16, &n), HX_EOF);
  EXPECT_EQ(n, 0);
  int64_t at = 0;
  EXPECT_EQ(hxseek(t, k, 2, SEEK_SET, &at), 0);
  EXPECT_EQ(at, 2);
  EXPECT_EQ(hxclose(t, k), 0);
  // Closing a standard entry reports success, while closing a file's entry a second time is an
  // error.
  EXPECT_EQ(hxclose(t, 2), 0);  // standard entries stay
  EXPECT_EQ(hxclose(t, k), EBADF);
  hxcloseall(t);
}

TEST_F(Vx, GeneratedNamesCountFromOneInAFreshProcess) {
  // A fresh process: the test program started again for this test alone.
  if (std::getenv("VX_FRESH_CHILD") != nullptr) {
    // Neither call passes a usable name, so the layer makes one up for each, counting from 1 in
    // the order of the calls.
    ASSERT_EQ(vxassign("", "", path("a").c_str(), -1, nullptr), 0);
    ASSERT_EQ(vxassign("        ", "", path("b").c_str(), -1, nullptr), 0);
    void *cur = nullptr;
    char name[8];
    const char *p;
    int32_t n;
    // The walk starts from a null cursor and gives the newest fileref first, so number 2 comes
    // before number 1. The name fills all 8 bytes without a NUL, and the path comes with its own
    // length, hence the strings built from pointer and length.
    ASSERT_EQ(vxnextref(&cur, name, &p, &n), VX_NOTE_GENREF);
    EXPECT_EQ(std::string(name, 8), "#LN00002");
    EXPECT_EQ(std::string(p, n), path("b"));
    ASSERT_EQ(vxnextref(&cur, name, &p, &n), VX_NOTE_GENREF);
    EXPECT_EQ(std::string(name, 8), "#LN00001");
    EXPECT_EQ(vxnextref(&cur, name, &p, &n), VX_RC_ENDLIST);
    // Generated names are filerefs like any other.
    std::string got;
    EXPECT_EQ(vxgetpath("#LN00001", &got), 0);
    EXPECT_EQ(got, path("a"));
    EXPECT_EQ(vxclear("#LN00001"), 0);
    EXPECT_EQ(vxgetpath("#LN00001", &got), VX_NOTE_NOREF);
    // The parent sees only the exit status. A failure leaves with 1 at once; otherwise the test
    // returns and the run ends normally with 0.
    if (HasFailure()) _exit(1);
    return;
  }
  // A plain fork would inherit the name counter as earlier tests left it, so the child also
  // executes the program anew. The environment variable sends that run into the branch above
  // instead of starting yet another child.
  int code = fstest::in_child([] {
    setenv("VX_FRESH_CHILD", "1", 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    // execl returns only on failure, so 99 means that the test program could not be started again.
    execl("/proc/self/exe", "hs_tests", "--gtest_filter=Vx.GeneratedNamesCountFromOneInAFreshProcess",
          static_cast<char *>(nullptr));
    return 99;
  });
  EXPECT_EQ(code, 0);
}

// ---- Name utilities ----

TEST_F(Vx, PathTexts) {
  // The cases need two variables that are set and one that is certainly not. In a list an unquoted
  // VXC is replaced by its value, while unquoted words such as three stay as they are. After an
  // exclamation mark the variable is found in either case, and a missing one fails the whole text.
  setenv("VXC", "x", 1);
  setenv("VXHOME", "/home/u", 1);
  unsetenv("VXNONE");
  struct {
    const char *text;
    int rc;
    std::vector<std::string> paths;
    const char *canonical;
  } cases[] = {
      {"(\"a b\" VXC)", 0, {"a b", "x"}, "(a b x)"},
      {"plain/file.txt", 0, {"plain/file.txt"}, "plain/file.txt"},
      {"('one' 'two',three)", 0, {"one", "two", "three"}, "(one two three)"},
      {"'!VXHOME/data'", 0, {"/home/u/data"}, "/home/u/data"},
      {"!vxhome/d", 0, {"/home/u/d"}, "/home/u/d"},
      {"(a\nb)", 0, {"a", "b"}, "(a b)"},
      {"'!VXNONE/x'", -1, {}, ""},
      {"", 0, {""}, ""},
      {" ( ) ", 0, {" ( ) "}, " ( ) "},
  };
  // Blanks, commas and line breaks all separate the paths of a list, and the canonical text joins
  // them with one blank and without quotes, so (\"a b\" VXC) becomes (a b x). Outputs are compared
  // only for texts that parse, since nothing is expected of them after an error.
  for (const auto &c : cases) {
    std::vector<std::string> paths;
    std::string canon;
    EXPECT_EQ(vvpathspec(c.text, -1, &paths, &canon), c.rc) << c.text;
    if (c.rc != 0) continue;
    EXPECT_EQ(paths, c.paths) << c.text;
    EXPECT_EQ(canon, c.canonical) << c.text;
  }
  std::string out;
  std::string big(300, 'v');
  setenv("VXBIG", big.c_str(), 1);
  // A value of 300 characters is too long to be put in and makes the call fail rather than being
  // cut. In the next text the backslash ends the variable name and is kept, giving ax\\b.
  EXPECT_EQ(vvexpand("!VXBIG", &out), -1);
  EXPECT_EQ(vvexpand("a!VXC\\b", &out), 0);
  EXPECT_EQ(out, "ax\\b");
}

TEST_F(Vx, ListLookupAndNameHelpers) {
  struct node {
    node *next;
    void *second;
    char name[8];
  };
  // The lookup is given only the node's address and a flag, so the layout matters: the link first,
  // then one more pointer, then the name, padded with blanks to eight characters.
  node c{nullptr, nullptr, {'T', 'H', 'R', 'E', 'E', ' ', ' ', ' '}};
  node b{&c, nullptr, {'t', 'w', 'o', ' ', ' ', ' ', ' ', ' '}};
  node a{&b, nullptr, {'O', 'N', 'E', ' ', ' ', ' ', ' ', ' '}};
  // The plain lookup ignores case and the _cs one does not, so TWO finds the node named two only
  // through the first. A length of -1 goes with a NUL-terminated name.
  EXPECT_EQ(vvsslnk(&a, "TWO", 3, VV_CHAR), &b);
  EXPECT_EQ(vvsslnk_cs(&a, "TWO", 3, VV_CHAR), nullptr);
  EXPECT_EQ(vvsslnk_cs(&a, "two", -1, VV_CHAR), &b);
  lines_.clear();
  EXPECT_EQ(vvsslnk(&a, "TWO", 3, 2), nullptr);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "vvsslnk: flag must be VV_CHAR or VV_PTRCHAR.\n");
  // vvunlink takes the address of the head pointer, which lets it handle the first node like any
  // other. Removing a node that is no longer in the list gives -1 and changes nothing.
  void *head = &a;
  EXPECT_EQ(vvunlink(&head, &b), 0);
  EXPECT_EQ(a.next, &c);
  EXPECT_EQ(vvunlink(&head, &b), -1);
  // Trailing blanks count as padding, but a blank inside the name makes it invalid. The last
  // argument lists characters allowed besides letters and digits.
  EXPECT_EQ(vvnamechk("ab_1  ", -1, "_"), 1);
  EXPECT_EQ(vvnamechk("ab 1", -1, "_"), 0);
  char field[6] = {'.', '.', '.', '.', '.', '.'};
  // The digits are set at the right end of the field and the rest of it is left alone: 0x2f in a
  // field of six fills the last two places and keeps the four dots. No NUL is written, so the
  // field needs no room for one.
  vvnumtxt(0x2f, field, 6, 16);
  EXPECT_EQ(std::string(field, 6), "....2f");
  char kind[8];
  std::memset(kind, ' ', 8);
  // Four bytes are needed here because vvkind2ext later writes its three letters and a NUL into
  // the same array, whereas kind is a field of eight characters without a NUL.
  char ext[4] = "lst";
  EXPECT_EQ(vvkindext(kind, ext), 0);
  EXPECT_EQ(std::string(kind, 8), "LISTING ");
  EXPECT_EQ(vvkind2ext("MESSAGE ", ext), 0);
  EXPECT_STREQ(ext, "MSG");
  EXPECT_EQ(vvdevcode("DUMMY   "), 2);
  EXPECT_EQ(vvdevcode("        "), 1);
  EXPECT_EQ(vvdevcode("TERMINAL"), -1);
}

// ---- Filerefs ----

TEST_F(Vx, SharedPathRecordAndClear) {
  assign("ONE", path("shared.txt"));
  assign("TWO", path("shared.txt"));
  int records = 0;
  // The matches are counted instead of stopping at the first, since a second record for the same
  // path is the very thing to rule out. The open checks and the use count both depend on there
  // being one record per path.
  for (vx_pfi_t *p = g_->paths; p != nullptr; p = p->next) records += p->text == path("shared.txt");
  EXPECT_EQ(records, 1);
  vx_pfi_t *p = g_->refs->path;
  EXPECT_EQ(p->use, 2);
  EXPECT_EQ(vxclear("ONE"), 0);
  EXPECT_EQ(p->use, 1);  // the other fileref keeps the record
  EXPECT_EQ(vxclear("ONE"), 0);  // unknown: not an error
  // While a file is open through a fileref, the fileref can't be cleared; the attempt is refused
  // and names the path in a message. After the close the same call succeeds.
  vx_fcb_t *f = open("TWO", 2, 1, 80);
  ASSERT_NE(f, nullptr);
  lines_.clear();
  EXPECT_EQ(vxclear("TWO"), VX_RC_REFUSED);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], path("shared.txt"));
  EXPECT_EQ(vxmclos(f), 0);
  EXPECT_EQ(vxclear("TWO"), 0);
  // The last fileref is gone, so the record must have left the list. The list is searched instead
  // of looking at p->use, because p may no longer point to a live record.
  for (vx_pfi_t *q = g_->paths; q != nullptr; q = q->next) EXPECT_NE(q->text, path("shared.txt"));
}

TEST_F(Vx, AssignChecksAndLookups) {
  // A hyphen is not allowed in a fileref, and TOOLONGNAME has more than eight characters. Both are
  // refused before a fileref comes into being.
  EXPECT_EQ(vxassign("BAD-NAME", "", "x", -1, nullptr), VX_RC_BADREF);
  EXPECT_EQ(vxassign("TOOLONGNAME", "", "x", -1, nullptr), VX_RC_BADREF);
  EXPECT_EQ(vxassign("T", "TERMINAL", "x", -1, nullptr), VX_RC_NODEV);
  EXPECT_EQ(vxassign("T", "", "", -1, nullptr), VX_RC_PATH);
  EXPECT_EQ(vxrefname("ok_1"), 0);
  EXPECT_EQ(vxrefname("no/1"), VX_RC_BADREF);
  fstest::write_file(path("there"), "x");
  assign("THERE", path("there"));
  assign("NOTTHERE", path("nothere"));
  assign("DUM", "", "DUMMY   ");
  EXPECT_EQ(vxexist("THERE"), 0);
  lines_.clear();
  // The fileref is known and only its file is absent, which gives a note and a message with the
  // path. An unknown fileref gives an error instead, so callers can tell the two apart.
  EXPECT_EQ(vxexist("NOTTHERE"), VX_NOTE_NOPATH);
  EXPECT_EQ(lines_.back(), path("nothere"));
  EXPECT_EQ(vxexist("DUM"), VX_NOTE_NODISK);
  EXPECT_EQ(vxexist("NOSUCH"), VX_RC_NOREF);
  std::string got;
  EXPECT_EQ(vxgetpath("there", &got), 0);  // filerefs are found without regard to case
  EXPECT_EQ(got, path("there"));
  EXPECT_EQ(vxgetpath("NOSUCH", &got), VX_NOTE_NOREF);
  // Deleting removes the file but keeps the fileref, which is why the second call reports a
  // missing file and not a missing fileref.
  EXPECT_EQ(vxdelete("THERE"), 0);
  EXPECT_FALSE(fstest::exists(path("there")));
  lines_.clear();
  EXPECT_EQ(vxdelete("THERE"), VX_RC_NOFILE);
  EXPECT_EQ(lines_.back(), path("there"));
  EXPECT_EQ(vxdelete("DUM"), VX_RC_NODELETE);
}

// A fileref name has at most 8 characters: one of 9 (one beyond) names no fileref, even when its first 8
// are an assigned fileref's, so no operation reaches, clears or deletes that fileref's file through it.
// Blanks after the 8 are padding.
TEST_F(Vx, NameOneBeyondEightCharactersFindsNoFileref) {
  fstest::write_file(path("kept"), "line\n");
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  fstest::write_file(path("dir/m.dat"), "x\n");
  assign("ABCDEFGH", path("kept"));
  assign("DIRREF_8", path("dir"));
  EXPECT_EQ(vxassign("ABCDEFGHI", "", "x", -1, nullptr), VX_RC_BADREF);
  std::string got;
  EXPECT_EQ(vxexist("ABCDEFGHI"), VX_RC_NOREF);
  EXPECT_EQ(vxgetpath("abcdefghX", &got), VX_NOTE_NOREF);
  EXPECT_EQ(vxfind("ABCDEFGHI"), VX_NOTE_NOREF);
  // Clearing an unknown fileref also returns 0, so this result alone doesn't show that ABCDEFGH
  // was spared. The later lookup of that name does.
  EXPECT_EQ(vxclear("ABCDEFGHI"), 0);
  EXPECT_EQ(vxdelete("ABCDEFGHI"), VX_RC_NOREF);
  EXPECT_TRUE(fstest::exists(path("kept")));
  vx_fcb_t *f = nullptr;
  int32_t lrecl = 80;
  EXPECT_EQ(vxopen(&f, "ABCDEFGHI", 1, 1, &lrecl, nullptr, nullptr), VX_RC_NOREF);
  EXPECT_EQ(f, nullptr);
  vx_dcb_t *d = nullptr;
  EXPECT_EQ(vxdopen(&d, "DIRREF_8X", nullptr), VX_RC_NOREF);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(vxassignmem("X", "", "DIRREF_89", 9, "m", 1, nullptr, nullptr, "DATA    "), VX_RC_NOREF);
  // The 8-character names themselves, also with trailing blanks, are found and still assigned.
  EXPECT_EQ(vxgetpath("ABCDEFGH  ", &got), 0);
  EXPECT_EQ(got, path("kept"));
  EXPECT_EQ(vxexist("abcdefgh"), 0);
  // The length is 9 here as well, but the ninth character is a blank and counts as padding, unlike
  // the 9 in the refused call above.
  EXPECT_EQ(vxassignmem("X", "", "DIRREF_8 ", 9, "m", 1, nullptr, nullptr, "DATA    "), 0);
  f = open("ABCDEFGH", 1, 1, 80);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(readrec(f), "line");
  EXPECT_EQ(vxmclos(f), 0);
}

TEST_F(Vx, FindFallsBackToTheEnvironment) {
  ASSERT_EQ(mkdir(path("envdir").c_str(), 0777), 0);
  setenv("VXENVREF", path("envdir").c_str(), 1);
  // With no such fileref assigned, the name is looked up in the environment, and a hit makes it a
  // real fileref, so the vxgetpath call that follows finds it without any vxassign.
  EXPECT_EQ(vxfind("VXENVREF"), 0);
  std::string got;
  EXPECT_EQ(vxgetpath("VXENVREF", &got), 0);
  EXPECT_EQ(got, path("envdir"));
  vx_dcb_t *d = nullptr;
  EXPECT_EQ(vxdopen(&d, "VXENVREF", nullptr), 0);  // a directory fileref
  EXPECT_EQ(vxdclose(d), 0);
  unsetenv("VXUNSET");
  lines_.clear();
  EXPECT_EQ(vxfind("VXUNSET"), VX_NOTE_NOREF);
  EXPECT_EQ(lines_.back(), "VXUNSET");
}

TEST_F(Vx, MemberPaths) {
  std::string dir245(245, 'd');
  std::string dir244(244, 'd');
  struct {
    const char *member;
    const char *kind;
    const char *dir;
    hs_rc_t rc;
    std::string out;
  } cases[] = {
      {"SALES", "DATA    ", "data/q1", 0, "data/q1/sales.DAT"},
      {"SALES", "DATA    ", "data/q1/", 0, "data/q1/sales.DAT"},
      {"Log1", "LOG     ", "   ", 0, "log1.LOG"},
      {"m", "LISTING ", nullptr, 0, "m.LST"},
      {"m_2-x.y", "DATA*   ", "d", 0, "d/m_2-x.y"},
      {"m", "*       ", "d", 0, "d/m"},
      {"m", nullptr, "d", 0, "d/m"},
      {"m", "CATALOG ", "d", VX_RC_KIND, ""},
      {"m", "DATA    ", dir245.c_str(), VX_RC_DIR, ""},
      {"m", "DATA    ", dir244.c_str(), 0, dir244 + "/m.DAT"},
      {"m", "DATA    ", "data.q1", VX_RC_DIR, ""},
      {"m", "DATA    ", "../up", VX_RC_DIR, ""},
      {"", "DATA    ", "d", VX_RC_MEMBER, ""},
      {"        ", "DATA    ", "d", VX_RC_MEMBER, ""},
      {"toolong12", "DATA    ", "d", VX_RC_MEMBER, ""},
      {"a/b", "DATA    ", "d", VX_RC_MEMBER, ""},
      {"..", nullptr, "d", VX_RC_MEMBER, ""},
  };
  // vxmpath puts the member in lower case and adds an upper-case extension for the kind, so SALES
  // of kind DATA becomes sales.DAT. A kind with an asterisk, or none, adds no extension and leaves
  // the member text to stand as the file name. Directories with a dot and members with a slash are
  // refused, which keeps the result below the given directory.
  for (const auto &c : cases) {
    std::string out;
    EXPECT_EQ(vxmpath(&out, c.member, c.kind, c.dir), c.rc) << c.member << " " << (c.dir ? c.dir : "-");
    if (c.rc == 0) {
      EXPECT_EQ(out, c.out);
    }
  }
}

TEST_F(Vx, AssignToAMember) {
  ASSERT_EQ(mkdir(path("lib").c_str(), 0777), 0);
  fstest::write_file(path("lib/sales.dat"), "row1\nrow2\n");
  assign("LIB", path("lib"));
  ASSERT_EQ(vxassignmem("SALES", "", "LIB", 3, "SALES", 5, nullptr, nullptr, "DATA    "), 0);
  std::string got;
  EXPECT_EQ(vxgetpath("SALES", &got), 0);
  // With a single directory the path is put together at once, from the member as given and a
  // lower-case extension. It is not compared with the names on disk, where the file is sales.dat.
  EXPECT_EQ(got, path("lib") + "/SALES.dat");
  EXPECT_EQ(vxassignmem("X", "", "NOSUCH", 6, "m", 1, nullptr, nullptr, nullptr), VX_RC_NOREF);
  vx_opts_t o{};
  EXPECT_EQ(vxassignmem("X", "", "LIB", 3, "m", 1, nullptr, &o, nullptr), VX_RC_HANDLE);
  EXPECT_EQ(vxassignmem("X", "", "LIB", 3, "../../etc/passwd", -1, nullptr, nullptr, nullptr), VX_RC_MEMBER);
  // A fileref of two directories keeps the member and opens it as a member of them.
  ASSERT_EQ(mkdir(path("lib2").c_str(), 0777), 0);
  // lib2 is empty and comes first, so the open must go on to lib to find the member.
  std::string two = "('" + path("lib2") + "' '" + path("lib") + "')";
  assign("BOTH", two);
  ASSERT_EQ(vxassignmem("BSALES", "", "BOTH", 4, "Sales", 5, nullptr, nullptr, "DATA    "), 0);
  vx_fcb_t *f = open("BSALES", 1, 1, 80);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(readrec(f), "row1");
  EXPECT_EQ(readrec(f), "row2");
  readrec(f, HS_RC_EOD);
  EXPECT_EQ(vxmclos(f), 0);  // closes the member and the directory opened for it
  // An empty open list shows that the one close released both blocks, the member's and the one for
  // the directory.
  EXPECT_EQ(g_->open, nullptr);
}

// ---- Records ----

TEST_F(Vx, DelimitedLinesLongerThanLrecl) {
  fstest::write_file(path("long.txt"), "123456789012345\nnext\nlast-no-newline");
  assign("LONG", path("long.txt"));
  vx_fcb_t *f = open("LONG", 1, 1, 10);
  ASSERT_NE(f, nullptr);
  // The first line has 15 characters and LRECL is 10. The first 10 are returned with a note and
  // the other 5 are dropped, so the next read starts at the next line and not at 12345.
  EXPECT_EQ(readrec(f, VX_NOTE_CUT), "1234567890");
  EXPECT_EQ(readrec(f), "next");
  EXPECT_EQ(readrec(f, VX_NOTE_CUT), "last-no-ne");  // also longer than LRECL
  readrec(f, HS_RC_EOD);
  EXPECT_EQ(vxmclos(f), 0);
}

TEST_F(Vx, FixedRecordsArePadded) {
  assign("FIX", path("fix.dat"));
  vx_fcb_t *f = open("FIX", 2, 8, 8);
  ASSERT_NE(f, nullptr);
  // Records of this format have no delimiter, so each must fill its 8 bytes exactly: abc gets five
  // blanks, and the ten digits are cut to eight with a note. The file is 16 bytes long, and
  // reading returns the padding too.
  EXPECT_EQ(vxwrite(f, "abc", 3, ' '), 0);
  EXPECT_EQ(vxwrite(f, "0123456789", 10, ' '), VX_NOTE_CUT);
  EXPECT_EQ(vxmclos(f), 0);
  EXPECT_EQ(fstest::read_file(path("fix.dat")), "abc     01234567");
  f = open("FIX", 1, 8, 8);
  EXPECT_EQ(readrec(f), "abc     ");
  EXPECT_EQ(readrec(f), "01234567");
  readrec(f, HS_RC_EOD);
  EXPECT_EQ(vxmclos(f), 0);
}

TEST_F(Vx, PrintFileCarriageControl) {
  assign("PRT", path("print.lst"));
  vx_fcb_t *f = open("PRT", 2, 1 | 16, 80);
  ASSERT_NE(f, nullptr);
  // The last argument is the carriage control character and acts before the text: a blank just
  // starts the next line, 0 puts an empty line first and 1 a form feed.
  EXPECT_EQ(vxwrite(f, "line1", 5, ' '), 0);
  EXPECT_EQ(vxwrite(f, "line2", 5, '0'), 0);
  EXPECT_EQ(vxwrite(f, "line3", 5, '1'), 0);
  EXPECT_EQ(vxmclos(f), 0);
  EXPECT_EQ(fstest::read_file(path("print.lst")), "line1\n\nline2\n\fline3\n");
  // Read back: a double space is an empty line, a form feed gives '1'.
  f = open("PRT", 1, 1 | 16, 80);
  ASSERT_NE(f, nullptr);
  struct {
    const char *text;
    char cc;
  } want[] = {{"line1", ' '}, {"", ' '}, {"line2", ' '}, {"line3", '1'}};
  for (const auto &w : want) {
    char cc = 0;
    EXPECT_EQ(readrec(f, 0, &cc), w.text);
    EXPECT_EQ(cc, w.cc) << w.text;
  }
  readrec(f, HS_RC_EOD);
  EXPECT_EQ(vxmclos(f), 0);
  // Overprint: a carriage return, and the line after it reads with '+'.
  fstest::write_file(path("over.lst"), "base\rover\n-\n");
  assign("OVER", path("over.lst"));
  f = open("OVER", 1, 1 | 16, 80);
  char cc = 0;
  EXPECT_EQ(readrec(f, 0, &cc), "base");
  EXPECT_EQ(cc, ' ');
  EXPECT_EQ(readrec(f, 0, &cc), "over");
  EXPECT_EQ(cc, '+');
  EXPECT_EQ(vxmclos(f), 0);
}

TEST_F(Vx, PathListReadsEveryFileInOrder) {
  fstest::write_file(path("p1"), "a1\na2\n");
  fstest::write_file(path("p2"), "b1\n");
  assign("TWO", "('" + path("p1") + "' '" + path("p2") + "')");
  vx_fcb_t *f = open("TWO", 1, 1, 80);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(readrec(f), "a1");
  EXPECT_EQ(readrec(f), "a2");
  // The note comes together with the first record of the second file. The record is valid, so a
  // caller that took every nonzero result for a failure would lose it.
  EXPECT_EQ(readrec(f, VX_NOTE_NEXT), "b1");
  readrec(f, HS_RC_EOD);
  EXPECT_EQ(vxmclos(f), 0);
  vx_fcb_t *w = nullptr;
  int32_t l = 80;
  EXPECT_EQ(vxopen(&w, "TWO", 2, 1, &l, nullptr, nullptr), VX_RC_ACCESS);  // a list is read only
}

TEST_F(Vx, OutputOpensExcludeEachOther) {
  assign("OUTA", path("busy.txt"));
  assign("OUTB", path("busy.txt"));
  vx_fcb_t *f = open("OUTA", 2, 1, 80);
  ASSERT_NE(f, nullptr);
  lines_.clear();
  // The two filerefs share one path record, so the conflict is noticed although their names
  // differ. An open writer shuts out readers as well as other writers.
  open("OUTB", 2, 1, 80, VX_RC_INUSE);
  EXPECT_EQ(lines_.back(), path("busy.txt"));
  open("OUTB", 1, 1, 80, VX_RC_INUSE);
  EXPECT_EQ(vxmclos(f), 0);
  vx_fcb_t *r1 = open("OUTA", 1, 1, 80);
  vx_fcb_t *r2 = open("OUTB", 1, 1, 80);  // two readers are fine
  open("OUTB", 2, 1, 80, VX_RC_INUSE);    // not a writer beside them
  EXPECT_EQ(vxmclos(r1), 0);
  EXPECT_EQ(vxmclos(r2), 0);
}

TEST_F(Vx, OpenFailures) {
  assign("MISSING", path("missing"));
  lines_.clear();
  open("MISSING", 1, 1, 80, VX_RC_NOFILE);
  EXPECT_EQ(lines_.back(), path("missing"));
  open("NOREF", 1, 1, 80, VX_RC_NOREF);
  ASSERT_EQ(mkdir(path("adir").c_str(), 0777), 0);
  assign("ADIR", path("adir"));
  // The path is a directory, so an open without a member name is refused.
  open("ADIR", 1, 1, 80, VX_RC_MEMBER);
  assign("FMT", path("fmt"));
  open("FMT", 2, 16 | 64, 80, VX_RC_RECFM);   // a format kind that does not exist
  open("FMT", 2, 2 | 64, 80, VX_RC_RECFM);    // binary notes need access flag 0x20
  open("FMT", 5, 1, 80, VX_RC_ACCESS);
  vx_fcb_t *f = nullptr;
  EXPECT_EQ(vxread(f, nullptr, nullptr, nullptr), VX_RC_HANDLE);
  f = open("FMT", 2, 1, 80);
  const char *r;
  int32_t n;
  EXPECT_EQ(vxread(f, &r, &n, nullptr), VX_RC_READOUT);
  EXPECT_EQ(vxmclos(f), 0);
  // This open for reading works only because the output open just before it created the file,
  // which is still empty.
  f = open("FMT", 1, 1, 80);
  EXPECT_EQ(vxwrite(f, "x", 1, ' '), VX_RC_WRITEIN);
  EXPECT_EQ(vxmclos(f), 0);
  assign("DUM", "", "DUMMY   ");
  // The dummy device accepts records and drops them, and a read from it is at the end of data at
  // once.
  f = open("DUM", 2, 8, 10);
  EXPECT_EQ(vxwrite(f, "x", 1, ' '), 0);
  EXPECT_EQ(vxmclos(f), 0);
  f = open("DUM", 1, 1, 10);
  readrec(f, HS_RC_EOD);
  EXPECT_EQ(vxmclos(f), 0);
}

// Notes and record numbers on binary stream files (kind 2) and fixed-length files (kind 8).
TEST_F(Vx, NotesAndRecordNumbers) {
  assign("BIN", path("bin"));
  vx_fcb_t *f = open("BIN", 2 | 0x20, 2 | 64, 16);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(vxwrite(f, "abcdef", 6, ' '), 0);
  vx_note_t at{};
  EXPECT_EQ(vxnote(f, &at), 0);
  // A note holds a marker and a byte position, here 6 after six bytes. vxnotenum counts from 1 and
  // gives 7, whereas vxrecnum on a binary stream gives the position itself, 6.
  EXPECT_EQ(at.marker, 120);
  EXPECT_EQ(at.position, 6);
  double num = 0;
  EXPECT_EQ(vxnotenum(f, &num), 0);
  EXPECT_EQ(num, 7);
  EXPECT_EQ(vxwrite(f, "ghij", 4, ' '), 0);
  int64_t rn = 0;
  EXPECT_EQ(vxrecnum(f, &rn, &at), 0);
  EXPECT_EQ(rn, 6);
  EXPECT_EQ(vxmclos(f), 0);
  EXPECT_EQ(fstest::read_file(path("bin")), "abcdefghij");
  f = open("BIN", 1 | 0x20, 2 | 64, 16);
  // A binary stream has no record boundaries, so each read says how many bytes it wants. The
  // request for 17 further down exceeds the LRECL of 16 and is refused.
  EXPECT_EQ(readrec(f, 0, nullptr, 3), "abc");
  vx_note_t back{};
  // Number 7 turns back into position 6, and the read after vxpoint starts at ghij.
  EXPECT_EQ(vxnumnote(f, 7, &back), 0);
  EXPECT_EQ(vxpoint(f, &back), 0);
  EXPECT_EQ(readrec(f, 0, nullptr, 4), "ghij");
  vx_note_t start{0, 0};
  EXPECT_EQ(vxpoint(f, &start), 0);
  EXPECT_EQ(readrec(f, 0, nullptr, 2), "ab");
  vx_note_t end{255, 0};
  EXPECT_EQ(vxpoint(f, &end), 0);
  readrec(f, HS_RC_EOD, nullptr, 2);
  readrec(f, VX_RC_LENGTH, nullptr, 17);
  EXPECT_EQ(vxrecnote(f, 3, &back), 0);
  EXPECT_EQ(back.position, 3);
  EXPECT_EQ(vxmclos(f), 0);

  assign("FIXN", path("fixn"));
  f = open("FIXN", 2 | 0x20, 8, 4);
  for (const char *r : {"r1", "r2", "r3"}) EXPECT_EQ(vxwrite(f, r, 2, ' '), 0);
  EXPECT_EQ(vxmclos(f), 0);
  f = open("FIXN", 1 | 0x20, 8, 4);
  vx_note_t n3{};
  // With fixed records of 4 bytes, record 3 starts at (3 - 1) * 4 = 8, and position 8 gives back 8
  // / 4 + 1 = 3. Position 5 is not the start of a record and is refused, as is record number 0.
  EXPECT_EQ(vxrecnote(f, 3, &n3), 0);
  EXPECT_EQ(n3.position, 8);
  EXPECT_EQ(vxpoint(f, &n3), 0);
  EXPECT_EQ(readrec(f), "r3  ");
  EXPECT_EQ(vxrecnum(f, &rn, &n3), 0);
  EXPECT_EQ(rn, 3);
  vx_note_t odd{120, 5};
  EXPECT_EQ(vxrecnum(f, &rn, &odd), VX_RC_POSITION);
  EXPECT_EQ(vxrecnote(f, 0, &odd), VX_RC_RECNO);
  EXPECT_EQ(vxnotenum(f, &num), VX_RC_NOTSUP);  // needs the binary-notes modifier
  EXPECT_EQ(vxmclos(f), 0);
  f = open("FIXN", 1, 8, 4);
  EXPECT_EQ(vxnote(f, &at), VX_RC_NOTSUP);  // notes need access flag 0x20
  EXPECT_EQ(vxmclos(f), 0);
}

TEST_F(Vx, UpdateThroughANoteKeepsUnwrittenData) {
  fstest::write_file(path("upd"), "aaaa\nbbbb\ncccc\n");
  assign("UPD", path("upd"));
  // Update access with notes and a buffer. Records are 5 bytes of fixed length, so the newline
  // belongs to each record and must be written with it.
  vx_fcb_t *f = open("UPD", 8 | 0x20 | 0x10, 8, 5);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(readrec(f), "aaaa\n");
  // The write lands at the current position, which after one read is the second record, bytes 5 to
  // 9. The first and third records must come through unchanged.
  EXPECT_EQ(vxwrite(f, "BBBB\n", 5, ' '), 0);
  vx_note_t start{0, 0};
  EXPECT_EQ(vxpoint(f, &start), 0);  // the buffered record goes out before the move
  EXPECT_EQ(readrec(f), "aaaa\n");
  EXPECT_EQ(readrec(f), "BBBB\n");
  EXPECT_EQ(vxmclos(f), 0);
  EXPECT_EQ(fstest::read_file(path("upd")), "aaaa\nBBBB\ncccc\n");
}

// ---- File statement options ----

TEST_F(Vx, FileStatementOptions) {
  // The kind is that of the statement: 1 for FILE, 2 for INFILE, 4 for FILENAME and 8 for
  // %INCLUDE, as the message lines show. Kind 3 is none of these and is refused. count is the
  // number of tokens the option takes: 3 for a name, an equals sign and a value, 1 for a bare
  // word, 0 at a semicolon or the end of the text and -1 on an error. LRECL must lie between 1 and
  // 32767.
  struct {
    int32_t kind;
    const char *text;
    hs_rc_t rc;
    int32_t count;
    int64_t blksize, lrecl;
    int32_t recfm, recmod, buffering, mod, old, newf, crlf;
    const char *line;  // the message line written, when one is
  } cases[] = {
      {1, "LRECL=80", 0, 3, 0, 80, 0, 0, 0, 0, 0, 0, 0, nullptr},
      {2, "blksize=32767", 0, 3, 32767, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
      {4, "BLK=1", 0, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
      {1, "RECFM=F", 0, 3, 0, 0, 8, 0, 0, 0, 0, 0, 0, nullptr},
      {1, "RECFM=D", 0, 3, 0, 0, 1, 0, 0, 0, 0, 0, 0, nullptr},
      {1, "RECFM=N", 0, 3, 0, 256, 2, 64, 0x20, 0, 0, 0, 0, nullptr},
      {1, "RECFM=P", 0, 3, 0, 0, 1, 16, 0, 0, 0, 0, 0, nullptr},
      {1, "RECFM=V", 0, 3, 0, 0, 32, 0, 0, 0, 0, 0, 0, nullptr},
      {1, "MOD", 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, nullptr},
      {8, "OLD LRECL=5", 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, nullptr},
      {2, "NEW", 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, nullptr},
      {2, "TERMSTRING='CRLF'", 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 1, nullptr},
      {2, "TERMSTRING=LF", 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
      {1, "; LRECL=80", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
      {1, "", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
      {1, "LRECL=0", VX_RC_OPTVAL, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, "FILE    "},
      {2, "LRECL=32768", VX_RC_OPTVAL, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, "INFILE  "},
      {4, "LRECL=.", VX_RC_OPTVAL, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, "FILENAME"},
      {8, "LRECL=abc", VX_RC_OPTVAL, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, "%INCLUDE"},
      {1, "LRECL 80", VX_RC_OPTVAL, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, "FILE    "},
      {1, "RECFM=X", VX_RC_OPTVAL, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, "FILE    "},
      {1, "COLUMN=5", VX_RC_OPTION, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, ""},
      {3, "LRECL=80", VX_RC_OPTION, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, ""},
  };
  optlex_t *lex = optlexnew();
  ASSERT_NE(lex, nullptr);
  for (const auto &c : cases) {
    ASSERT_EQ(optlexset(lex, c.text), 0);
    vx_opts_t *o = nullptr;
    int32_t count = -1;
    lines_.clear();
    EXPECT_EQ(vxoption(nullptr, nullptr, c.kind, lex, &count, &o), c.rc) << c.text;
    if (c.line != nullptr) {
      EXPECT_EQ(lines_, std::vector<std::string>{c.line}) << c.text;
    } else {
      EXPECT_TRUE(lines_.empty()) << c.text;
    }
    if (c.rc == 0) {
      EXPECT_EQ(count, c.count) << c.text;
      // The option is only looked at. A caller that did not step over the counted tokens would get
      // the same option again on the next call.
      EXPECT_EQ(lex->pos, 0) << c.text;  // nothing consumed: the caller steps over `count` tokens
      if (c.count > 0) {
        ASSERT_NE(o, nullptr) << c.text;
        EXPECT_EQ(o->kind, c.kind);
        EXPECT_EQ(o->blksize, c.blksize) << c.text;
        EXPECT_EQ(o->lrecl, c.lrecl) << c.text;
        EXPECT_EQ(o->recfm, c.recfm) << c.text;
        EXPECT_EQ(o->recmod, c.recmod) << c.text;
        EXPECT_EQ(o->buffering, c.buffering) << c.text;
        EXPECT_EQ(o->mod, c.mod) << c.text;
        EXPECT_EQ(o->old, c.old) << c.text;
        EXPECT_EQ(o->newf, c.newf) << c.text;
        EXPECT_EQ(o->crlf, c.crlf) << c.text;
      }
    }
    vxoptfree(o);
  }
  // A whole statement: the caller steps over each option's tokens; the record gathers them, and a file opened
  // with it takes the statement's LRECL and record format.
  ASSERT_EQ(optlexset(lex, "LRECL=4 RECFM=F MOD;"), 0);
  vx_opts_t *o = nullptr;
  int32_t count = 0;
  // Four calls are made on the same record: LRECL=4 and RECFM=F take three tokens each, MOD takes
  // one, and the semicolon gives 0 and ends the loop. An error leaves through the ASSERT, so a
  // count of -1 is not acted on.
  do {
    ASSERT_EQ(vxoption(nullptr, nullptr, 1, lex, &count, &o), 0);
    for (int32_t i = 0; i < count; i++) optlextok(lex, 0);
  } while (count > 0);
  optlexfree(lex);
  ASSERT_NE(o, nullptr);
  fstest::write_file(path("stmt.dat"), "ab  ");
  assign("STMT", path("stmt.dat"));
  vx_fcb_t *f = nullptr;
  // The length of 0 and the format 1 passed to vxopen give way to the statement's 4 and fixed
  // length. The new length comes back in l, and cd is padded to four bytes.
  int32_t l = 0;
  ASSERT_EQ(vxopen(&f, "STMT", 2, 1, &l, o, nullptr), 0);  // MOD: an append
  EXPECT_EQ(l, 4);
  EXPECT_EQ(vxwrite(f, "cd", 2, ' '), 0);
  EXPECT_EQ(vxmclos(f), 0);  // frees the statement's record
  EXPECT_EQ(fstest::read_file(path("stmt.dat")), "ab  cd  ");
}

// ---- Directories and members ----

class VxDir : public Vx {
 protected:
  // The base set-up must run first, since the assignment and the directory open depend on the
  // layer it starts. The tree covers a plain member, a file of no known kind, a listing, and a
  // subdirectory whose name looks like a member.
  void SetUp() override {
    Vx::SetUp();
    ASSERT_EQ(mkdir(path("d1").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(path("d2").c_str(), 0777), 0);
    fstest::write_file(path("d1/a.dat"), "a1\n");
    fstest::write_file(path("d1/notes.txt"), "n\n");
    fstest::write_file(path("d2/b.dat"), "b1\nb2\n");
    fstest::write_file(path("d2/c.lst"), "c\n");
    ASSERT_EQ(mkdir(path("d2/sub.dat").c_str(), 0777), 0);
    assign("DIRS", "('" + path("d1") + "' '" + path("d2") + "')");
    ASSERT_EQ(vxdopen(&d_, "DIRS", nullptr), 0);
  }
  // The directory is closed while the sink is still attached. A test that closes it itself must
  // set d_ to null, or it would be closed twice here.
  void TearDown() override {
    if (d_ != nullptr) {
      EXPECT_EQ(vxdclose(d_), 0);
    }
    Vx::TearDown();
  }
  vx_fcb_t *member(const char *name, const char *kind, int32_t access, hs_rc_t want = 0) {
    vx_fcb_t *m = nullptr;
    int32_t l = 80;
    EXPECT_EQ(wxmopen(&m, d_, name, kind, access, 1, &l, nullptr), want) << name;
    return m;
  }
  vx_dcb_t *d_ = nullptr;
};

TEST_F(VxDir, WildMemberGoesOnThroughTheDirectories) {
  vx_fcb_t *m = member("*", "DATA    ", 1);
  ASSERT_NE(m, nullptr);
  // The wild member chains the DATA files of both directories into one stream, with the same note
  // at a change of file as a path list gives. notes.txt and c.lst are passed over because they are
  // not of that kind.
  EXPECT_EQ(readrec(m), "a1");
  EXPECT_EQ(readrec(m, VX_NOTE_NEXT), "b1");
  EXPECT_EQ(readrec(m), "b2");
  readrec(m, HS_RC_EOD);  // the directory d2/sub.dat is no member
  EXPECT_EQ(vxmclose(m), 0);
  lines_.clear();
  member("*", "DBF     ", 1, VX_RC_NOFILE);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "");
}

TEST_F(VxDir, NamedMembersAndExistence) {
  vx_fcb_t *m = member("B", "DATA    ", 1);  // found in the second directory
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(readrec(m), "b1");
  std::string name;
  int32_t nl, rf, lr, v16, v0;
  char dev[8];
  int64_t size;
  // The size of 6 is the three bytes of b1 and its newline plus the same for b2. The device field
  // holds eight characters without a NUL.
  EXPECT_EQ(vxinfo(m, &name, &nl, &rf, &lr, dev, &size, &v16, &v0), 0);
  EXPECT_EQ(name, "b.dat");
  EXPECT_EQ(size, 6);
  EXPECT_EQ(std::string(dev, 8), "DISK    ");
  EXPECT_EQ(v16, 16);
  vx_items_t *it = nullptr;
  EXPECT_EQ(vxitems(m, &it), 0);
  ASSERT_EQ(it->count, 2);
  EXPECT_EQ(std::string(it->ident, 8), "HOSTSUPV");
  // The first item is the directory the member was found in, the second its name without the
  // extension. Item lists from a member and from a directory each have their own release call.
  EXPECT_EQ(std::string(it->items[0].value, it->items[0].valuelen), path("d2"));
  EXPECT_EQ(std::string(it->items[1].value, it->items[1].valuelen), "b");
  vxitemfree(it);
  EXPECT_EQ(vxditems(d_, &it), 0);
  EXPECT_EQ(std::string(it->ident, 8), "VORNSUPV");
  vxditemfree(it);
  lines_.clear();
  member("nosuch", "DATA    ", 1, VX_RC_NOFILE);
  // When no directory has the member, the message names the path it would have in the first one.
  EXPECT_EQ(lines_.back(), path("d1") + "/nosuch.dat");
  member("../x", "DATA    ", 1, VX_RC_MEMBER);
  member("b", "CATALOG ", 1, VX_RC_KIND);
  EXPECT_EQ(vxmexist(d_, "A", "DATA    "), 0);
  EXPECT_EQ(vxmexist(d_, "sub", "DATA    "), VX_NOTE_ISDIR);
  EXPECT_EQ(vxmexist(d_, "none", "DATA    "), VX_NOTE_NOPATH);
  EXPECT_EQ(vxmexist(d_, "none", "CATALOG "), VX_RC_KIND);
  // Closing the directory closes the member left open.
  EXPECT_EQ(vxdclose(d_), 0);
  d_ = nullptr;
  EXPECT_EQ(g_->open, nullptr);
}

TEST_F(VxDir, ListingMode2) {
  int64_t cursor = 0;
  char buf[64];
  int32_t n;
  char kind[8];
  std::vector<std::pair<std::string, std::string>> got;
  hs_rc_t rc;
  // Mode 2 strips a known extension and gives the kind in its place, so a.dat becomes a of kind
  // DATA, while notes.txt keeps its full name with a blank kind. Mode 1 gives the whole file name.
  // The loop stops at any nonzero result, which is why the end-of-list code is checked after it.
  while ((rc = vxdnext(&cursor, d_, buf, sizeof buf, &n, kind, 2)) == 0)
    got.emplace_back(std::string(buf, n), std::string(kind, 8));
  EXPECT_EQ(rc, VX_RC_ENDLIST);
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "DATA    "}, {"notes.txt", "        "}, {"b", "DATA    "}, {"c", "LISTING "}, {"sub", "DATA    "}};
  EXPECT_EQ(got, want);
  // Setting the cursor back to 0 starts the listing again at the first directory.
  cursor = 0;
  ASSERT_EQ(vxdnext(&cursor, d_, buf, sizeof buf, &n, kind, 1), 0);
  EXPECT_EQ(std::string(buf, n), "a.dat");
}

TEST_F(VxDir, OutputToADirectoryNeedsTheSwitch) {
  lines_.clear();
  member("new", "DATA    ", 2, VX_RC_ACCESS);
  std::vector<std::string> want = {"You're not allowed to use wxmopen() to open for output",
                                   " or update.  Writing to a PDS is not portable across all",
                                   " operating systems\n"};
  EXPECT_EQ(lines_, want);
  EXPECT_FALSE(fstest::exists(path("d1/new.dat")));
  // The switch sits in the state shared by the whole process, so it is set back to 0 at the end
  // for the tests that follow.
  g_->outdirs = 1;
  // A new member goes into the first directory of the list, with its name in lower case.
  vx_fcb_t *m = member("NEW", "DATA    ", 2);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(vxwrite(m, "x", 1, ' '), 0);
  EXPECT_EQ(vxmclose(m), 0);
  EXPECT_EQ(fstest::read_file(path("d1/new.dat")), "x\n");
  m = member("b", "DATA    ", 4);  // append finds the member where it is
  EXPECT_EQ(vxwrite(m, "b3", 2, ' '), 0);
  EXPECT_EQ(vxmclose(m), 0);
  EXPECT_EQ(fstest::read_file(path("d2/b.dat")), "b1\nb2\nb3\n");
  // A wild name stays refused for output even with the switch on.
  member("*", "DATA    ", 2, VX_RC_ACCESS);
  g_->outdirs = 0;
}

// The layer's end closes what is still open, reporting each block when asked to.
TEST_F(Vx, ReleaseReportsAndClosesWhatIsOpen) {
  xx_table_t *t = xxinit();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t->amname, 8), "ZORXBAM ");
  EXPECT_EQ(std::memcmp(t->defmethod->tag, "AMEC", 4), 0);
  EXPECT_EQ(t->defmethod->use, 1);
  EXPECT_EQ(t->defmethod->ops[35].op != nullptr, true);
  // The operation table holds generic pointers, so the entry is cast to a callable type first.
  // Entry 35 has a function that only answers "not supported", whereas entry 37 is empty and must
  // not be called.
  EXPECT_EQ(reinterpret_cast<hs_rc_t (*)(void)>(t->defmethod->ops[35].op)(), VX_RC_NOTSUP);
  EXPECT_EQ(t->defmethod->ops[37].op, nullptr);
  EXPECT_EQ(t->vx->minbuf, 4096);
  // Make it the calling thread's table for a moment: open a file and a directory through it.
  xx_table_t *process = static_cast<xx_table_t *>(vvgvgcb(8));
  // The layer finds its table through slot 8, so the file and the directory opened below belong to
  // t and not to the table the other tests use.
  vvgcb()->slots[8] = t;
  t->vx->report = 1;
  assign("LEFT", path("left.txt"));
  vx_fcb_t *f = open("LEFT", 2 | 0x10, 1, 80);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(vxwrite(f, "kept", 4, ' '), 0);  // still in the buffer
  ASSERT_EQ(mkdir(path("ld").c_str(), 0777), 0);
  assign("LD", path("ld"));
  vx_dcb_t *d = nullptr;
  ASSERT_EQ(vxdopen(&d, "LD", nullptr), 0);
  // The slot must be restored before t is freed, or it would be left pointing at released memory.
  vvgcb()->slots[8] = process;
  lines_.clear();
  // The directory was opened last and is reported first. The record was still in the buffer, so
  // kept with its newline in the file shows that the layer's end writes buffers out before it
  // closes. f and d are gone after this call.
  xxfree(t);
  std::vector<std::string> want = {path("ld") + " left open!\n", path("left.txt") + " left open!\n"};
  EXPECT_EQ(lines_, want);
  EXPECT_EQ(fstest::read_file(path("left.txt")), "kept\n");
}

}  // namespace
