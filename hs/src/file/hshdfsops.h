// The host layer's face of a Hadoop file-system connection's operations (the kernel's "qvhdfs" service):
// a path's information, directory making, removal and the end of a connection, for the folders above.
#pragma once

#include <cstdint>

#include "hsfile.h"

// The information of a path (QVH_OK, QVH_RC_NOTFOUND, or the service's failure).
inline int32_t hshdfsinfo(qv_hconn_t *conn, const char16_t *path, qv_hinfo_t *out) {
  return conn->ops->info(conn, path, out);
}
// Makes a directory and its missing parents.
inline int32_t hshdfsmkdirs(qv_hconn_t *conn, const char16_t *path) { return conn->ops->mkdirs(conn, path); }
// Removes a path; with `recursive` a directory and everything under it.
inline int32_t hshdfsremove(qv_hconn_t *conn, const char16_t *path, int32_t recursive) {
  return conn->ops->remove(conn, path, recursive);
}
// Ends a connection.
inline void hshdfsdisconnect(qv_hconn_t *conn) { conn->ops->disconnect(conn); }
