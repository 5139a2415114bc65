// The metadata-server client's handling of the record's password: whatever becomes of the attempt, no block
// the client frees still holds the password in the clear. A stand-in server on a real socket answers the
// client's first message and refuses its proof; the test's operator delete looks into every block freed on
// the client's thread while the attempt runs.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "qvjirx.h"
#include "qvkernel.h"
#include "qvtestboot.h"

namespace {

constexpr char kPassword[] = "Secret-Passw0rd-That-Is-Longer-Than-A-Short-String";
constexpr char kMark[] = "Secret-Passw0rd";  // the part looked for

thread_local bool t_watch = false;  // only the client's thread, only during the attempt
int g_found = 0;

void look(void *p) {
  if (p == nullptr || !t_watch) return;
  if (memmem(p, malloc_usable_size(p), kMark, sizeof kMark - 1) != nullptr) ++g_found;
}

using del_fn = void (*)(void *);
using sdel_fn = void (*)(void *, std::size_t);
del_fn next_delete() {
  static del_fn f = reinterpret_cast<del_fn>(dlsym(RTLD_NEXT, "_ZdlPv"));
  return f;
}
sdel_fn next_sized_delete() {
  static sdel_fn f = reinterpret_cast<sdel_fn>(dlsym(RTLD_NEXT, "_ZdlPvm"));
  return f;
}

}  // namespace

// Every block freed with delete passes through here (the module's too: it binds to the program's operator).
void operator delete(void *p) noexcept {
  look(p);
  next_delete()(p);
}
void operator delete(void *p, std::size_t n) noexcept {
  look(p);
  next_sized_delete()(p, n);
}

namespace {

int setroot(qv_kernel_t *) { return 0; }

bool sendframe(int s, const std::string &m) {
  uint32_t n = htonl(static_cast<uint32_t>(m.size()));
  std::string f(reinterpret_cast<const char *>(&n), 4);
  f += m;
  return send(s, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
}
bool recvframe(int s, std::string *m) {
  uint32_t n = 0;
  if (recv(s, &n, 4, MSG_WAITALL) != 4) return false;
  m->assign(ntohl(n), '\0');
  return m->empty() || recv(s, m->data(), m->size(), MSG_WAITALL) == static_cast<ssize_t>(m->size());
}

class Jirx : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtestboot(&module_, &root_, setroot);
    if (HasFatalFailure()) return;
    ASSERT_EQ(root_->ops->extload(root_, "qvjirx", 6, nullptr, &ext_), QV_OK);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
    socklen_t al = sizeof a;
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &al), 0);
    port_ = ntohs(a.sin_port);
  }
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
    if (ext_ != nullptr) {
      EXPECT_EQ(ext_->ops->release(ext_), QV_OK);
    }
    void *module = nullptr;
    if (root_ != nullptr) {
      EXPECT_EQ(root_->ops->release(root_, setroot, &module), QV_OK);
    }
  }
  // One attempt with `password` against a server that sends its first message and refuses the proof;
  // returns the status and the number of freed blocks that held the password.
  qv_rc_t attempt(const std::u16string &password, bool serve, int *found) {
    std::thread server;
    if (serve) {
      server = std::thread([this] {
        int s = accept(listener_, nullptr, nullptr);
        if (s < 0) return;
        std::string m;
        if (recvframe(s, &m)) {
          std::string nonce = m.substr(m.find(",r=") + 3);
          if (sendframe(s, "r=" + nonce + "srv,s=c2FsdHNhbHQ=,i=1") && recvframe(s, &m)) sendframe(s, "e=invalid-proof");
        }
        close(s);
      });
    }
    qv_jirxinfo_t info{};
    info.server = u"127.0.0.1";
    info.serverlen = 9;
    info.port = port_;
    info.principal = u"bob";
    info.principallen = 3;
    info.password = password.c_str();
    info.passwordlen = static_cast<int32_t>(password.size());
    qv_jirxconn_t *conn = nullptr;
    const auto *ops = static_cast<const qv_jirx_ops *>(ext_->iface);
    g_found = 0;
    t_watch = true;
    qv_rc_t rc = ops->connect(ext_, &info, nullptr, &conn);
    t_watch = false;
    *found = g_found;
    if (server.joinable()) server.join();
    if (conn != nullptr) conn->ops->release(conn);
    return rc;
  }
  void *module_ = nullptr;
  qv_kernel_t *root_ = nullptr;
  qv_ext_t *ext_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
};

TEST_F(Jirx, NoFreedBlockHoldsThePassword) {
  const std::u16string pw(kPassword, kPassword + sizeof kPassword - 1);
  int found = -1;
  // A whole exchange that the server refuses.
  EXPECT_EQ(attempt(pw, true, &found), QV_JIRX_REFUSED);
  EXPECT_EQ(found, 0);
  // A password with an unpaired surrogate is refused after part of it was converted.
  EXPECT_EQ(attempt(pw + u'\xD800' + u"x", false, &found), QV_E_INVALID);
  EXPECT_EQ(found, 0);
}

}  // namespace
