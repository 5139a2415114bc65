// A data server stand-in that keeps the data server's start contract, for the supervisor tests until the
// data server program exists: maps the option level named by its third word, binds a console port (and in
// the record-level mode, without "cs_clnt", a record-level port) on 127.0.0.1, answers "%d %d" on
// "cs_base", reads the init packet as a per-user server, and lives until "cs_base" (or its client) closes.
// With VORNSTANDIN_REPORT (a directory) it writes base.<pid> there: its words, its handles, the init
// packet, and the answer to a token query (VORNSTANDIN_QUERY: the 28 token bytes asked about);
// VORNSTANDIN_ANSWER replaces its start answer. Admission records it receives later are reported too.
// Its console answers the connected-users conversation (token, "ACK", 'T', one record per name of
// VORNSTANDIN_CONSOLE, the end record); a per-user server whose client's account name is "hang" reads the
// token and never answers, one whose account name is "deaf" closes its console at once. A console
// conversation that begins with "OPTION " and an option name (28 bytes, blank padded) is answered with that
// option's value as the mapped option level holds it now: "rc=%d len=%d int=%d text=[...]".
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "hsels.h"
#include "hsglobal.h"
#include "hsopt.h"
#include "hsshm.h"
#include "qvboot.h"
#include "standin.h"

using namespace standin;

std::string hex(const unsigned char *p, int n) {
  std::string h;
  char b[3];
  for (int i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    h += b;
  }
  return h;
}

// One connected-users conversation: the token, "ACK", the 'T' request, one 40-byte record per name of
// VORNSTANDIN_CONSOLE (comma-separated), then the end record (status 773, severity 1).
const hs_opttab_t *g_level = nullptr;  // the mapped option level

void console_users(int c) {
  unsigned char tok[28];
  if (!readn(c, tok, 28)) return;
  if (std::memcmp(tok, "OPTION ", 7) == 0) {
    std::string name(reinterpret_cast<char *>(tok + 7), 21);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    char value[1024] = {};
    int32_t len = 0;
    int rc = hsoptget(g_level, name.c_str(), value, &len);
    int32_t i = 0;
    std::memcpy(&i, value, 4);
    char out[1200];
    int n = std::snprintf(out, sizeof out, "rc=%d len=%d int=%d text=[%.*s]", rc, len, i,
                          len > 0 && len < 1024 ? len : 0, value);
    (void)!send(c, out, static_cast<size_t>(n), MSG_NOSIGNAL);
    return;
  }
  (void)!send(c, "ACK", 3, MSG_NOSIGNAL);
  int32_t h[3];
  if (!readn(c, h, 12)) return;
  report("console token=%s request=%d length=%d", hex(tok, 28).c_str(), h[0], h[1]);
  std::string names = std::getenv("VORNSTANDIN_CONSOLE") != nullptr ? std::getenv("VORNSTANDIN_CONSOLE") : "";
  size_t at = 0;
  while (at < names.size()) {
    size_t comma = names.find(',', at);
    std::string name = names.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? names.size() : comma + 1;
    unsigned char rec[40] = {};
    int32_t hdr[5] = {95, 40, 0, 0, 0};
    std::memcpy(rec, hdr, 20);
    std::memcpy(rec + 8, "RPLY", 4);
    putbe32(rec + 20, 7);
    std::memset(rec + 24, ' ', 16);
    std::memcpy(rec + 24, name.data(), name.size() < 8 ? name.size() : 8);
    (void)!send(c, rec, sizeof rec, MSG_NOSIGNAL);
  }
  int32_t end[5] = {95, 20, 0, 773, 1};
  unsigned char e[20];
  std::memcpy(e, end, 20);
  std::memcpy(e + 8, "RPLY", 4);
  (void)!send(c, e, sizeof e, MSG_NOSIGNAL);
}

int main(int argc, char **argv) { return qvbmain(argc, argv); }

int pgmmain(int argc, char **argv) {
  if (hsgblinitx(1) != 0) return 1;
  if (const char *dir = std::getenv("VORNSTANDIN_REPORT"); dir != nullptr) {
    openreport((std::string(dir) + "/base." + std::to_string(getpid())).c_str());
  }
  report("argc=%d", argc);
  for (int i = 0; i < argc; i++) report("argv[%d]=[%s]", i, argv[i]);
  const char *h = std::getenv("QV_HANDLES");
  report("handles=%s", h != nullptr ? h : "");
  int base = hsinhandle("cs_base");
  int clnt = hsinhandle("cs_clnt");
  if (base < 0) return 1;
  void *level = argc > 3 ? hsshmat(std::atoi(argv[3]), nullptr, HS_SHM_RDONLY) : nullptr;
  if (level == nullptr) {
    std::printf("Shared memory attach failed: errno=%d\n", errno);
    return 1;
  }
  report("level mapped");
  g_level = static_cast<const hs_opttab_t *>(level);
  int console = 0, rl = -1;
  int cs = listen4(0, &console);
  int mode = 0;               // 1: the console never answers
  std::vector<int> held;      // consoles connections kept unanswered
  int rs = clnt < 0 ? listen4(0, &rl) : -1;

  (void)rs;
  char answer[64];
  int n = std::snprintf(answer, sizeof answer, "%d %d", console, rl);
  if (const char *a = std::getenv("VORNSTANDIN_ANSWER"); a != nullptr) n = std::snprintf(answer, sizeof answer, "%s", a);
  (void)!send(base, answer, static_cast<size_t>(n), MSG_NOSIGNAL);
  report("answered [%s]", answer);
  if (clnt >= 0) {
    unsigned char pkt[44] = {};
    int32_t len = 0;
    if (!readn(base, &len, 4) || len < 4 || len > 44 || !readn(base, pkt + 4, static_cast<size_t>(len - 4))) {
      report("bad init packet");
      return 1;
    }
    report("init length=%d token=[%.28s] osuser=[%.8s] tokhex=%s", len, pkt + 4, pkt + 32, hex(pkt + 4, 28).c_str());
    if (std::memcmp(pkt + 32, "hang", 4) == 0) mode = 1;
    if (std::memcmp(pkt + 32, "deaf", 4) == 0) {
      close(cs);
      cs = -1;
    }
  }
  if (const char *q = std::getenv("VORNSTANDIN_QUERY"); q != nullptr) {
    unsigned char rec[56] = {};
    int32_t kind = 2, seq = 77;
    std::memcpy(rec, &kind, 4);
    std::memcpy(rec + 4, &seq, 4);
    inet_pton(AF_INET, "127.0.0.1", rec + 8);
    std::memcpy(rec + 16, q, strnlen(q, 28));
    (void)!send(base, rec, sizeof rec, MSG_NOSIGNAL);
    pollfd p{base, POLLIN, 0};
    unsigned char ans[56];
    if (poll(&p, 1, 20000) == 1 && readn(base, ans, sizeof ans)) {
      int32_t k, s, yes;
      std::memcpy(&k, ans, 4);
      std::memcpy(&s, ans + 4, 4);
      std::memcpy(&yes, ans + 12, 4);
      report("query kind=%d seq=%d answer=%d", k, s, yes);
    } else {
      report("query unanswered");
    }
  }
  unsigned char rec[56];
  size_t have = 0;
  for (;;) {
    pollfd p[3] = {{base, POLLIN, 0}, {cs, POLLIN, 0}, {clnt, POLLIN, 0}};
    if (poll(p, clnt >= 0 ? 3 : 2, -1) < 0) continue;
    if (cs >= 0 && p[1].revents != 0) {
      int c = accept(cs, nullptr, nullptr);
      if (c >= 0) {
        if (mode == 1) {
          unsigned char tok[28];
          if (readn(c, tok, 28)) report("console token=%s (not answered)", hex(tok, 28).c_str());
          held.push_back(c);
        } else {
          console_users(c);
          close(c);
        }
      }
    }
    char buf[256];
    if (p[0].revents != 0) {
      // Control records from the supervisor; admissions (kind 1) are reported.
      ssize_t r = read(base, rec + have, sizeof rec - have);
      if (r <= 0) return 0;
      have += static_cast<size_t>(r);
      if (have == sizeof rec) {
        have = 0;
        int32_t kind;
        std::memcpy(&kind, rec, 4);
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, rec + 8, ip, sizeof ip);
        int32_t len = 0;
        std::memcpy(&len, rec + 12, 4);
        if (kind == 1) report("admit addr=%s length=%d osuser=[%.8s] tokhex=%s", ip, len, rec + 44, hex(rec + 16, 28).c_str());
      }
    }
    if (clnt >= 0 && p[2].revents != 0 && read(clnt, buf, sizeof buf) <= 0) return 0;
  }
}
