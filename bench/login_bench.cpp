// Login bench: reply-only logins per second from 8 concurrent clients against a real supervisor (with its
// name-server stand-in and a password table on a scratch directory), beside the single-thread rate of the
// password verifier derivation that every login pays. With the derivation outside the control-block lock,
// 8 clients on 8 cores reach several times the single-thread derivation rate; under the lock they could not
// pass it. The derivation from 8 threads of one process is the ceiling of what 8 clients can reach (it
// shows how many cores the machine really gives at its present load).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../hp/tests/hpslogcli.h"
#include "dapub.h"
#include "hsels.h"
#include "hsglobal.h"
#include "pwvalid.h"

namespace {

std::string bindir() {
  char self[4096] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::filesystem::path(std::string(self, static_cast<size_t>(n))).parent_path().string() : "bin";
}

// A program's captured output read into a file by a thread, for the port lines.
struct Prog {
  qv_proc_t *proc = nullptr;
  std::string out;
  std::mutex m;
  std::thread reader;
  Prog(const std::string &path, const std::vector<std::string> &args, const std::vector<qv_elsenv_t> &env) {
    std::vector<const char *> argv{path.c_str()};
    for (auto &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    qv_elslaunch_t r{path.c_str(), argv.data(), nullptr, 0, env.data(), static_cast<int>(env.size()),
                     QVELS_CAPTURE | QVELS_CAPERR};
    if (hslaunch(&r, &proc) != 0) return;
    reader = std::thread([this] {
      char b[4096];
      size_t got = 0;
      while (hsprocread(proc, b, sizeof b, &got) == 0 && got > 0) {
        std::lock_guard<std::mutex> g(m);
        out.append(b, got);
      }
    });
  }
  // The integer after `key` once it shows (at most 90 seconds), -1 otherwise.
  long waitint(const std::string &key, const std::function<std::string()> &text) {
    for (int i = 0; i < 900; i++) {
      std::string t = text();
      size_t p = t.find(key);
      if (p != std::string::npos && t.find('\n', p) != std::string::npos) return std::strtol(t.c_str() + p + key.size(), nullptr, 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }
  std::string text() {
    std::lock_guard<std::mutex> g(m);
    return out;
  }
  ~Prog() {
    if (proc != nullptr) {
      kill(static_cast<pid_t>(hsprocpid(proc)), SIGTERM);
      int st = 0;
      hsprocwait(proc, 60000, &st);
    }
    if (reader.joinable()) reader.join();
    if (proc != nullptr) hsprocfree(proc);
  }
};

std::string slurp(const std::string &p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Setup {
  std::string dir;
  Prog *ns = nullptr, *vs = nullptr;
  int port = 0;
  int32_t nsnonce = 0;
  bool ok = false;
  Setup() {
    if (hsgblinit() != 0 || dainit() != 0) return;
    dir = std::filesystem::absolute("login_bench_" + std::to_string(getpid())).string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/acl");
    pw_db_t *db = nullptr;
    if (pwopen(&db, (dir + "/acl").c_str(), AC_UPDATE) != PW_RC_NOTABLE) return;
    pwsetrec(db, "root", "R00tpass", "", 0x84, 86400, "wheel", 0x7FFFFFFF, nullptr);
    pwcreatelabel(db, "Ver 3.01");
    uint8_t v[PW_PWLEN];
    pwverifier("bench", "Bench123", v);
    std::string stamp = std::to_string(static_cast<int64_t>(std::time(nullptr)) - 100);
    pwadduser(db, "bench", stamp.c_str(), v, "", 0x01, 86400, "staff", nullptr, 0, 0x7FFFFFFF, stamp.c_str(), 0,
              nullptr, 3);
    pwclose(db);
    std::ofstream(dir + "/libnames") << "";
    std::ofstream(dir + "/vornserv.parm") << "";
    const std::string standin = bindir() + "/../standin";
    const std::string path = standin + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
    ns = new Prog(standin + "/nsstand", {"-report", dir + "/ns.txt"}, {});
    long nsport = ns->waitint("NSSTAND PORT ", [this] { return slurp(dir + "/ns.txt"); });
    if (nsport <= 0) return;
    std::vector<qv_elsenv_t> env = {{"PATH", path.c_str()}, {"TMPDIR", dir.c_str()}, {"VORNBINDADDR", "127.0.0.1"}};
    vs = new Prog(bindir() + "/vornserv",
                  {"-n", "127.0.0.1", "-nameserverport", std::to_string(nsport), "-libnamefile", dir + "/libnames",
                   "-parmfile", dir + "/vornserv.parm", "-acldir", dir + "/acl", "-seltime", "1"},
                  env);
    port = static_cast<int>(vs->waitint("ZOR listen PORT IS  ", [this] { return vs->text(); }));
    if (vs->waitint("All ready for client connection", [this] { return vs->text(); }) < 0) return;
    nsnonce = static_cast<int32_t>(ns->waitint("NS_REGISTER nonce=", [this] { return slurp(dir + "/ns.txt"); }));
    ok = port > 0;
  }
  ~Setup() {
    delete vs;
    delete ns;
    std::filesystem::remove_all(dir);
  }
};

Setup *setup() {
  static Setup *s = new Setup;
  return s;
}

void BM_VerifierDerivation(benchmark::State &state) {
  uint8_t v[PW_PWLEN];
  for (auto _ : state) {
    pwverifier("bench", "Bench123", v);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifierDerivation)->Threads(1)->Threads(8)->UseRealTime();

void BM_ReplyOnlyLogins(benchmark::State &state) {
  Setup *s = setup();
  if (!s->ok) {
    state.SkipWithError("the supervisor did not start");
    return;
  }
  hpslogcli::Init init{.user = "bench", .password = "Bench123", .kind = 2};
  int64_t failed = 0;
  for (auto _ : state) {
    hpslogcli::Client c(s->port);
    hpslogcli::Reply r;
    if (!c.ok() || !c.login(init, s->nsnonce) || !c.reply(&r) || r.status != 0) failed++;
  }
  if (failed != 0) state.SkipWithError("a login failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplyOnlyLogins)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
