// Shared by the member read tests: a member's data connection whose other end the test writes and reads
// (a socket pair; the receive area is `cap` bytes, as the member's block size and its length word).
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "hpxconn.h"
#include "hpxsock.h"
#include "mcnctx.h"

namespace datapair {

// The socket state of the member's end, or null; *peer the test's end.
inline hpxsock_t *make(int32_t cap, int *peer) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return nullptr;
  hpxsock_t *d = hpxsocknew(nullptr, nullptr, nullptr, nullptr, cap);
  d->sock = sv[0];
  d->outbuf = static_cast<char *>(mcnalloc(static_cast<size_t>(cap)));
  *peer = sv[1];
  return d;
}

}  // namespace datapair
