// Receiving one row block from a data connection (see hpdeblk.h). A length beyond the connection's receive
// buffer is refused before any row byte is read, and an expansion that would run past the second buffer is
// refused by the decoder, so a damaged block can never write or read outside the buffers.
#include "hpdeblk.h"

#include <cstring>

#include "hpdereq.h"
#include "hpdeuncomp.h"

int32_t hpderecvblk(hpde_conn_t *dc, int32_t swap, unsigned char *exp, int64_t expsize, int32_t wait,
                    const unsigned char **rows, int64_t *bytes) {
  *rows = nullptr;
  *bytes = 0;
  int32_t word = 0;
  if (hpcread(dc->sock, &word, 4, dc->intflag, &dc->set, wait) != 0) {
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
  if (n > 0 && hpcread(dc->sock, in, n, dc->intflag, &dc->set, 0) != 0) {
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
