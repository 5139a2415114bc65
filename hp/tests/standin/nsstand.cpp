// A small name server for the supervisor tests and the development run: sends each connection a nonce,
// decodes NS_REGISTER and reports its fields, answers with a registration reply of four values, answers
// NS_LIBREFRESH messages (reporting their fields) until the end of their series, and answers NS_LIBLOOKUP
// for the libnames a registered supervisor refreshed: their path, the supervisor's address and client port,
// their option texts and the supervisor's registration nonce as the check value its logins echo. Arguments:
// -port N (0: a free port on 127.0.0.1), -report FILE (report lines; standard output without), -refuse
// LIBNAME (answered with status 1). Its first report line is "NSSTAND PORT <port>".
#include <pthread.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hsenc64.h"
#include "standin.h"

using namespace standin;

namespace {

constexpr int32_t kRegA = 1111, kRegB = 4444;
std::string refuse;  // a libname whose NS_LIBREFRESH is answered with status 1

void reply(int s, int32_t type, int32_t status, const std::vector<int32_t> &values) {
  int n = static_cast<int>(values.size() * 4);
  int enc = static_cast<int>(hsenc64len(n));
  std::vector<unsigned char> b(20 + static_cast<size_t>(enc) + 8);
  putbe32(b.data(), type);
  putbe32(b.data() + 4, 20 + n);
  std::memcpy(b.data() + 8, "REPL", 4);
  putbe32(b.data() + 12, status);
  putbe32(b.data() + 16, 0);
  for (size_t i = 0; i < values.size(); i++) putbe32(b.data() + 20 + 4 * i, values[i]);
  if (n > 0 && hsenc64k(b.data() + 20, n, enc) != 0) return;
  (void)!send(s, b.data(), 20 + static_cast<size_t>(n > 0 ? enc : 0), MSG_NOSIGNAL);
}

// A reply header {type, total, "REPL", status, 0} and the encoded body, sent whole.
void replybytes(int s, int32_t type, int32_t status, const std::vector<unsigned char> &body) {
  int n = static_cast<int>(body.size());
  int enc = static_cast<int>(hsenc64len(n));
  std::vector<unsigned char> b(20 + static_cast<size_t>(enc) + 8);
  putbe32(b.data(), type);
  putbe32(b.data() + 4, 20 + n);
  std::memcpy(b.data() + 8, "REPL", 4);
  putbe32(b.data() + 12, status);
  putbe32(b.data() + 16, 0);
  if (n > 0) std::memcpy(b.data() + 20, body.data(), body.size());
  if (n > 0 && hsenc64k(b.data() + 20, n, enc) != 0) return;
  (void)!send(s, b.data(), 20 + static_cast<size_t>(n > 0 ? enc : 0), MSG_NOSIGNAL);
}

// What lookups answer: the libnames refreshed by a registered supervisor, by upper-cased name.
struct Libname {
  std::string path, options, roptions;
  std::string addr;   // the supervisor's address and client port, its registration nonce
  int32_t port = 0;
  int32_t nonce = 0;
};
std::mutex g_libm;
std::map<std::string, Libname> g_libs;

std::string upper(std::string t) {
  for (char &c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t;
}

std::string text(const unsigned char *&p, const unsigned char *end) {
  if (end - p < 4) return "?";
  int32_t n = be32(p);
  p += 4;
  if (n < 0 || end - p < n) return "?";
  std::string t(reinterpret_cast<const char *>(p), static_cast<size_t>(n));
  p += n;
  return t;
}

void serve(int s, int32_t nonce) {
  std::string regaddr;  // the supervisor registered on this connection: address and client port
  int32_t regport = 0;
  unsigned char nb[4];
  putbe32(nb, nonce);
  (void)!send(s, nb, 4, MSG_NOSIGNAL);
  for (;;) {
    unsigned char h[12];
    if (!readn(s, h, 12)) break;
    int32_t type = be32(h), total = be32(h + 4);
    int n = total - 12;
    if (n < 0 || n > 60000) break;
    int enc = static_cast<int>(hsenc64len(n));
    std::vector<unsigned char> body(static_cast<size_t>(enc) + 8);
    if (!readn(s, body.data(), static_cast<size_t>(enc)) || hsdec64k(body.data(), enc, n) != 0) {
      report("NSSTAND undecodable body type=%d total=%d", type, total);
      break;
    }
    const unsigned char *p = body.data(), *end = body.data() + n;
    if (type == 27) {
      int32_t echo = be32(p);
      p += 4;
      std::string addr = text(p, end);
      int32_t v[6];
      for (int32_t &x : v) {
        x = end - p >= 4 ? be32(p) : -1;
        p += 4;
      }
      std::string cpu = text(p, end);
      int32_t zlen = end - p >= 4 ? be32(p) : -1;
      p += 4;
      int zeros = 0;
      for (int i = 0; i < 8 && p < end; i++, p++) zeros += *p == 0;
      std::string sys = text(p, end);
      report("NS_REGISTER nonce=%d echo=%d addr=%s max=%d listen=%d oper=%d logger=%d flags=%d time=%d cpu=[%s] "
             "zlen=%d zeros=%d sys=[%s] rest=%d",
             nonce, echo, addr.c_str(), v[0], v[1], v[2], v[3], v[4], v[5], cpu.c_str(), zlen, zeros, sys.c_str(),
             static_cast<int>(end - p));
      regaddr = addr;
      regport = v[1];
      reply(s, 27, 0, {kRegA, 2, 3, kRegB});
    } else if (type == 28) {
      int32_t first = n >= 4 ? be32(p) : 0;
      if (first < 0) {
        report("NS_LIBREFRESH first=%d length=%d", first, n);
        continue;
      }
      p += 4;
      std::string t[5];
      for (std::string &x : t) x = text(p, end);
      std::string owner = end - p >= 8 ? std::string(reinterpret_cast<const char *>(p), 8) : "?";
      for (char &c : owner)
        if (c == '\0') c = '0';
      p += 8;
      int32_t v[4];
      for (int32_t &x : v) {
        x = end - p >= 4 ? be32(p) : -1;
        p += 4;
      }
      std::string h[6];
      for (std::string &x : h) x = text(p, end);
      report("NS_LIBREFRESH first=%d length=%d lib=[%s] path=[%s] group=[%s] options=[%s] roptions=[%s] owner=[%s] "
             "backup=%d attr=0x%x hadoop=%d kerberos=%d cfg=[%s] jar=[%s] user=[%s] realm=[%s] keytab=[%s] "
             "acl=[%s] rest=%d",
             first, n, t[0].c_str(), t[1].c_str(), t[2].c_str(), t[3].c_str(), t[4].c_str(), owner.c_str(), v[0],
             static_cast<unsigned>(v[1]), v[2], v[3], h[0].c_str(), h[1].c_str(), h[2].c_str(), h[3].c_str(),
             h[4].c_str(), h[5].c_str(), static_cast<int>(end - p));
      if (t[0] != refuse && regport > 0) {
        std::lock_guard<std::mutex> g(g_libm);
        g_libs[upper(t[0])] = Libname{t[1], t[3], t[4], regaddr, regport, nonce};
      }
      reply(s, 28, t[0] == refuse ? 1 : 0, {});
    } else if (type == 91) {
      // nonce, domain, group, user, password, client host: only the domain is read.
      p += 4;
      const std::string dom = upper(text(p, end));
      Libname l;
      bool found;
      {
        std::lock_guard<std::mutex> g(g_libm);
        auto it = g_libs.find(dom);
        found = it != g_libs.end();
        if (found) l = it->second;
      }
      report("NS_LIBLOOKUP domain=[%s] %s", dom.c_str(), found ? "found" : "not found");
      if (!found) {
        replybytes(s, 144, 1, {});
        continue;
      }
      std::vector<unsigned char> b;
      auto put = [&](int32_t v) {
        unsigned char x[4];
        putbe32(x, v);
        b.insert(b.end(), x, x + 4);
      };
      auto puttext = [&](const std::string &t) {
        put(static_cast<int32_t>(t.size()));
        b.insert(b.end(), t.begin(), t.end());
      };
      puttext(l.path);
      puttext(l.addr);
      put(l.port);
      puttext(l.options);
      puttext(l.roptions);
      put(l.nonce);
      b.insert(b.end(), 8, 0);             // the domain value
      for (int i = 0; i < 8; i++) put(0);  // the level, the libname entry's words
      for (int i = 0; i < 6; i++) puttext("");
      replybytes(s, 144, 3, b);
    } else {
      report("NSSTAND request type=%d total=%d", type, total);
    }
  }
  close(s);
  report("NSSTAND connection closed");
}

}  // namespace

int main(int argc, char **argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string o = argv[i];
    if (o == "-port") port = std::atoi(argv[i + 1]);
    if (o == "-report") openreport(argv[i + 1]);
    if (o == "-refuse") refuse = argv[i + 1];
  }
  int bound = 0;
  int l = listen4(port, &bound);
  if (l < 0) {
    report("NSSTAND cannot listen");
    return 1;
  }
  report("NSSTAND PORT %d", bound);
  int32_t nonce = 0x5A5A0000 + (static_cast<int32_t>(getpid()) & 0xFFFF);
  for (;;) {
    int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) continue;
    std::thread(serve, s, nonce++).detach();
  }
}
