// The client thread over real loopback connections: greeting, unknown and empty ids, refused totals, the
// connection end freeing the block, the method thread under an idle timeout, two method-thread requests in
// turn, the resume condition halting a request until the operator resumes, the watch before the select, and
// the fatal signal mapping.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "dapub.h"
#include "hpdbase.h"
#include "hpsock.h"
#include "hptest.h"
#include "hsmempool.h"
#include "hssock.h"
#include "vvgcb.h"

namespace {

std::string req(int32_t id, uint32_t total, const char tag[4], const std::string &body = "") {
  std::string s(12, '\0');
  std::memcpy(&s[0], &id, 4);
  std::memcpy(&s[4], &total, 4);
  std::memcpy(&s[8], tag, 4);
  return s + body;
}
std::string meth(int32_t id, const std::string &body = "") {
  return req(id, static_cast<uint32_t>(12 + body.size()), "METH", body);
}

struct reply_t {
  int32_t kind = 0;
  uint32_t status = 0;
  std::string rest;
  bool eof = false;
};
reply_t readreply(int s) {
  reply_t r;
  std::string h = hptest::readn(s, 20);
  if (h.size() != 20) {
    r.eof = true;
    return r;
  }
  r.kind = hptest::le32(h, 0);
  r.status = static_cast<uint32_t>(hptest::le32(h, 12));
  r.rest = hptest::readn(s, static_cast<size_t>(hptest::le32(h, 4) - 20));
  return r;
}

int32_t live() {
  hslock(&hpgcblist.mutex);
  int32_t n = hpgcblist.live;
  hsunlock(&hpgcblist.mutex);
  return n;
}
// Waits (at most 20 s) until cond() holds.
template <typename F>
bool waitfor(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Handlers: id 3 inline answers "body=<its body>"; id 18 in the method thread waits at a gate first.
int g_gate[2] = {-1, -1};
std::atomic<int> g_running{0}, g_overlap{0};
void settext(hp_methcall_t *call, const std::string &text) {
  call->text = static_cast<char *>(hsmemget(text.size() + 1));
  std::memcpy(call->text, text.c_str(), text.size() + 1);
  call->status = hs_rc(0x80000001);
}
void echo_handler(hp_methcall_t *call) {
  int64_t n = call->hdr->length - 12;
  std::string body(static_cast<size_t>(n), '\0');
  if (n > 0 && hpsnrecv(call->gcb, &body[0], n) != n) return;
  settext(call, "body=" + body);
}
void gated_handler(hp_methcall_t *call) {
  if (g_running.fetch_add(1) != 0) g_overlap++;
  char c;
  if (read(g_gate[0], &c, 1) != 1) c = 0;
  g_running--;
  settext(call, "thread=" + std::string(call->gcb->rcvbuf, static_cast<size_t>(call->hdr->length - 12)));
}

// A connection served by its own client thread: the block is linked into the process list and freed by
// the thread's exit handler.
struct Served {
  int peer = -1;
  HPDGCB *gcb = nullptr;
  explicit Served(void (*setup)(HPDGCB *) = nullptr) {
    EXPECT_EQ(dainit(), 0);
    EXPECT_EQ(vvinit(), 0);
    EXPECT_EQ(hpgcblistinit(), 0);
    HPDGCB *tmpl = hpgcbnew();
    std::memcpy(tmpl->user, "TESTER  ", 9);
    std::strcpy(tmpl->label, "test connection");
    tmpl->minportno = tmpl->maxportno = -1;
    EXPECT_EQ(hpgcbdup(tmpl, nullptr, &gcb), 0);
    hpgcbfree(tmpl);
    gcb->meth[3] = hp_methent_t{echo_handler, 0};
    gcb->meth[8] = hp_methent_t{nullptr, 0};
    gcb->meth[18] = hp_methent_t{gated_handler, HP_METH_THREAD};
    gcb->meth[33] = hp_methent_t{echo_handler, 0};
    if (setup != nullptr) setup(gcb);
    int port = 0;
    int l = hptest::listener("127.0.0.1", &port);
    peer = hptest::connect_to(port);
    gcb->sock = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    EXPECT_EQ(hpthrstart(gcb), 0);
    std::string greeting = hptest::readn(peer, 60);
    EXPECT_EQ(greeting.substr(0, 4), "5.2 ");
    EXPECT_EQ(hptest::be32(greeting, 40), 52u);
  }
  void send(const std::string &s) const { hptest::writeall(peer, s.data(), s.size()); }
  ~Served() { close(peer); }
};

TEST(ZorThread, RequestStreams) {
  struct Case {
    const char *name;
    std::string stream;
    std::vector<std::string> texts;  // the reply texts in order ("" any status reply)
    bool ends;                       // the server ends the connection after them
  } cases[] = {
      {"ids 124 and -1 keep the connection",
       meth(124) + meth(-1) + meth(3, "after"),
       {"Operation (124) not supported on Server", "Operation (-1) not supported on Server", "body=after"}, false},
      {"an empty id's body is drained", meth(8, std::string(5000, 'x')) + meth(3, "next"), {"", "body=next"}, false},
      {"id 200 without METH ends it", req(200, 12, "XXXX") + meth(3, "never"), {""}, true},
      {"total 11 ends it without a reply", req(3, 11, "METH") + meth(3, "never"), {}, true},
      {"total 2^31-1 ends it without a reply", req(3, 0x7fffffff, "METH") + meth(3, "never"), {}, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    int32_t before = live();
    {
      Served s;
      EXPECT_EQ(live(), before + 1);
      s.send(k.stream);
      for (const std::string &t : k.texts) {
        reply_t r = readreply(s.peer);
        ASSERT_FALSE(r.eof);
        EXPECT_EQ(r.kind, 16);
        EXPECT_NE(r.rest.find(t), std::string::npos) << r.rest;
        if (k.ends) {
          EXPECT_EQ(r.rest.find("Operation ("), std::string::npos) << "the status code's own text";
        }
      }
      if (k.ends) {
        EXPECT_TRUE(readreply(s.peer).eof);
      } else {
        shutdown(s.peer, SHUT_WR);  // the client leaves: the server ends the connection too
        EXPECT_TRUE(readreply(s.peer).eof);
      }
    }
    EXPECT_TRUE(waitfor([&] { return live() == before; })) << "the exit handler frees the block";
  }
}

TEST(ZorThread, MethodThreadOutlivesTheIdleTimeoutAndRunsInTurn) {
  ASSERT_EQ(pipe(g_gate), 0);
  int32_t before = live();
  hp_idletimeout = 1;
  {
    Served s;
    s.send(meth(18, "one") + meth(18, "two"));
    // Longer than the idle timeout: the running method thread keeps the connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(live(), before + 1);
    ASSERT_EQ(write(g_gate[1], "ab", 2), 2);
    reply_t r = readreply(s.peer);
    EXPECT_NE(r.rest.find("thread=one"), std::string::npos) << r.rest;
    r = readreply(s.peer);
    EXPECT_NE(r.rest.find("thread=two"), std::string::npos) << r.rest;
    EXPECT_EQ(g_overlap.load(), 0) << "the second waited for the first";
    s.send(meth(3, "alive"));
    r = readreply(s.peer);
    EXPECT_NE(r.rest.find("body=alive"), std::string::npos) << r.rest;
    // Now idle: the server disconnects on its own.
    EXPECT_TRUE(readreply(s.peer).eof);
  }
  EXPECT_TRUE(waitfor([&] { return live() == before; }));
  hp_idletimeout = 0;
  close(g_gate[0]);
  close(g_gate[1]);
}

// The watch before the select changes only when the select returns. For each budget (one second: the
// client's next request, or its close, comes while the thread watches; 100 us: it comes in the blocking
// select; watching off), requests sent 20 ms and 150 ms after the last reply, a request whose body follows
// its header 20 ms later and the client's close are served as they are without it; and an idle connection
// still meets the idle timeout while the thread watches for a second before each select.
TEST(ZorThread, WatchBeforeTheSelectServesAsBefore) {
  struct Budget {
    const char *what;
    int32_t us;
  } budgets[] = {{"one second", 1000000}, {"100 us", 100}, {"off", 0}};
  auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  const int32_t before = live();
  for (const Budget &b : budgets) {
    SCOPED_TRACE(b.what);
    hssocksetspin(b.us);
    {
      Served s;
      for (int ms : {20, 150}) {
        pause(ms);
        const std::string text = "late " + std::to_string(ms);
        s.send(meth(3, text));
        reply_t r = readreply(s.peer);
        EXPECT_NE(r.rest.find("body=" + text), std::string::npos) << r.rest;
      }
      const std::string split = meth(3, "split");
      s.send(split.substr(0, 12));
      pause(20);
      s.send(split.substr(12));
      reply_t r = readreply(s.peer);
      EXPECT_NE(r.rest.find("body=split"), std::string::npos) << r.rest;
      pause(20);
      shutdown(s.peer, SHUT_WR);
      EXPECT_TRUE(readreply(s.peer).eof);
    }
    EXPECT_TRUE(waitfor([&] { return live() == before; })) << "the exit handler frees the block";
  }
  hssocksetspin(1000000);
  hp_idletimeout = 1;
  {
    Served s;
    s.send(meth(3, "then idle"));
    EXPECT_NE(readreply(s.peer).rest.find("body=then idle"), std::string::npos);
    EXPECT_TRUE(readreply(s.peer).eof) << "the server disconnects on its own";
  }
  EXPECT_TRUE(waitfor([&] { return live() == before; }));
  hp_idletimeout = 0;
  hssocksetspin(-1);
}

int g_oper[2] = {-1, -1};
void resume_on_33(HPDGCB *gcb) {
  gcb->resumecount = 2;
  gcb->resumemeth = 33;
  gcb->operpiperd = g_oper[0];
}

TEST(ZorThread, ResumeConditionHaltsTheSecondMatchingRequest) {
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_oper), 0);
  Served s(resume_on_33);
  s.send(meth(33, "a") + meth(3, "b") + meth(33, "c"));
  EXPECT_NE(readreply(s.peer).rest.find("body=a"), std::string::npos);
  EXPECT_NE(readreply(s.peer).rest.find("body=b"), std::string::npos);
  auto halted = [&] {
    hslock(&s.gcb->opermutex);
    const bool h = s.gcb->halted == 1;
    hsunlock(&s.gcb->opermutex);
    return h;
  };
  ASSERT_TRUE(waitfor(halted)) << "halted before the second id 33 is handled";
  hslock(&s.gcb->opermutex);
  s.gcb->operreq = 2;
  hsunlock(&s.gcb->opermutex);
  ASSERT_EQ(write(g_oper[1], "r", 1), 1);
  EXPECT_NE(readreply(s.peer).rest.find("body=c"), std::string::npos);
  EXPECT_EQ(s.gcb->resumecount, -1);
  close(g_oper[1]);
}

TEST(ZorThread, FatalConditionSignals) {
  struct Case {
    int code, signal, want;
  } cases[] = {{0, 99, 3}, {10, 99, 3}, {6, 99, 11}, {7, 99, 4}, {8, 99, 2}, {9, 99, 14}, {12, 99, 6},
               {1, 99, 8}, {5, 99, 8},  {11, 99, 8}, {13, 99, 99}, {106, 99, 11}, {150, 7, 7}};
  for (const Case &k : cases) EXPECT_EQ(hpfatalsig(k.signal, k.code), k.want) << k.code;
}

}  // namespace
