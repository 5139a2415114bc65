// The temporary B-tree index on real work files: two million random keys inserted and scanned in order,
// lookups of absent and present keys, truncation, key checks, sequence numbers, and no work file left after
// a close or after the process holding it was killed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dapub.h"
#include "hsopt.h"
#include "optdef.h"
#include "xci.h"

namespace {

// A process option table for the life of the object, with the work path and the tree's memory limit set.
class XciOptions {
 public:
  XciOptions(const std::string &workpath, int32_t maxmemory) {
    // The block is made of 8-byte words so the table is aligned. The division rounds down, and the
    // added word covers the remainder: a size of 20 gives 3 words, 24 bytes.
    block_.resize(optblksz() / 8 + 1);
    tab_ = reinterpret_cast<hs_opttab_t *>(block_.data());
    EXPECT_EQ(optlayout(tab_), 0);
    EXPECT_EQ(optdefi(tab_), 0);
    // The previous table is saved before the new one is installed, so the destructor can put it
    // back.
    saved_ = hsopttab();
    hsoptset(tab_);
    const std::string quoted = "'" + workpath + "'";
    EXPECT_EQ(hsoptput(tab_, "WORKPATH", quoted.data(), static_cast<int32_t>(quoted.size())), 0);
    EXPECT_EQ(hsoptput(tab_, "XCI_MAXMEMORY", &maxmemory, 4), 0);
  }
  // Members are destroyed after this body runs, so the process has stopped using the table by the
  // time block_ frees its memory.
  ~XciOptions() { hsoptset(saved_); }

 private:
  std::vector<uint64_t> block_;
  hs_opttab_t *tab_ = nullptr;
  hs_opttab_t *saved_ = nullptr;
};

class Xci : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dainit(), 0);
    // mkdtemp writes the directory's name over the six X characters, so the template has to be a
    // writable array.
    char tmpl[] = "/tmp/g112xciXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    const char *old = getenv("TMPDIR");
    // The value is copied because the setenv below may invalidate the pointer getenv returned.
    // hadtmp is kept separately so that TearDown can tell a variable that was unset from one set
    // to an empty text.
    if (old != nullptr) oldtmp = old;
    hadtmp = old != nullptr;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  void TearDown() override {
    if (hadtmp)
      setenv("TMPDIR", oldtmp.c_str(), 1);
    else
      unsetenv("TMPDIR");
    std::filesystem::remove_all(dir);
  }
  // Counts work files directly in dir. The iteration does not descend, so files in a subdirectory
  // such as dir/work are not counted and need their own check.
  int workfiles() const {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().rfind("vornxcix_", 0) == 0) ++n;
    return n;
  }
  std::string dir, oldtmp;
  bool hadtmp = false;
};

TEST_F(Xci, TwoMillionKeysScanInOrder) {
  // The work path from the option (TMPDIR points elsewhere), and memory enough to hold the tree.
  const std::string work = dir + "/work";
  std::filesystem::create_directory(work);
  setenv("TMPDIR", "/nonexistent-g112", 1);
  XciOptions opts(work, 256 << 20);
  xci_t *h = nullptr;
  int32_t pg = 0;
  // The page size goes in as 0 and comes back as the size chosen. The 16 and the 8 are the lengths
  // of the keys and values inserted below.
  ASSERT_EQ(xciopen(&pg, 2, 16, XCI_F_REQUIRED, 8, &h), 0);
  EXPECT_EQ(pg, 8192);
  EXPECT_EQ(h->name.rfind(work + "/vornxcix_", 0), 0u) << h->name;
  EXPECT_TRUE(std::filesystem::is_empty(work));  // unlinked at once
  constexpr size_t N = 2000000;
  std::vector<std::array<uint8_t, 16>> keys(N);
  // The fixed seed gives the same keys on each run, so a failure at some index can be repeated.
  std::mt19937_64 rng(2);
  for (size_t i = 0; i < N; ++i) {
    const uint64_t a = rng(), b = rng();
    std::memcpy(keys[i].data(), &a, 8);
    std::memcpy(keys[i].data() + 8, &b, 8);
    // The value is the insertion index, which lets the scan detect a value returned with the wrong
    // key.
    const uint64_t v = i;
    ASSERT_EQ(xciinsv(h, keys[i].data(), 16, &v), 0) << i;
  }
  std::vector<std::pair<std::array<uint8_t, 16>, uint64_t>> want(N);
  for (size_t i = 0; i < N; ++i) want[i] = {keys[i], i};
  // Arrays of uint8_t compare as unsigned bytes from the first one on, which is the order expected
  // of the index.
  std::sort(want.begin(), want.end());
  ASSERT_EQ(xcikey(h, nullptr, 0, 0, nullptr, 0, 0), 0);
  std::array<uint8_t, 16> k;
  uint64_t v = 0;
  size_t n = 0;
  hs_rc_t rc;
  // The loop ends on any nonzero code. The check after it tells the normal end, XCI_RC_MORE, from
  // a failure.
  while ((rc = xcigetn(h, k.data(), nullptr, &v)) == 0) {
    ASSERT_LT(n, N);
    ASSERT_EQ(k, want[n].first) << n;
    ASSERT_EQ(v, want[n].second) << n;
    ++n;
  }
  EXPECT_EQ(rc, XCI_RC_MORE);
  EXPECT_EQ(n, N);
  // From a key: the first entry at or after it.
  std::array<uint8_t, 16> mid = want[N / 2].first;
  // There is no stop key here, yet its length is still given as 16, equal to the start key's. The
  // first fetch returns entry 1000000 itself and the next one entry 1000001.
  ASSERT_EQ(xcikey(h, mid.data(), 16, 0, nullptr, 16, 0), 0);
  ASSERT_EQ(xcigetn(h, k.data(), nullptr, &v), 0);
  EXPECT_EQ(k, want[N / 2].first);
  ASSERT_EQ(xcigetn(h, k.data(), nullptr, &v), 0);
  EXPECT_EQ(k, want[N / 2 + 1].first);
  EXPECT_EQ(xciclose(h), 0);
  EXPECT_EQ(workfiles(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(work));
}

TEST_F(Xci, LookupsInsertsTruncationAndChecks) {
  xci_t *h = nullptr;
  EXPECT_EQ(xciopen(nullptr, 2, 8, XCI_F_REQUIRED, 4, nullptr), XCI_RC_NOHANDLE);
  EXPECT_EQ(xciopen(nullptr, 1, 8, XCI_F_REQUIRED, 4, &h), XCI_RC_BADARG);
  // Exactly one of XCI_F_REQUIRED and XCI_F_REFUSED has to be given: neither is refused here, and
  // both on the next line.
  EXPECT_EQ(xciopen(nullptr, 2, 8, 0, 4, &h), XCI_RC_BADARG);
  EXPECT_EQ(xciopen(nullptr, 2, 8, XCI_F_REQUIRED | XCI_F_REFUSED, 4, &h), XCI_RC_BADARG);
  ASSERT_EQ(xciopen(nullptr, 2, 8, XCI_F_REQUIRED, 4, &h), 0);
  // The bytes not listed are zeros, so the two 8-byte keys differ in their fourth byte alone.
  const char a[8] = {'k', 'e', 'y', 'a'}, b[8] = {'k', 'e', 'y', 'b'};
  int32_t v1 = 11, v2 = 22, got = 0;
  ASSERT_EQ(xciinsv(h, a, 8, &v1), 0);
  // An exact lookup gives the same key at both ends with 'E'. Setting the range succeeds even for
  // an absent key; the fetch is what reports the absence.
  EXPECT_EQ(xcikey(h, b, 8, 'E', b, 8, 'E'), 0);
  EXPECT_EQ(xcigetn(h, nullptr, nullptr, &got), XCI_RC_MORE);  // absent
  EXPECT_EQ(xciinsv(h, a, 8, &v2), XCI_RC_PRESENT);
  EXPECT_EQ(xcikey(h, a, 8, 'E', a, 8, 'E'), 0);
  int32_t len = 0;
  EXPECT_EQ(xcigetn(h, nullptr, &len, &got), 0);
  EXPECT_EQ(got, 11);  // the value is unchanged
  EXPECT_EQ(len, 8);
  // Key checks.
  EXPECT_EQ(xcikey(h, a, 8, 'E', a, 4, 'E'), XCI_RC_BADARG);
  EXPECT_EQ(xcikey(h, a, 8, 'E', b, 8, 'E'), XCI_RC_BADARG);
  EXPECT_EQ(xcikey(h, a, 8, 'E', a, 8, 'G'), XCI_RC_BADARG);
  // A 9-byte key is longer than the 8 the index was opened with.
  EXPECT_EQ(xcikey(h, a, 9, 'E', a, 9, 'E'), XCI_RC_BADARG);
  // Truncation empties it; it takes inserts again.
  ASSERT_EQ(xciinsv(h, b, 8, &v2), 0);
  ASSERT_EQ(xcitrnc(h), 0);
  EXPECT_EQ(xcikey(h, a, 8, 'E', a, 8, 'E'), 0);
  EXPECT_EQ(xcigetn(h, nullptr, nullptr, &got), XCI_RC_MORE);
  EXPECT_EQ(xcikey(h, nullptr, 0, 0, nullptr, 0, 0), 0);
  EXPECT_EQ(xcigetn(h, nullptr, nullptr, &got), XCI_RC_MORE);
  // This key was in the index before the truncation, so a result of 0 instead of XCI_RC_PRESENT
  // shows that it was forgotten.
  ASSERT_EQ(xciinsv(h, b, 8, &v2), 0);
  EXPECT_EQ(xcikey(h, nullptr, 0, 0, nullptr, 0, 0), 0);
  char k[8];
  EXPECT_EQ(xcigetn(h, k, nullptr, &got), 0);
  EXPECT_EQ(std::memcmp(k, b, 8), 0);
  EXPECT_EQ(got, 22);
  // A second open takes the next sequence number.
  xci_t *h2 = nullptr;
  ASSERT_EQ(xciopen(nullptr, 2, 8, XCI_F_REQUIRED, 4, &h2), 0);
  // The number follows the last dot of the name, so a dot in the directory part does no harm: a
  // name ending in "vornxcix_50.3" gives 3.
  const auto seq = [](const std::string &name) { return std::stoi(name.substr(name.rfind('.') + 1)); };
  EXPECT_EQ(seq(h2->name), seq(h->name) + 1);
  EXPECT_EQ(h2->name.rfind(dir + "/vornxcix_" + std::to_string(getpid()) + ".", 0), 0u) << h2->name;
  EXPECT_EQ(xciclose(h2), 0);
  EXPECT_EQ(xciclose(h), 0);
  EXPECT_EQ(xciclose(nullptr), XCI_RC_NOHANDLE);
  EXPECT_EQ(xcitrnc(nullptr), XCI_RC_NOHANDLE);
}

TEST_F(Xci, NoWorkFileSurvivesAKilledHolder) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    xci_t *h = nullptr;
    char c = xciopen(nullptr, 2, 8, XCI_F_REQUIRED, 8, &h) == 0 ? 'y' : 'n';
    const char key[8] = {1};
    const uint64_t v = 5;
    if (c == 'y' && xciinsv(h, key, 8, &v) != 0) c = 'n';
    (void)!write(ready[1], &c, 1);
    // The child must not return into the test runner, so it waits here until it is killed. The
    // loop is needed because pause returns after a handled signal.
    for (;;) pause();
  }
  // With the parent's write end closed, the read below returns 0 if the child dies early, instead
  // of blocking forever.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(workfiles(), 0);  // the holder has it open, but it has no name
  // SIGKILL cannot be caught, so no cleanup code of the child runs. The wait then makes sure the
  // process is gone before the last count.
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(workfiles(), 0);
}

}  // namespace
