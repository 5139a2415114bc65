// The ends of a supervisor thread: a login thread's clean-up releases the control-block lock it holds and
// its connection, and a fault or an uncaught exception in any thread runs that clean-up and then the
// supervisor's exception handler, which ends the process with exit code 1.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "hpsgcb.h"
#include "hpslog.h"
#include "hsglobal.h"
#include "hsshm.h"

namespace {

struct Keys {
  Keys() {
    EXPECT_EQ(hsgblinit(), 0);
    if (hs_abort_routine_key == nullptr) hskeycreate(&hs_abort_routine_key, nullptr);
    hps_key_clean = hs_abort_routine_key;
    if (hps_key_conn == nullptr) hskeycreate(&hps_key_conn, nullptr);
    if (hps_key_buf == nullptr) hskeycreate(&hps_key_buf, nullptr);
  }
};

struct Login {
  int peer;
  bool fault;
};

void *loginthread(void *arg) {
  auto *l = static_cast<Login *>(arg);
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  l->peer = sv[1];
  ZORCONN *c = hpsconnnew(hps_gcb, "SCON");
  c->client_sock = sv[0];
  hskeyset(hps_key_clean, reinterpret_cast<void *>(hpsthrclean));
  hskeyset(hps_key_conn, c);
  hskeyset(hps_key_buf, std::malloc(64));
  hpslock(hps_gcb);
  if (l->fault) throw std::runtime_error("login thread dies holding the lock");
  hpsthrclean();
  return nullptr;
}

TEST(HpsThrClean, ReleasesTheLockAndTheConnectionOfItsThread) {
  Keys k;
  hps_gcb_t gcb;
  hsmutexinit(&gcb.lock, nullptr, "test");
  hps_gcb = &gcb;
  Login l{-1, false};
  hs_thread_t *t = nullptr;
  ASSERT_EQ(hsthrcreate(nullptr, nullptr, loginthread, &l, 0, &t), 0);
  ASSERT_EQ(hsthrjoin(t, &t, nullptr), 0);
  EXPECT_EQ(gcb.lock_owner.load(), nullptr);
  hpslock(&gcb);  // free again
  hpsunlock(&gcb);
  pollfd p{l.peer, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  char b;
  EXPECT_EQ(recv(l.peer, &b, 1, 0), 0);  // the client connection was closed
  close(l.peer);
  hps_gcb = nullptr;
  hslockdel(&gcb.lock);
}

void dieinlogin() {
  dup2(2, 1);
  auto *gcb = new hps_gcb_t;
  hsmutexinit(&gcb->lock, nullptr, "test");
  gcb->levels[0] = hsshmget(1, 4096, 0600);
  gcb->levels[3] = gcb->levels[0];
  hps_gcb = gcb;
  hsexchandover(hpsexit);
  Login l{-1, true};
  hs_thread_t *t = nullptr;
  hsthrcreate(nullptr, nullptr, loginthread, &l, 0, &t);
  hsthrjoin(t, &t, nullptr);
  std::exit(0);  // not reached
}

TEST(HpsThrClean, AnExceptionInAnyThreadEndsTheSupervisorThroughItsHandler) {
  Keys k;
  EXPECT_EXIT(dieinlogin(), ::testing::ExitedWithCode(1), "VORNSRV- In main exit handler handling signal");
}

}  // namespace
