// The kernel's grid extensions: the grid kernel root "qvgrid" hands out the four grid extensions by name and
// nothing else, its pools, NLS objects and journals work, and the grid client's handle runs a grid of local
// node processes (here a shell script that echoes what it receives and logs its node number).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "hsgridk.h"
#include "qvkernel.h"
#include "qvtestboot.h"

namespace {

int setroot(qv_kernel_t *) { return 0; }

class QvGrid : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtestboot(&module_, &kernel_, setroot);
    if (HasFatalFailure()) return;
    ASSERT_EQ(kernel_->ops->extload(kernel_, "qvgrid", 6, nullptr, &ext_), QV_OK);
    root_ = static_cast<mgroot_t *>(const_cast<void *>(ext_->iface));
    char tmpl[] = "qvgrid.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    unsetenv("VORN_GRIDNODE");
    unsetenv("VORN_GRIDLOGS");
    if (ext_ != nullptr) ext_->ops->release(ext_);
    if (kernel_ != nullptr) kernel_->ops->release(kernel_, setroot, nullptr);
    std::system(("rm -rf " + dir_).c_str());
  }
  mgext_t *load(const char16_t *name) {
    int32_t n = 0;
    while (name[n] != 0) ++n;
    return root_->ops->extload(root_, name, n, nullptr);
  }
  // A node program: logs "<node> of <count>" to its log file, then echoes what the grid sends it.
  std::string node() {
    const std::string p = dir_ + "/node.sh";
    std::ofstream(p) << "#!/bin/sh\necho \"$1 of $2\" > \"$3\"\nexec /bin/cat <&3 >&3\n";
    chmod(p.c_str(), 0700);
    return p;
  }
  void *module_ = nullptr;
  qv_kernel_t *kernel_ = nullptr;
  qv_ext_t *ext_ = nullptr;
  mgroot_t *root_ = nullptr;
  std::string dir_;
};

TEST_F(QvGrid, RootHandsOutTheGridExtensionsOnly) {
  for (const char16_t *n : {u"qvperf", u"qvequ", u"qvmescl", u"qvvrnmpiclient"}) {
    mgext_t *e = load(n);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->ops, nullptr);
    e->destroy(e);
  }
  for (const char16_t *n : {u"qvgrid", u"qvels", u"qvperfX", u"qvper"}) EXPECT_EQ(load(n), nullptr);
  EXPECT_EQ(root_->ops->extload(root_, u"qvperf", 40, nullptr), nullptr);
  // The timers: the elapsed microseconds between two marks, and their sum.
  mgext_t *perf = load(u"qvperf");
  ASSERT_NE(perf, nullptr);
  const auto *p = static_cast<const mgperf_ops *>(perf->ops);
  mgtimer_t a{}, b{}, d{}, cum{};
  ASSERT_EQ(p->mark(perf, &a), 0);
  usleep(2000);
  ASSERT_EQ(p->mark(perf, &b), 0);
  ASSERT_EQ(p->elapsed(perf, &a, &b, &d), 0);
  EXPECT_GE(d.w[2], 2000);
  p->add(perf, &d, &cum, nullptr);
  p->add(perf, &d, &cum, nullptr);
  EXPECT_EQ(cum.w[2], 2 * d.w[2]);
  perf->destroy(perf);
  // The link exists only for a configuration.
  mgext_t *cl = load(u"qvmescl");
  ASSERT_NE(cl, nullptr);
  const auto *c = static_cast<const mgcl_ops *>(cl->ops);
  EXPECT_EQ(c->makelink(cl, nullptr, nullptr, 0), nullptr);
  const unsigned char cfg[64] = {};  // a configuration naming no grid handle
  mglink_t *l = c->makelink(cl, cfg, nullptr, 0);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->ops->wait(l), 0);
  EXPECT_EQ(l->ops->phase2(l, cfg), 0);
  l->ops->destroy(l);
  cl->destroy(cl);
}

TEST_F(QvGrid, PoolsJournalsAndNls) {
  const int64_t opts[2] = {};
  mgpool_t *pool = root_->ops->pool(root_, opts, "mesgrid");
  ASSERT_NE(pool, nullptr);
  auto *z = static_cast<unsigned char *>(pool->ops->alloc(pool, 4096, MG_POOL_ZERO));
  ASSERT_NE(z, nullptr);
  bool zero = true;
  for (int i = 0; i < 4096; ++i) zero = zero && z[i] == 0;
  EXPECT_TRUE(zero);
  pool->ops->free(pool, z);
  ASSERT_NE(pool->ops->alloc(pool, 100, 0), nullptr);  // goes with the pool
  pool->ops->destroy(pool);
  mgjournal_t *j = root_->ops->journal(root_, opts, "mesgrid");
  ASSERT_NE(j, nullptr);
  j->ops->write(j, 0, u"a note", 6);
  // Encodings of the system's table and the kernel's 16-bit form; an unknown number has none.
  EXPECT_EQ(root_->ops->encoding(root_, 123456, 0, j), nullptr);
  EXPECT_EQ(root_->ops->transcoder(root_, 123456, 20, 0, j), nullptr);
  mgnls_t *e = root_->ops->encoding(root_, 20, 0, j);
  ASSERT_NE(e, nullptr);
  e->ops->release(e);
  mgnls_t *t = root_->ops->transcoder(root_, 20, MG_ENC_KERNEL, 0, j);
  ASSERT_NE(t, nullptr);
  char16_t out[8] = {};
  int64_t n = -1;
  ASSERT_EQ(t->ops->convert(t, "n\xc3\xa9", 3, out, sizeof out, &n, 0), 0);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(std::u16string(out, 2), u"n\u00e9");
  EXPECT_NE(t->ops->convert(t, "\xff", 1, out, sizeof out, &n, 0), 0);  // not UTF-8
  EXPECT_NE(t->ops->convert(t, "abcdef", 6, out, 4, &n, 0), 0);         // no room
  t->ops->release(t);
}

TEST_F(QvGrid, ClientHandleRunsTheNodeProcesses) {
  mgext_t *client = load(u"qvvrnmpiclient");
  ASSERT_NE(client, nullptr);
  const auto *c = static_cast<const mgmpiclient_ops *>(client->ops);
  mggrid_t *g = c->handle(client);
  ASSERT_NE(g, nullptr);
  char16_t m0[] = u"n1.x", m1[] = u"../n2";
  char16_t *names[] = {m0, m1};
  g->ops->setmachines(g, names, 2);
  // Without a node program, or for another grid-side program, nothing starts.
  EXPECT_NE(g->ops->load(g, u"qvmesdat", 8, 1, 1), 0);
  setenv("VORN_GRIDNODE", node().c_str(), 1);
  setenv("VORN_GRIDLOGS", dir_.c_str(), 1);
  EXPECT_NE(g->ops->load(g, u"qvother", 7, 1, 1), 0);
  EXPECT_NE(g->ops->load(g, u"qvmesdat", 8, 2, 1), 0);  // three nodes, two machines
  EXPECT_NE(g->ops->push(g), 0);                         // no grid started
  ASSERT_EQ(g->ops->load(g, u"qvmesdat", 8, 1, 1), 0);
  // A command reaches every node; the first node's answer is read (here its echo).
  ASSERT_EQ(g->ops->write(g, "hello", 5), 0);
  ASSERT_EQ(g->ops->writenum(g, 0x01020304, 4), 0);
  ASSERT_EQ(g->ops->push(g), 0);
  char back[9] = {};
  ASSERT_EQ(g->ops->read(g, back, 9, nullptr), 0);
  EXPECT_EQ(std::string(back, 5), "hello");
  int32_t v = 0;
  std::memcpy(&v, back + 5, 4);
  EXPECT_EQ(v, 0x01020304);
  g->ops->stop(g);  // the nodes see the end of their input and are reaped
  std::string l0, l1;
  std::getline(std::ifstream(dir_ + "/n1.x.log"), l0);
  std::getline(std::ifstream(dir_ + "/_._n2.log"), l1);  // a machine name never leaves the log directory
  EXPECT_EQ(l0, "0 of 2");
  EXPECT_EQ(l1, "1 of 2");
  EXPECT_NE(g->ops->read(g, back, 1, nullptr), 0);
  g->ops->release(g);
  // A handle still alive when its client ends ends with it.
  mggrid_t *g2 = c->handle(client);
  ASSERT_NE(g2, nullptr);
  g2->ops->setmachines(g2, names, 1);
  ASSERT_EQ(g2->ops->load(g2, u"qvmesdat", 8, 0, 1), 0);
  client->destroy(client);
}

// A node that never reads its input does not hold the stop up: it is killed once its grace time passed.
TEST_F(QvGrid, StopKillsANodeThatDoesNotEnd) {
  const std::string p = dir_ + "/stuck.sh";
  std::ofstream(p) << "#!/bin/sh\necho $$ > \"$3\"\nexec /bin/sleep 600\n";
  chmod(p.c_str(), 0700);
  setenv("VORN_GRIDNODE", p.c_str(), 1);
  setenv("VORN_GRIDLOGS", dir_.c_str(), 1);
  mgext_t *client = load(u"qvvrnmpiclient");
  ASSERT_NE(client, nullptr);
  mggrid_t *g = static_cast<const mgmpiclient_ops *>(client->ops)->handle(client);
  ASSERT_NE(g, nullptr);
  char16_t m0[] = u"stuck";
  char16_t *names[] = {m0};
  g->ops->setmachines(g, names, 1);
  ASSERT_EQ(g->ops->load(g, u"qvmesdat", 8, 0, 1), 0);
  pid_t pid = 0;
  for (int i = 0; i < 500 && pid == 0; ++i) {
    std::ifstream in(dir_ + "/stuck.log");
    if (!(in >> pid)) pid = 0;
    if (pid == 0) usleep(10000);
  }
  ASSERT_GT(pid, 0);
  g->ops->stop(g);
  EXPECT_NE(kill(pid, 0), 0);  // killed and reaped
  g->ops->release(g);
  client->destroy(client);
}

}  // namespace
