// Data-path throughput: 100-byte rows sent over a data-path connection with hpsnsends at chunk sizes 4096,
// 65536 and 0 (whole pieces), from memory and from a plain table read through the record cursor, to a reader
// that acknowledges the end of data (hpdpeod with flag 0x80); beside it a plain loopback TCP copy of the same
// bytes in 1 MiB sends, in the same run. Each transfer is timed from its first send until hpdpeod returns.
//   bench_hpdpath [directory] [rows]      (defaults: the current directory, 20000000 rows = 2 GB)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "benchkit.h"
#include "benchtable.h"
#include "dariom.h"
#include "daviocb.h"
#include "hpgcb.h"
#include "hphdl.h"
#include "hpsock.h"

namespace {

using benchtable::request;

constexpr uint32_t kRowLen = 100;
constexpr int32_t kRowsPerElem = 810;  // 81000 bytes a piece, as a row-transfer block
constexpr size_t kRecv = 1 << 20;

void report(const char *what, int64_t bytes, double secs) {
  std::printf("%-28s %9.1f MB/s  (%.2f s)\n", what, static_cast<double>(bytes) / 1e6 / secs, secs);
  std::fflush(stdout);
}

// The reading side: takes `bytes` of rows, then the zero word, then acknowledges with one non-zero byte.
void reader(int s, int64_t bytes, bool eod, int64_t *sum) {
  std::vector<char> buf(kRecv);
  int64_t got = 0;
  int64_t total = bytes + (eod ? 4 : 0);
  int64_t x = 0;
  while (got < total) {
    ssize_t k = recv(s, buf.data(), std::min<int64_t>(static_cast<int64_t>(buf.size()), total - got), 0);
    if (k <= 0) break;
    x += buf[0];
    got += k;
  }
  if (eod) {
    char ack = 7;
    send(s, &ack, 1, MSG_NOSIGNAL);
  }
  *sum = x + got;
}

int loopback_pair(int *a, int *b) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    return -1;
  *b = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(*b, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return -1;
  *a = accept(l, nullptr, nullptr);
  close(l);
  return *a >= 0 ? 0 : -1;
}

// A data path of an open table of a connection block: listen in the port range, the reader connects from the
// client's address and reads the acknowledgement, the server accepts.
int open_path(HPDGCB *gcb, hp_yoehdl_t *t, int *client) {
  int l = -1, port = 0;
  if (hpinsoc(gcb, &l, &port) != 0) return -1;
  *client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(*client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return -1;
  int s = -1;
  if (hpaccpt(gcb, -1, l, 10, &s) != 0) return -1;
  close(l);
  char ack;
  if (recv(*client, &ack, 1, 0) != 1) return -1;
  t->datasock = s;
  t->dpflags = HP_DP_ACKEOD;
  t->gcb = gcb;
  return 0;
}

int make_table(da_lib_t *lib, int64_t rows) {
  da_openreq_t r = request("dpath", 1);
  da_fid_t *fid = nullptr;
  if (daropen(lib, &r, nullptr, &fid) != 0) return 1;
  da_dshdr_t &h = fid->fcb->hdr;
  h.rowlen = h.rowlen2 = h.storedrowlen = kRowLen;
  h.dmrows = 65536;
  h.rowsperblock = 81;
  h.blocklen = 81 * kRowLen;
  fid->fcb->dirty |= DA_DIRTY_DSHDR;
  dasetiocbops(fid);
  constexpr int kElems = 8;
  std::vector<std::vector<uint8_t>> bufs(kElems, std::vector<uint8_t>(size_t(kRowsPerElem) * kRowLen, 0x5a));
  std::vector<da_iovec_t> vec(kElems);
  for (int i = 0; i < kElems; ++i) vec[size_t(i)].buf = bufs[size_t(i)].data();
  da_iocb_t *cb = nullptr;
  if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) != 0 || DASETBUF(cb, vec.data(), kRowsPerElem * kRowLen) != 0) return 1;
  int64_t row = 1;
  while (row <= rows) {
    int n = 0;
    for (; n < kElems && row <= rows; ++n) {
      int32_t cnt = static_cast<int32_t>(std::min<int64_t>(kRowsPerElem, rows - row + 1));
      vec[size_t(n)].count = cnt;
      row += cnt;
    }
    if (DAWRITEV(cb, n) != 0 || cb->lastdone != n - 1) return 1;
  }
  DAFREEIOCB(cb);
  return darclos(fid) != 0 ? 1 : 0;
}

// Sends `rows` rows from memory in pieces of one row-transfer block each.
int from_memory(HPDGCB *gcb, int64_t chunk, int64_t rows) {
  hp_yoehdl_t t{};
  int client = -1;
  if (open_path(gcb, &t, &client) != 0) return 1;
  std::vector<char> block(size_t(kRowsPerElem) * kRowLen, 'r');
  int64_t sum = 0;
  std::thread rd(reader, client, rows * kRowLen, true, &sum);
  double t0 = now();
  for (int64_t row = 0; row < rows; row += kRowsPerElem) {
    int64_t n = std::min<int64_t>(kRowsPerElem, rows - row) * kRowLen;
    if (hpsnsends(t.datasock, chunk, block.data(), n) != n) return 1;
  }
  hs_rc_t rc = hpdpeod(&t);
  double secs = now() - t0;
  rd.join();
  close(t.datasock);
  close(client);
  if (rc != 0) return 1;
  std::string what = "memory, chunk " + std::to_string(chunk);
  report(what.c_str(), rows * kRowLen, secs);
  return 0;
}

// Reads the table through the record cursor and sends each block as it comes.
int from_table(HPDGCB *gcb, da_lib_t *lib, int64_t chunk, int64_t rows) {
  hp_yoehdl_t t{};
  int client = -1;
  if (open_path(gcb, &t, &client) != 0) return 1;
  da_openreq_t rq = request("dpath", 0);
  da_fid_t *fid = nullptr;
  if (daropen(lib, &rq, nullptr, &fid) != 0) return 1;
  constexpr int kVec = 4;
  std::vector<std::vector<uint8_t>> rbufs(kVec, std::vector<uint8_t>(size_t(kRowsPerElem) * kRowLen));
  std::vector<da_iovec_t> rvec(kVec);
  for (int i = 0; i < kVec; ++i) rvec[size_t(i)].buf = rbufs[size_t(i)].data();
  da_iocb_t *cb = nullptr;
  if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) != 0 || DASETBUF(cb, rvec.data(), kRowsPerElem * kRowLen) != 0) return 1;
  int64_t sum = 0;
  std::thread rd(reader, client, rows * kRowLen, true, &sum);
  double t0 = now();
  int64_t sent = 0;
  for (;;) {
    hs_rc_t rc = DAREADV(cb, kVec);
    if (rc == DA_RC_ENDTAB) break;
    if (rc != 0) return 1;
    for (int e = 0; e <= cb->lastdone; ++e) {
      int64_t n = int64_t{rvec[size_t(e)].count} * kRowLen;
      if (hpsnsends(t.datasock, chunk, rbufs[size_t(e)].data(), n) != n) return 1;
      sent += n;
    }
    if (cb->laststat == DA_RC_ENDTAB) break;
  }
  hs_rc_t rc = hpdpeod(&t);
  double secs = now() - t0;
  rd.join();
  DAFREEIOCB(cb);
  darclos(fid);
  close(t.datasock);
  close(client);
  if (rc != 0 || sent != rows * kRowLen) return 1;
  std::string what = "table, chunk " + std::to_string(chunk);
  report(what.c_str(), rows * kRowLen, secs);
  return 0;
}

// The reference: the same bytes from memory in 1 MiB sends over a plain loopback connection.
double plain_copy(int64_t bytes) {
  int a = -1, b = -1;
  if (loopback_pair(&a, &b) != 0) return 0;
  std::vector<char> block(kRecv, 'r');
  int64_t sum = 0;
  std::thread rd(reader, b, bytes, false, &sum);
  double t0 = now();
  int64_t left = bytes;
  while (left > 0) {
    ssize_t k = send(a, block.data(), std::min<int64_t>(left, kRecv), MSG_NOSIGNAL);
    if (k <= 0) return 0;
    left -= k;
  }
  rd.join();
  double secs = now() - t0;
  close(a);
  close(b);
  report("plain TCP copy, 1 MiB sends", bytes, secs);
  return static_cast<double>(bytes) / 1e6 / secs;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string base = std::filesystem::absolute(argc > 1 ? argv[1] : ".").string() + "/hpdpath_bench";
  const int64_t rows = argc > 2 ? std::atoll(argv[2]) : 20000000;
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base + "/lib");
  if (dainit() != 0) return 1;
  da_libparm_t lp;
  lp.path = base + "/lib";
  da_lib_t *lib = nullptr;
  if (daoplib(&lp, &lib) != 0) return 1;
  std::ifstream load("/proc/loadavg");
  std::string avg;
  std::getline(load, avg);
  std::printf("%lld rows of %u bytes (%.2f GB); load average %s\n", static_cast<long long>(rows), kRowLen,
              static_cast<double>(rows) * kRowLen / 1e9, avg.c_str());
  HPDGCB *gcb = hpgcbnew();
  if (gcb == nullptr || hpgcbinit(gcb) != 0) return 1;
  gcb->minportno = gcb->maxportno = -1;
  // The client connection the data paths belong to (its peer address is the one accepted).
  int cs = -1, cc = -1;
  if (loopback_pair(&cs, &cc) != 0) return 1;
  gcb->sock = cs;
  int rc = make_table(lib, rows);
  double plain = plain_copy(rows * kRowLen);
  for (int64_t chunk : {4096, 65536, 0}) rc |= from_memory(gcb, chunk, rows);
  for (int64_t chunk : {4096, 65536, 0}) rc |= from_table(gcb, lib, chunk, rows);
  // The reference again at the end, against drift on a shared machine; the target uses their mean.
  plain = (plain + plain_copy(rows * kRowLen)) / 2;
  std::printf("target: chunks 65536 and 0 from memory at least 80%% of %.1f MB/s, that is %.1f MB/s\n", plain,
              0.8 * plain);
  close(cs);
  close(cc);
  hpgcbfree(gcb);
  dafrlib(lib);
  std::filesystem::remove_all(base);
  return rc;
}
