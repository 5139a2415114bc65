// The kernel's metadata client reached from the host layer: one password check against the metadata server,
// on a pool, journal and connection record of its own that are released before it returns.
#include "hsjirx.h"

#include <cstring>
#include <string>

#include "hsglobal.h"
#include "hslog.h"
#include "qvjirx.h"
#include "qvkernel.h"

namespace {

// 16-bit text of a UTF-8 text in `pool` (length in units in *n); the bytes of ASCII and Latin-1 texts map
// one to one, other sequences through the code point.
char16_t *to16(qv_pool_t *pool, const std::string &s, int32_t *n) {
  auto *u = static_cast<char16_t *>(pool->ops->alloc(pool, (s.size() + 1) * sizeof(char16_t), QV_POOL_ZERO));
  if (u == nullptr) return nullptr;
  size_t k = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xC0 && c < 0xE0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0 && c < 0xF0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    }
    u[k++] = static_cast<char16_t>(cp);
    i += len;
  }
  *n = static_cast<int32_t>(k);
  return u;
}

}  // namespace

int hsjirxauth(const char *server, int32_t port, const char *principal, const char *password) {
  qv_kernel_t *root = hsqvroot();
  qv_ext_t *ext = nullptr;
  if (root == nullptr || root->ops->extload(root, "qvjirx", 6, nullptr, &ext) != QV_OK || ext == nullptr) {
    hslog("ERROR: Metadata Server User Authentication - JIrxInitialize Failed!\n");
    return -1;
  }
  qv_pool_t *pool = nullptr;
  if (root->ops->poolcr(root, "temp pool", 4096, 4096, 0, &pool) != QV_OK || pool == nullptr) {
    ext->ops->release(ext);
    hslog("ERROR: Metadata Server User Authentication - qvPoolCreate Failed!\n");
    return -1;
  }
  qv_journal_t *journal = nullptr;
  int result = -1;
  qv_jirxinfo_t *info = nullptr;
  char16_t *pw16 = nullptr;
  int32_t pwn = 0;
  if (root->ops->journalcr(root, "My Journal", 4096, pool, &journal) != QV_OK || journal == nullptr) {
    hslog("ERROR: Metadata Server User Authenication - Journal Creation Failed!\n");
  } else if ((info = static_cast<qv_jirxinfo_t *>(pool->ops->alloc(pool, sizeof *info, QV_POOL_ZERO))) == nullptr) {
    hslog("ERROR: Metadata Server User Authenication - %s\n", "JIrxConnectionInfo Creation Failed!");
  } else if ((info->server = to16(pool, server, &info->serverlen)) == nullptr ||
             (info->principal = to16(pool, principal, &info->principallen)) == nullptr ||
             (info->password = pw16 = to16(pool, password != nullptr ? password : "", &pwn)) == nullptr) {
    hslog("ERROR: Metadata Server User Authentication - %s\n", "ENOMEM allocating server name!");
  } else {
    info->port = port;
    info->passwordlen = pwn;
    qv_jirxconn_t *conn = nullptr;
    auto *ops = static_cast<const qv_jirx_ops *>(ext->iface);
    qv_rc_t st = ops->connect(ext, info, journal, &conn);
    if (conn != nullptr) conn->ops->release(conn);
    if (st == QV_OK) {
      result = 0;
    } else {
      hslog("Metadata Server User Authentication FAILED! RC=0x%08x\n", static_cast<unsigned>(st));
    }
  }
  if (pw16 != nullptr) explicit_bzero(pw16, static_cast<size_t>(pwn) * sizeof(char16_t));
  if (journal != nullptr) journal->ops->destroy(journal);
  pool->ops->destroy(pool);
  ext->ops->release(ext);
  return result;
}
