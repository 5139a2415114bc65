// The engine's request connection to a scripted peer as the tests open it: the host text the caller keeps,
// the peer's service, replies read by their length word.
#pragma once

#include <cstddef>
#include <string>

#include "hpdesock.h"
#include "hsmem.h"

namespace fakepeer {

// An open connection to `service` on `host` (both kept by the caller while the connection lives), or null
// when it cannot be opened.
template <size_t N>
hpde_conn_t *peerconn(char (&host)[N], std::string &service) {
  auto *conn = static_cast<hpde_conn_t *>(xmalloc(XM_POOL_PROCESS, sizeof(hpde_conn_t), XM_ZERO));
  conn->host = host;
  conn->hostmax = static_cast<int32_t>(N);
  conn->service = service.data();
  conn->bufflags = 3;
  conn->rcvmode = HPDE_RM_LENGTH;
  if (hpdesockopen(conn) != 0) {
    xmfree(XM_POOL_PROCESS, conn, -1);
    return nullptr;
  }
  return conn;
}

// Closes and frees a connection peerconn made; null stays null.
inline void peerclose(hpde_conn_t *&conn) {
  if (conn == nullptr) return;
  hpdesockclose(conn);
  xmfree(XM_POOL_PROCESS, conn, -1);
  conn = nullptr;
}

}  // namespace fakepeer
