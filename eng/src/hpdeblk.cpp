// Receiving one row block from a data connection (see hpdeblk.h). A length beyond the connection's receive
// buffer is refused before any row byte is read, and an expansion that would run past the second buffer is
// refused by the decoder, so a damaged block can never write or read outside the buffers.
#include "hpdeblk.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "hpdereq.h"
#include "hpdeuncomp.h"
#include "hssock.h"
#include "xpprint.h"

namespace {

// The n bytes of a block's rows into `in`, and with them whatever of the next length word has arrived
// (kept in dc->ahead): a block and the word after it usually wait in the socket together, and one receive
// then takes both. 0, or 1 when the connection ended or failed first.
// A receive that finds nothing yet (a socket with the wait slices' receive timeout, or one without blocking)
// waits for the socket alone (hpcwaitsock, the raw read's wait), in 100 ms slices that test the interrupt
// word, rather than asking again at once.
int bodyahead(hpde_conn_t *dc, unsigned char *in, int64_t n) {
  int64_t got = 0;
  int32_t before = hpcintword(dc->intflag);  // an interrupt while a receive waits is seen by the next wait
  hssockspin1(dc->sock);  // a block still on its way mostly comes within the watch
  while (got < n) {
    iovec v[2] = {{in + got, static_cast<size_t>(n - got)}, {dc->ahead, sizeof dc->ahead}};
    msghdr msg{};
    msg.msg_iov = v;
    msg.msg_iovlen = 2;
    const ssize_t k = recvmsg(dc->sock, &msg, 0);
    if (k > 0) {
      got += k;
      continue;
    }
    if (k == 0) return 1;
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (hpcwaitsock(dc->sock, dc->intflag, before) != 0) return 1;
      before = 0;
      continue;
    }
    xpprintf("Socket error in hpcread (code = %d). Rerun the job.", hpdesockerrcode(err));
    if (err != EINTR) return 1;
  }
  dc->aheadlen = static_cast<int32_t>(got - n);
  return 0;
}

}  // namespace

int32_t hpderecvblk(hpde_conn_t *dc, int32_t swap, unsigned char *exp, int64_t expsize, int32_t wait,
                    const unsigned char **rows, int64_t *bytes) {
  *rows = nullptr;
  *bytes = 0;
  int32_t word = 0;
  // The length word, or what the last block's read left of it.
  const int32_t have = dc->aheadlen;
  dc->aheadlen = 0;
  if (have > 0) std::memcpy(&word, dc->ahead, static_cast<size_t>(have));
  if (have < 4 && hpcread(dc->sock, reinterpret_cast<char *>(&word) + have, 4 - have, dc->intflag, &dc->set,
                          have > 0 ? 0 : wait) != 0) {
    dc->eos = 1;
    return HPDE_BLK_HDR;
  }
  if (swap != 0) word = hpdebswap32(word);
  // The magnitude in 64 bits: the negation of the smallest word stays positive.
  const int64_t n = word < 0 ? -static_cast<int64_t>(word) : word;
  if (n > dc->recsize || dc->recbuf == nullptr) {
    dc->eos = 1;
    return HPDE_BLK_LONG;
  }
  auto *in = reinterpret_cast<unsigned char *>(dc->recbuf);
  const bool failed =
      n > 0 && (dc->readahead != 0 ? bodyahead(dc, in, n) : hpcread(dc->sock, in, n, dc->intflag, &dc->set, 0)) != 0;
  if (failed) {
    dc->eos = 1;
    return HPDE_BLK_BODY;
  }
  if (word < 0 || n == 0) {
    *rows = in;
    *bytes = n;
    return 0;
  }
  const int64_t got = hpdeuncomp(1, exp, in, expsize, n);
  // A result below 0 is an output that filled before the input ended, or an input ending inside a code.
  if (got < 0 || got > expsize) return HPDE_BLK_EXPAND;
  *rows = exp;
  *bytes = got;
  return 0;
}
