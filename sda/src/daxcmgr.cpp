// The block converter registry (lookup, release and instance opens of the named converters, under a lock
// of its own) and the path utilities of the data-access layer: the full path of a partition file, and the
// directory part, file part and one-word flattened form of a path.
#include "daxcmgr.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "daio.h"
#include "hslog.h"

namespace {

// Guards the converter list, every converter's use count and global handle, and the init and terminate
// calls, so two threads never initialise one converter twice, whatever data-access locks they hold.
std::mutex g_xclock;

// Finds and initialises under g_xclock; an entry whose init fails leaves the list for good.
hs_rc_t find_locked(const char name[8], da_xc_t **out) {
  *out = nullptr;
  if (da_gcb == nullptr) return HSTRACE(DA_RC_NOCONV);
  auto &list = da_gcb->converters;
  for (auto it = list.begin(); it != list.end(); ++it) {
    auto *xc = static_cast<da_xc_t *>(*it);
    if (std::memcmp(xc->name, name, 8) != 0) continue;
    if (xc->uses == 0 && xc->ops.init != nullptr && xc->ops.init(&xc->initstate, &xc->global) != 0) {
      hslog("daxcmgr: xc_init failed for %.8s\n", xc->name);
      list.erase(it);
      delete xc;
      return HSTRACE(DA_RC_CONVINIT);
    }
    ++xc->uses;
    *out = xc;
    return 0;
  }
  return HSTRACE(DA_RC_NOCONV);
}

void free_locked(da_xc_t *xc) {
  if (xc->uses == 0) return;  // a release without a use changes nothing
  if (--xc->uses == 0 && xc->ops.term != nullptr) {
    xc->ops.term(xc->global);
    xc->global = nullptr;
  }
}

}  // namespace

hs_rc_t daxcappend(da_gcb_t *gcb, const da_xcops_t &ops, const char name[8]) {
  auto *xc = new (std::nothrow) da_xc_t;
  if (xc == nullptr) return HSTRACE(DA_RC_NOMEM);
  xc->ops = ops;
  std::memcpy(xc->name, name, 8);
  std::lock_guard<std::mutex> guard(g_xclock);
  try {
    gcb->converters.push_back(xc);
  } catch (const std::bad_alloc &) {
    delete xc;
    return HSTRACE(DA_RC_NOMEM);
  }
  return 0;
}

void daxcname(int kind, const char word[8], char name[8]) {
  const char *from = word;
  if ((kind & DA_XC_COMPRESS) != 0) {
    if (std::memcmp(word, "BINARY  ", 8) == 0) {
      from = "VORNRDC ";
    } else if (std::memcmp(word, "DEFAULT ", 8) == 0 || std::memcmp(word, "CHAR    ", 8) == 0) {
      from = da_gcb != nullptr ? da_gcb->defcompress : "VORNRLC2";
    }
  } else if ((kind & DA_XC_ENCRYPT) != 0) {
    if (std::memcmp(word, "DEFAULT ", 8) == 0) from = da_gcb != nullptr ? da_gcb->defencrypt : "VORNCRYP";
  }
  for (int i = 0; i < 8; ++i) {
    char c = from[i];
    name[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
}

hs_rc_t daxcfind(const char name[8], da_xc_t **out) {
  std::lock_guard<std::mutex> guard(g_xclock);
  return find_locked(name, out);
}

hs_rc_t daxcfree(da_xc_t *xc) {
  if (xc == nullptr) return 0;
  std::lock_guard<std::mutex> guard(g_xclock);
  free_locked(xc);
  return 0;
}

hs_rc_t daxcopen(const da_xcargs_t &args, const char name[8], da_xcinst_t **out) {
  *out = nullptr;
  auto *inst = new (std::nothrow) da_xcinst_t;
  if (inst == nullptr) return HSTRACE(HS_RC_NOMEM);
  da_xc_t *xc = nullptr;
  void *global = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_xclock);
    hs_rc_t rc = find_locked(name, &xc);
    if (rc != 0) {
      delete inst;
      return rc;
    }
    global = xc->global;
  }
  inst->xc = xc;
  // The open runs outside the registry's lock (a cipher's open derives keys): the use taken above keeps the
  // converter initialised meanwhile.
  int r = xc->ops.open != nullptr ? xc->ops.open(&args, global, &inst->state, inst) : 0;
  if (r == 0) {
    *out = inst;
    return 0;
  }
  // A failed open gives its use back, so the converter can still be terminated.
  daxcfree(xc);
  delete inst;
  if (r == DA_XC_BADKEY) return HSTRACE(DA_RC_WRONGKEY);
  if (r == DA_XC_MISSINGKEY) return HSTRACE(DA_RC_NOKEY);
  return HSTRACE(DA_RC_CONVOPEN);
}

void daxcclose(da_xcinst_t *inst) {
  if (inst == nullptr) return;
  if (inst->xc->ops.close != nullptr) inst->xc->ops.close(inst->state);
  daxcfree(inst->xc);
  delete inst;
}

int dapartpath(const da_fd_t *fd, const std::vector<uint8_t> &block, int index, std::string *out) {
  // A name without a directory lies in the first path of the data set's metadata file.
  std::string name = dafib_name(block, index);
  const da_fd_t *mdf = fd->mdf != nullptr ? fd->mdf : fd;
  if (name.find('/') != std::string::npos || mdf->paths.empty()) {
    *out = name;
  } else {
    *out = mdf->paths[0].text + name;
  }
  return static_cast<int>(out->size());
}

int dapathdir(const char *path, int len) {
  for (int i = len - 1; i >= 0; --i) {
    if (path[i] == '/') return i + 1;
  }
  return 0;
}

int dapathsplit(const char *path, int len, const char **file) {
  int d = dapathdir(path, len);
  *file = path + d;
  return len - d;
}

int dapathflat(const char *path, int len, std::string *out) {
  out->assign(path, static_cast<size_t>(len));
  for (char &c : *out) {
    if (c == '/' || c == ':') c = '_';
  }
  return len;
}
