// Metadata-server authentication: the options decide whether it is in use and where the server is; each
// check loads the metadata client, builds its own pool, journal and connection record, proves the password
// and releases everything before it returns. The password lives only inside the record, wiped after use.
#include "hpsmeta.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "hsglobal.h"
#include "hpslog.h"
#include "hslog.h"
#include "qvjirx.h"
#include "qvkernel.h"

namespace {

constexpr int kDefaultPort = 8561;

// A lookup: 1 set (value in out), 0 not set (unknown option or no value), else the failing code (negative).
int look(const hs_opttab_t *t, const char *name, char *out, int32_t *len) {
  int rc = hsoptget(t, name, out, len);
  if (rc == 0) return 1;
  if (rc == -1 || rc == -2) return 0;
  return rc < 0 ? rc : -rc;
}

bool yes(const hs_opttab_t *t, const char *name) { return hsoptyes(t, name) == 1; }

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

int hpsmetaprin(const hs_opttab_t *options, const char *user, char *out, size_t cap, int *rc) {
  char dom[257] = {};
  int32_t len = 0;
  int d = look(options, "METADOMAIN", dom, &len);
  if (d < 0) {
    *rc = d;
    return -1;
  }
  std::string p = d == 1 && len > 0 ? std::string(dom, static_cast<size_t>(len)) + "\\" + user : std::string(user);
  if (yes(options, "METAINTERNAL")) p += "@ytgoq";
  std::snprintf(out, cap, "%s", p.c_str());
  return 0;
}

int hpsmetaopt(const hs_opttab_t *options) {
  bool inuse = yes(options, "METAINTERNAL") || yes(options, "METAAUTHENTIC");
  char server[257] = "localhost", dom[257] = {};
  int32_t len = 0, port = kDefaultPort;
  int r = look(options, "METASERVER", server, &len);
  if (r < 0) {
    hslog("    Option: METASERVER specification failure: %d\n", r);
    return -1;
  }
  if (r == 1) {
    server[len] = 0;
    inuse = true;
  } else {
    std::snprintf(server, sizeof server, "%s", "localhost");
  }
  r = look(options, "METADOMAIN", dom, &len);
  if (r < 0) {
    hslog("    Option: METADOMAIN specification failure: %d\n", r);
    return -1;
  }
  if (r == 1) {
    dom[len] = 0;
    inuse = true;
  }
  r = look(options, "METAPORT", reinterpret_cast<char *>(&port), &len);
  if (r < 0) {
    hslog("Option: METAPORT specification failure: %d\n", r);
    return -1;
  }
  if (r == 1) inuse = true;
  if (!inuse) return 0;
  if (r == 0) port = kDefaultPort;
  hslog("Metadata Server authentication to be used.\n");
  hslog("Metadata Server: %s at port %d\n", server, port);
  hslog("Metadata Server Domain: %s\n", dom);
  return 0;
}

int hpsmetaon(const hs_opttab_t *options) {
  char buf[257];
  int32_t len = 0;
  bool inuse = false;
  int r = look(options, "METASERVER", buf, &len);
  if (r < 0) return 0;
  inuse = inuse || r == 1;
  r = look(options, "METADOMAIN", buf, &len);
  if (r < 0) return 0;
  inuse = inuse || r == 1;
  r = look(options, "METAPORT", buf, &len);
  if (r < 0) return 0;
  if (r == 1) return 1;
  return inuse || yes(options, "METAINTERNAL") || yes(options, "METAAUTHENTIC") ? 1 : 0;
}

int hpsmetaauth(const hs_opttab_t *options, const char *user, const char *password) {
  char principal[600];
  int rc = 0;
  if (hpsmetaprin(options, user, principal, sizeof principal, &rc) != 0) {
    hslog("    Option: METADOMAIN specification failure: %d\n", rc);
    return -1;
  }
  hslog(yes(options, "METAINTERNAL") ? "  Metadata Server INTERNAL authentication for user=%s\n"
                                     : "  Metadata Server authentication for user=%s\n",
        hpsshown(principal).c_str());
  char server[257] = {};
  int32_t len = 0, port = kDefaultPort;
  int r = look(options, "METASERVER", server, &len);
  if (r < 0) {
    hslog("Metadata Server Authentication Failure: METASERVER opt failure\n");
    return -1;
  }
  if (r == 1) {
    server[len] = 0;
  } else {
    std::snprintf(server, sizeof server, "%s", "localhost");
  }
  r = look(options, "METAPORT", reinterpret_cast<char *>(&port), &len);
  if (r < 0) {
    hslog("Metadata Server Authentication Failure: Port option failure.\n");
    return -1;
  }
  if (r == 0) port = kDefaultPort;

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
