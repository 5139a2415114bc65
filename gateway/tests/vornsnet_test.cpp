// The gateway program vornsnet as a process on 127.0.0.1 beside the real supervisor: its log through the
// real logger (the banner twice and the port line), a hundred concurrent scripted clients each running a
// query, SIGUSR1 leaving it serving, an oversized statement refused, and SIGTERM ending it and its logger.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "dasample.h"
#include "snetcli.h"

namespace {

using snettest::Bytes;
using snettest::Client;
using snettest::Hello;
using snettest::Reply;

// Suits prestart_, which takes the directory to write into. It returns void because
// ASSERT_NO_FATAL_FAILURE leaves by a plain return.
void mkfive(const std::string &dir) {
  std::vector<da_namestr_t> cols(5);
  dasample::columns(cols.data());
  std::vector<std::string> rows;
  for (int r = 0; r < 5; r++) {
    // The string is a raw buffer of kRowLen bytes, sized first because make_row writes into it in
    // place.
    std::string row(dasample::kRowLen, '\0');
    dasample::make_row(reinterpret_cast<uint8_t *>(row.data()), r);
    rows.push_back(row);
  }
  ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(dir + "/d2", "FIVE", cols, rows));
}

// Returns a connected socket that the caller must close, or -1. A failed socket() needs no check
// of its own: connect on -1 fails too and takes the same branch.
int dial(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  // A recv that gets nothing returns an error after 120 seconds, so a silent gateway cannot block
  // a client thread, and the join on it, for ever.
  const timeval tv{120, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

class VornSnet : public RealServer {
 protected:
  static void SetUpTestSuite() {
    // Set before the base's set-up is called; the table FIVE that the scripts query comes from
    // this hook.
    prestart_ = mkfive;
    RealServer::SetUpTestSuite();
  }
  // A fatal failure here keeps the test body from running when the suite has no server.
  void SetUp() override { ASSERT_NE(vs_, nullptr); }
  void TearDown() override {}
  static std::string text() { return "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' DBQ='dom2'"; }

  // One client's whole script: handshake, connect, prepare, fetch (the five rows and the end), free,
  // disconnect. An empty text when all went right, else what went wrong.
  static std::string script(int port) {
    const int s = dial(port);
    if (s < 0) return "no connection";
    Client cl(s);
    // The first failure fills why, and each later step tests why.empty() before it sends anything,
    // so the text returned names the step that broke first.
    std::string why;
    Reply r;
    if (!cl.handshake()) why = "handshake";
    if (why.empty() && !(cl.sendall(cl.request(SNET_CONNECT, {cl.connbody(text())})) && cl.reply(&r) &&
                         r.status() == 0))
      why = "connect";
    const std::string sql = "select id, s from five";
    Bytes rel(128, 0xFF);
    if (why.empty() && !(cl.sendall(cl.request(SNET_PREPARE, {Bytes(sql.begin(), sql.end()), rel})) &&
                         cl.reply(&r) && r.status() == 0))
      why = "prepare";
    if (why.empty()) {
      std::vector<int16_t> vals(16, 0);
      if (!(cl.sendall(cl.request(SNET_FETCH, {}, 3, vals)) && cl.reply(&r) && r.status() == 0 && r.parts.size() == 3))
        why = "fetch";
    }
    if (why.empty()) {
      // One number and 20 characters a row, 10 rows: markers at ((80 + 15) / 8 * 8) + 4 = 92.
      const Bytes &d = r.parts[2];
      // Ten 2-byte markers follow from 92 and ten 20-byte texts from 112, so 312 bytes in all. A
      // wrong size sets why, which also keeps the loop below from reading outside the buffer.
      if (d.size() != 92 + 20 + 200) why = "data part of " + std::to_string(d.size()) + " bytes";
      // Row 3, for example, has its number at byte 32, its marker at 98 and its text at 172,
      // starting with 'd'.
      for (int k = 0; why.empty() && k < 5; k++) {
        double v;
        std::memcpy(&v, d.data() + 8 + 8 * k, 8);
        if (d[static_cast<size_t>(92 + 2 * k)] != 2 || v != k || d[static_cast<size_t>(112 + 20 * k)] != 'a' + k)
          why = "row " + std::to_string(k);
      }
      // Byte 102 is the marker of row 5 (92 + 2 * 5), the first one past the table's five rows, so
      // it must be 0 while the filled rows have 2.
      if (why.empty() && (d[102] != 0 || cl.result(r.parts[1]).code != "257")) why = "end of data";
    }
    // Disconnect is answered twice; both replies are read, but only the first one's status is
    // checked.
    Reply d1, d2;
    if (why.empty() && !(cl.sendall(cl.request(SNET_DISCONNECT, {Bytes(128, 0)}, 2)) && cl.reply(&d1) &&
                         cl.reply(&d2) && d1.status() == 0))
      why = "disconnect";
    close(s);
    return why;
  }
};

}  // namespace

TEST_F(VornSnet, TheProgramServesConcurrentClientsAndEndsOnSigterm) {
  const std::string dir = hpstest::scratch("snetlog");
  const std::string file = dir + "/snet.log";
  // Kept in a named variable so that the pointer from c_str() put into env stays valid for the
  // whole test.
  const std::string path = hpstest::pathenv();
  std::vector<qv_elsenv_t> env = hpstest::quickpauses();
  env.insert(env.end(), {{"PATH", path.c_str()}, {"VORN_LOGGER_PAUSE", "0"}, {"VORNBINDADDR", "127.0.0.1"}});
  // Port 0 lets the system choose a free port; the number really used is read back from the log
  // below.
  hpstest::Proc g(hpstest::bindir() + "/vornsnet", {"-listenport", "0", "-logfile", file, "-operport", "x"}, env);
  const std::string log = hpstest::waitfile(file, "VORN SNET - listen PORT IS ", 60);
  ASSERT_NE(log.find("VORN SNET - listen PORT IS "), std::string::npos) << log << g.out();
  const int port = static_cast<int>(hpstest::after(log, "VORN SNET - listen PORT IS "));
  ASSERT_GT(port, 0);
  // The banner before the logger started (on the first standard output) and again into the log.
  auto count = [](const std::string &t) {
    size_t n = 0;
    for (size_t at = t.find("VORN SNET Server"); at != std::string::npos; at = t.find("VORN SNET Server", at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count(log), 1u) << log;
  EXPECT_EQ(count(log) + count(g.out()), 2u) << g.out();
  // The logger: the gateway's child running vornlog.
  long logger = -1;
  for (const auto &e : std::filesystem::directory_iterator("/proc")) {
    const long pid = std::atol(e.path().filename().c_str());
    // Names in /proc that are not numbers, such as "self", give 0 and are skipped.
    if (pid <= 0) continue;
    std::ifstream st(e.path() / "stat");
    std::string line;
    std::getline(st, line);
    // The state and parent id are counted from the last ')', as the name field may itself hold
    // spaces or parentheses. In "812 (vornlog) S 790" that is index 12, and 12 + 2 is the 'S'. A
    // process that ended during the scan leaves an empty line and is skipped.
    const size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(vornlog)") == std::string::npos) continue;
    long ppid = 0;
    char state = 0;
    std::sscanf(line.c_str() + close + 2, "%c %ld", &state, &ppid);
    // The parent check leaves out any vornlog started by another process.
    if (ppid == g.pid()) logger = pid;
  }
  ASSERT_GT(logger, 0);
  EXPECT_NE(log.find("[" + file + "] [NULL]"), std::string::npos) << log;

  constexpr int kClients = 100;
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed; the slots are read after all the joins.
  std::vector<std::string> why(kClients);
  std::vector<std::thread> ts;
  for (int i = 0; i < kClients; i++) ts.emplace_back([&, i] { why[static_cast<size_t>(i)] = script(port); });
  for (auto &t : ts) t.join();
  int bad = 0;
  for (int i = 0; i < kClients; i++) {
    if (!why[static_cast<size_t>(i)].empty()) {
      bad++;
      ADD_FAILURE() << "client " << i << ": " << why[static_cast<size_t>(i)];
    }
  }
  EXPECT_EQ(bad, 0);

  // SIGUSR1 ends nothing: the next client is served.
  kill(static_cast<pid_t>(g.pid()), SIGUSR1);
  EXPECT_EQ(script(port), "");

  // An oversized statement is refused and the connection goes on.
  {
    const int s = dial(port);
    ASSERT_GE(s, 0);
    Client cl(s);
    ASSERT_TRUE(cl.handshake());
    Reply r;
    ASSERT_TRUE(cl.sendall(cl.request(SNET_CONNECT, {cl.connbody(text())})) && cl.reply(&r));
    ASSERT_EQ(r.status(), 0);
    // 19 characters plus 16777206 spaces make 16777225, 9 more than 16 MiB. The padding is blank,
    // so only the length sets this statement apart from the accepted one below.
    const std::string big = "select id from five" + std::string((16 << 20) - 10, ' ');
    ASSERT_TRUE(cl.sendall(cl.request(SNET_EXECUTE, {Bytes(big.begin(), big.end())})) && cl.reply(&r));
    EXPECT_EQ(r.status(), -2);
    EXPECT_EQ(cl.result(r.parts.at(1)).msg, "Statement too long");
    // The same statement unpadded, on the same socket: it succeeds only if the refusal left the
    // connection at the start of the next request.
    const std::string sql = "select id from five";
    ASSERT_TRUE(cl.sendall(cl.request(SNET_EXECUTE, {Bytes(sql.begin(), sql.end())})) && cl.reply(&r));
    EXPECT_EQ(r.status(), 0);
    close(s);
  }

  kill(static_cast<pid_t>(g.pid()), SIGTERM);
  // The exit code expected after SIGTERM is 1, not 0.
  EXPECT_EQ(g.wait(60), 1);
  bool ended = false;
  // The logger is the gateway's child, not the test's, so it cannot be waited for and is polled,
  // for about 30 seconds at most.
  for (int i = 0; i < 600 && !ended; i++) {
    ended = hpstest::gone(logger);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended) << "logger " << logger << " still runs";
  std::string end;
  // Polled as well, since the last lines may reach the file late; after a timeout, end still holds
  // the latest text for the failure message.
  for (int i = 0; i < 600; i++) {
    end = hpstest::slurp(file);
    if (end.find("sig_quitterm signal handler, signal=15") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(end.find("sig_quitterm signal handler, signal=15"), std::string::npos) << end;
  EXPECT_NE(end.find("client alice has connected from node 127.0.0.1"), std::string::npos);
}

TEST_F(VornSnet, AUsageErrorExitsWithMinusOne) {
  std::vector<qv_elsenv_t> env = hpstest::quickpauses();
  hpstest::Proc g(hpstest::bindir() + "/vornsnet", {"-listenport"}, env);
  // An exit status keeps only the low 8 bits, so -1 arrives as 255.
  EXPECT_EQ(g.wait(60), 255);
  EXPECT_NE(g.out().find("Usage: vornsnet [-listenport portno] [-logfile file] [-logtime time]"), std::string::npos)
      << g.out();
}
