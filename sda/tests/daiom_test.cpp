// File control blocks: a table created and written back, opened by another process, the creation flag, a
// discarding release that leaves every byte alone, revision update at close, unnamed tables, the level
// check, and the access text kept only as a verifier.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "daiom.h"
#include "datest.h"

namespace {
// Each test works on real table files in dir, through the open library lib. create makes a table
// and releases it at once, so a later daopfcb has to take everything from the files, and snapshot
// captures those files for comparison. Each block that dacrfcb or daopfcb hands out goes back
// through dafrfcb, and its pointer must not be used after that.
class DaFcb : public datest::LibTest {
 protected:
  static da_openreq_t request(const char *name, int mode) {
    // The datest:: qualifier is needed: a plain request here would name this method and call
    // itself without end.
    da_openreq_t r = datest::request(name, mode);
    std::memcpy(r.encname, "utf-8", 5);
    std::memcpy(r.owner, "the owner", 9);
    r.labellen = 6;
    std::memcpy(r.label, "A list", 6);
    r.valG = 77;
    return r;
  }
  void create(const char *name, uint32_t options = 0, const char *access = nullptr) {
    da_openreq_t r = request(name, 1);
    r.options = options;
    if (access != nullptr) {
      r.acclen = static_cast<int32_t>(std::strlen(access));
      std::memcpy(r.access, access, static_cast<size_t>(r.acclen));
    }
    da_fcb_t *f = nullptr;
    // A failed ASSERT returns only from this helper; the calling test records the failure but runs
    // on.
    ASSERT_EQ(dacrfcb(lib, &r, nullptr, &f), 0);
    ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
  }
  std::map<std::string, std::vector<uint8_t>> snapshot() const {
    std::map<std::string, std::vector<uint8_t>> m;
    // Keyed by bare file name, so an added, removed or renamed file makes two snapshots differ
    // just as a changed byte does.
    for (const auto &e : std::filesystem::directory_iterator(dir))
      m[e.path().filename().string()] = datest::file_bytes(e.path().string());
    return m;
  }
};
}  // namespace

TEST_F(DaFcb, CreatedInOneProcessOpenedInAnother) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens a library handle of its own instead of using the inherited lib, so the table
    // can reach the parent only through the files. Every step has its own exit code, and _exit
    // keeps the child from running the parent's test teardown.
    da_libparm_t lp;
    lp.path = dir;
    da_lib_t *l = nullptr;
    if (daoplib(&lp, &l) != 0) _exit(1);
    da_openreq_t r = request("Sales", 1);
    da_fcb_t *f = nullptr;
    if (dacrfcb(l, &r, nullptr, &f) != 0) _exit(2);
    if ((f->dsfhead.cflag & 1) != 1) _exit(3);
    if (dafrfcb(f, DA_FR_WRITE) != 0) _exit(4);
    _exit(dafrlib(l) == 0 ? 0 : 5);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0);

  da_openreq_t r = request("Sales", 0);
  da_fcb_t *f = nullptr;
  ASSERT_EQ(daopfcb(lib, &r, nullptr, &f), 0);
  EXPECT_EQ(f->lname, "sales");
  EXPECT_EQ(f->hdr.encnum, 20u);
  EXPECT_EQ(f->hdr.valG, 77);
  EXPECT_EQ(f->hdr.labellen, 6);
  EXPECT_EQ(std::memcmp(f->hdr.label, "A list", 6), 0);
  // Compared with the whole mask, so one of the two bits alone is not enough.
  EXPECT_EQ(f->hdr.flags & 0x60, 0x60u);
  EXPECT_EQ(std::memcmp(f->owner.text, "the owner", 9), 0);
  EXPECT_EQ(f->dsfhead.cflag & 1, 0u);  // the creator's last close cleared it
  EXPECT_EQ(std::memcmp(f->hdrblk, "        ", 8), 0);
  EXPECT_GE(f->dsfhead.slot[DA_SLOT_DPF], 1);
  for (int s = 13; s < 40; ++s) EXPECT_EQ(f->dsfhead.slot[s], -1);
  da_fcb_t *found = nullptr;
  // The lookup must give back the very block the open returned; once it is released, the same
  // request finds nothing.
  EXPECT_EQ(dafndfcb(lib, &r, &found), 0);
  EXPECT_EQ(found, f);
  EXPECT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
  EXPECT_EQ(dafndfcb(lib, &r, &found), DA_RC_NOFCB);
}

TEST_F(DaFcb, DiscardingReleaseLeavesEveryByte) {
  create("t1");
  // Taken once create has released the table. A byte written by the open itself would also show as
  // a difference, hence the request without a refresh.
  auto before = snapshot();
  da_openreq_t r = request("t1", 2);
  r.options = 0x10 | DA_OPT_NOREV;  // no header refresh at the open
  da_fcb_t *f = nullptr;
  ASSERT_EQ(daopfcb(lib, &r, nullptr, &f), 0);
  f->hdr.rows = 1234;
  f->owner.text[0] = 'X';
  f->dsfhead.cflag |= 1;
  // All three changed parts are marked for writing; without the marks, unchanged files would prove
  // nothing about the discard.
  f->dirty |= DA_DIRTY_DSHDR | DA_DIRTY_DSFHEAD | DA_DIRTY_OWNER;
  ASSERT_EQ(dafrfcb(f, DA_FR_DISCARD), 0);
  EXPECT_EQ(snapshot(), before);

  // The same changes released with write-back reach the file.
  ASSERT_EQ(daopfcb(lib, &r, nullptr, &f), 0);
  // The discarded block took its changes with it, so the row count is set again on the new one.
  f->hdr.rows = 1234;
  f->dirty |= DA_DIRTY_DSHDR;
  ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
  r.mode = 0;
  ASSERT_EQ(daopfcb(lib, &r, nullptr, &f), 0);
  EXPECT_EQ(f->hdr.rows, 1234);
  EXPECT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
}

TEST_F(DaFcb, RevisionUpdateRenamesEveryComponent) {
  create("t2");
  auto names = [&] {
    std::set<std::string> s;
    for (const auto &e : std::filesystem::directory_iterator(dir)) s.insert(e.path().filename().string());
    return s;
  };
  const auto before = names();
  da_openreq_t r = request("t2", 2);
  da_fcb_t *f = nullptr;
  const int32_t saved = da_gcb->revnumupdate;
  da_gcb->revnumupdate = 0;
  ASSERT_EQ(daopfcb(lib, &r, nullptr, &f), 0);
  ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
  EXPECT_EQ(names(), before);  // off: nothing is revised

  da_gcb->revnumupdate = 1;
  ASSERT_EQ(daopfcb(lib, &r, nullptr, &f), 0);
  // Read while the block is still open, since f is gone after the release.
  const int32_t rev0 = f->dpf->revision;
  ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
  // The setting is shared by the whole process and is put back only after the release, which has
  // to see it switched on.
  da_gcb->revnumupdate = saved;
  const auto after = names();
  EXPECT_NE(after, before);
  // Every data partition now carries the next revision; the table opens without a revision mismatch.
  int dpfs = 0;
  for (const std::string &n : after) {
    if (n.rfind("t2.dpf.", 0) != 0) continue;
    ++dpfs;
    char buf[64];
    // With rev0 at 1, for example, each data partition's name must contain ".2.vorn9".
    std::snprintf(buf, sizeof buf, ".%d.vorn9", rev0 + 1);
    EXPECT_NE(n.find(buf), std::string::npos) << n;
  }
  // Without this, the loop would pass if no name began with "t2.dpf.".
  EXPECT_GE(dpfs, 1);
  r.mode = 0;
  ASSERT_EQ(daopfcb(lib, &r, nullptr, &f), 0);
  EXPECT_EQ(f->dpf->revision, rev0 + 1);
  EXPECT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
}

TEST_F(DaFcb, RefusedOpensLeaveNoBlock) {
  create("t3");
  // A directory record of level 0x0502 is refused.
  std::string mdf;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("t3.mdf", 0) == 0) mdf = e.path().string();
  ASSERT_FALSE(mdf.empty());
  da_openreq_t r = request("t3", 0);
  da_fcb_t *f = nullptr;
  ASSERT_EQ(daopfcb(lib, &r, nullptr, &f), 0);
  // Kept before the release, because the patch below needs the offset when the block no longer
  // exists.
  const int64_t diroff = f->diroff;
  EXPECT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
  std::vector<uint8_t> bytes = datest::file_bytes(mdf);
  ASSERT_GT(bytes.size(), static_cast<size_t>(diroff + 4));
  dale_put16(bytes.data() + diroff + 2, 0x0502);
  // Mode r+b overwrites in place; only the two bytes at diroff + 2 differ from what was there.
  FILE *fp = fopen(mdf.c_str(), "r+b");
  ASSERT_NE(fp, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), fp);
  fclose(fp);
  EXPECT_EQ(daopfcb(lib, &r, nullptr, &f), hs_rc(0x80000212));
  EXPECT_TRUE(lib->list2.empty());
  // No such table; and a create without an encoding.
  da_openreq_t missing = request("nosuch", 0);
  EXPECT_LT(daopfcb(lib, &missing, nullptr, &f), 0);
  da_openreq_t noenc = request("t4", 1);
  // The request still carries the encoding name, so this shows that the name does not stand in for
  // the number.
  noenc.encnum = 0;
  EXPECT_EQ(dacrfcb(lib, &noenc, nullptr, &f), hs_rc(0x80000258));
  EXPECT_TRUE(lib->list2.empty());
  // A second create of an existing table fails.
  da_openreq_t again = request("t3", 1);
  EXPECT_EQ(dacrfcb(lib, &again, nullptr, &f), hs_rc(0x8000021C));
  EXPECT_TRUE(lib->list2.empty());
}

TEST_F(DaFcb, UnnamedTablesGetUniqueNames) {
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    da_openreq_t r = request("", 1);
    da_fcb_t *f = nullptr;
    ASSERT_EQ(dacrfcb(lib, &r, nullptr, &f), 0);
    ASSERT_EQ(r.namelen, 17);
    EXPECT_EQ(r.name[0], '$');
    // The create wrote the generated name back into the request. It is taken by its length of 17,
    // not up to a terminator.
    seen.insert(std::string(r.name, 17));
    ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(DaFcb, AccessTextIsStoredOnlyAsAVerifier) {
  create("t5", DA_OPT_STOREACC, "s3cretpass");
  for (const auto &[name, bytes] : snapshot()) {
    // Built from the byte range, so zero bytes do not end the search early. Looking for the first
    // six characters also catches text stored only in part.
    std::string s(bytes.begin(), bytes.end());
    EXPECT_EQ(s.find("s3cret"), std::string::npos) << name;
  }
  da_openreq_t r = request("t5", 0);
  da_fcb_t *f = nullptr;
  ASSERT_EQ(daopfcb(lib, &r, nullptr, &f), 0);
  EXPECT_TRUE(f->hdr.flags & DA_HF_ACCESS);
  EXPECT_EQ(f->keylen, 0);  // the opener brought no text, and none is taken from the header
  // The full text matches; a last letter in the other case and a correct but shorter beginning are
  // both refused.
  EXPECT_EQ(dachkacc(f, "s3cretpass", 10, true), 0);
  EXPECT_EQ(dachkacc(f, "s3cretpasS", 10, true), DA_RC_BADACCESS);
  EXPECT_EQ(dachkacc(f, "s3cret", 6, true), DA_RC_BADACCESS);
  EXPECT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
}
