// Names the kernel reads from the local file system and hands out as 16-bit text: directory entries of the
// file service and listings of the Hadoop file-system stand-in. A file name is any byte string; bytes that
// are not well-formed UTF-8 must come out as U+FFFD, never as another character ("/", "." or NUL), so that a
// listed name never names another file.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qvhdfs.h"
#include "qvioe.h"
#include "qvkernel.h"
#include "qvtestboot.h"

namespace {

int setroot(qv_kernel_t *) { return 0; }

struct NameCase {
  const char *bytes;    // the file name on disk
  const char16_t *text;  // the name as the kernel hands it out
};
const NameCase kNames[] = {
    {"plain", u"plain"},
    {"caf\xC3\xA9", u"caf\u00E9"},
    {"smile\xF0\x9F\x98\x80", u"smile\U0001F600"},
    {"a\xC0\xAF" "b", u"a\uFFFD\uFFFDb"},                   // overlong "/"
    {"up\xC0\xAE\xC0\xAE", u"up\uFFFD\uFFFD\uFFFD\uFFFD"},  // overlong ".."
    {"n\xC0\x80z", u"n\uFFFD\uFFFDz"},                      // overlong NUL
    {"s\xE0\x80\xAF", u"s\uFFFD\uFFFD\uFFFD"},              // three-byte overlong "/"
    {"h\xED\xA0\x80", u"h\uFFFD\uFFFD\uFFFD"},              // a surrogate
    {"m\xF4\x90\x80\x80", u"m\uFFFD\uFFFD\uFFFD\uFFFD"},    // above U+10FFFF
    {"c\x80zz", u"c\uFFFDzz"},                              // a stray continuation byte
    {"t\xE2\x82", u"t\uFFFD"},                              // cut short at the end
    {"k\xC3q", u"k\uFFFDq"},                                // cut short by a plain byte
    {"f\xFF", u"f\uFFFD"},
};

class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtestboot(&module_, &root_, setroot);
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/qvnamesXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    ASSERT_TRUE(std::filesystem::create_directory(top_ + "/x"));
    for (const NameCase &c : kNames) {
      int fd = open((top_ + "/x/" + c.bytes).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << c.bytes;
      close(fd);
    }
  }
  void TearDown() override {
    if (!top_.empty()) std::filesystem::remove_all(top_);
    void *module = nullptr;
    if (root_ != nullptr) {
      EXPECT_EQ(root_->ops->release(root_, setroot, &module), QV_OK);
    }
  }
  static std::vector<std::u16string> expected(const std::u16string &prefix) {
    std::vector<std::u16string> want;
    for (const NameCase &c : kNames) want.push_back(prefix + c.text);
    std::sort(want.begin(), want.end());
    return want;
  }
  void *module_ = nullptr;
  qv_kernel_t *root_ = nullptr;
  std::string top_;
};

TEST_F(Names, DirectoryEntriesOfTheFileService) {
  qv_ext_t *e = nullptr;
  ASSERT_EQ(root_->ops->extload(root_, "qvioe", 5, nullptr, &e), QV_OK);
  const auto *ops = static_cast<const qv_ioe_ops *>(e->iface);
  const std::string dir = top_ + "/x";
  const std::u16string wdir(dir.begin(), dir.end());  // the temporary directory's name is ASCII
  qv_iodir_t *d = nullptr;
  ASSERT_EQ(ops->opendir(e, wdir.c_str(), "t", &d), QV_OK);
  std::vector<std::u16string> got;
  char16_t name[64];
  size_t len = 0;
  while (d->ops->next(d, name, 64, &len) == QV_OK && len > 0) got.emplace_back(name, len);
  EXPECT_EQ(d->ops->close(d), QV_OK);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected(u""));
  EXPECT_EQ(e->ops->release(e), QV_OK);
}

TEST_F(Names, ListingsOfTheHadoopFileSystem) {
  qv_ext_t *e = nullptr;
  ASSERT_EQ(root_->ops->extload(root_, "qvhdfs", 6, nullptr, &e), QV_OK);
  const auto *fs = static_cast<const qv_hdfs_t *>(e->iface);
  qv_hconn_t *c = nullptr;
  ASSERT_EQ(fs->connect(top_.c_str(), nullptr, &c), QVH_OK);
  qv_hinfo_t *list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(c->ops->list(c, u"/x", &list, &count), QVH_OK);
  std::vector<std::u16string> got;
  for (int32_t i = 0; i < count; ++i) got.emplace_back(list[i].path);
  c->ops->freelist(list, count);
  c->ops->disconnect(c);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected(u"/x/"));
  EXPECT_EQ(e->ops->release(e), QV_OK);
}

}  // namespace
