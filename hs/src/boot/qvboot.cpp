// Kernel boot: QVPATH completion, the install root, the module search along QVPATH, the boot entry, cradle
// start and release, the boot console, and the shims that reach numbered kernel services.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvboot.h"

namespace {

std::atomic<qv_kernel_t *> g_root{nullptr};
qv_kernel_t *g_saved = nullptr;
int g_activations = 0;

const char kInstallSetting[] = "Install_QVPATH=0";
const char kNotice[] = "Vornalis data server, run-time kernel cradle";

// The program's directory (the full name of the program file cut at the last "/").
std::string progdir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash == 0 ? 1 : slash);
}

bool isdir(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void endlist(std::string &s) {
  if (!s.empty() && s.back() != ';') s.push_back(';');
}

void copytext(char *errtext, size_t *errlen, const char *text) {
  if (errtext == nullptr || errlen == nullptr || *errlen == 0) return;
  size_t n = std::strlen(text);
  if (n > *errlen - 1) n = *errlen - 1;
  std::memcpy(errtext, text, n);
  errtext[n] = '\0';
  *errlen = n;
}

void blocktext(qv_bootblock_t *block, const std::string &text) {
  size_t n = text.size() < block->errcap - 1 ? text.size() : block->errcap - 1;
  std::memcpy(block->errtext, text.data(), n);
  block->errtext[n] = '\0';
}

}  // namespace

qv_kernel_t *qvbgetroot(void) { return g_root.load(std::memory_order_acquire); }

void qvbpathenv(void) {
  std::string path;
  if (const char *v = std::getenv("QVPATH")) path.assign(v, strnlen(v, 4096));
  if (!path.empty() && (path.front() == '"' || path.front() == '\'')) {
    path.erase(0, 1);
    if (!path.empty() && (path.back() == '"' || path.back() == '\'')) path.pop_back();
  }
  endlist(path);
  std::string dir = progdir();
  path += dir + ";" + dir + "/../lib;";
  // The install prefix three levels above the program's directory, else the standard install place.
  std::string prefix = dir;
  for (int i = 0; i < 3; i++) {
    size_t slash = prefix.rfind('/');
    if (slash == std::string::npos) break;
    prefix.erase(slash);
  }
  std::string cand = prefix + "/ZORFoundation/3.4";
  if (isdir(cand)) {
    path += cand + "/core/zorext;";
  } else if (isdir("/opt/ZORHome/ZORFoundation/3.4")) {
    path += "/opt/ZORHome/ZORFoundation/3.4/core/zorext";
  }
  setenv("QVPATH", path.c_str(), 1);
}

hs_rc_t qvbroot(void) {
  // The install root of release "3.4" ("DefaultRoot") comes from VORNROOT; unset means no such key.
  const char *root = std::getenv("VORNROOT");
  if (root == nullptr || *root == '\0') return 0;
  std::string path;
  if (const char *v = std::getenv("QVPATH")) path = v;
  endlist(path);
  path += root;
  path += "/core/zorext";
  return setenv("QVPATH", path.c_str(), 1) == 0 ? 0 : QV_RC_NOMEM;
}

void qvbclearenv(const char *const *list) {
  for (; list != nullptr && *list != nullptr; list++) {
    if (std::getenv(*list) != nullptr) setenv(*list, "", 1);
  }
}

void qvbsetopt(int argc, char **argv, const qvb_setname_t *table, size_t count) {
  for (int i = 1; i < argc && argv[i] != nullptr; i++) {
    if (std::strcmp(argv[i], "-set") == 0 && i + 2 < argc && argv[i + 1] != nullptr && argv[i + 2] != nullptr) {
      for (size_t k = 0; k < count; k++) {
        if (std::strcmp(table[k].name, argv[i + 1]) == 0) setenv(table[k].var, argv[i + 2], 1);
      }
      i += 2;
    } else if (std::strcmp(argv[i], "-rtrace") == 0 && i + 1 < argc && argv[i + 1] != nullptr) {
      setenv("QV_RTRACE_ON", argv[i + 1], 1);
      i += 1;
    }
  }
}

bool qvbload(void *, const char *dirlist, qv_bootblock_t *block) {
  std::string list = dirlist != nullptr ? dirlist : "";
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find(';', pos);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty()) continue;  // runs of ";" count as one
    std::string file = dir + "/" + block->modname;
    // The module stays mapped for the life of the process: kernel objects may outlive their root.
    void *h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    std::string reason;
    if (h != nullptr) {
      if (auto setpath = reinterpret_cast<qv_setinstallpath_fn>(dlsym(h, "setinstallpath"))) setpath(kInstallSetting);
      if (auto entry = reinterpret_cast<qv_boot6_fn>(dlsym(h, "qvBoot6"))) {
        block->entry = entry;
        block->module = h;
        block->usage_table = dlsym(h, "__usage_data_table");
        block->helper_value = 0;
        return true;
      }
      reason = "The specified procedure could not be found";
      dlclose(h);
    } else {
      const char *e = dlerror();
      reason = e != nullptr ? e : "The module could not be loaded";
      // dlerror names the file first; keep only the reason.
      if (reason.compare(0, file.size() + 2, file + ": ") == 0) reason.erase(0, file.size() + 2);
    }
    if (!reason.empty() && reason.back() == '.') reason.pop_back();
    blocktext(block, reason + ":  " + file);
  }
  return false;
}

bool qvbpath(int argc, char **argv, qv_bootblock_t *block) {
  static const char *const clear[] = {"QV_CMDLINE_OPTIONS", "QV_PATHLIST", "CMDLINE_QVPATH", "QV_Default_Options",
                                      nullptr};
  qvbclearenv(clear);
  // Boot helper mode is not used: the standard search, with "-set" consumed without effect.
  qvbsetopt(argc, argv, nullptr, 0);
  std::snprintf(block->modname, sizeof block->modname, "%s", std::getenv("QVDEBUG") != nullptr ? "qvmkd.so" : "qvmk.so");
  blocktext(block, std::string("qvBoot Failure: no directory to search for ") + block->modname);

  for (int i = 1; i < argc && argv[i] != nullptr; i++) {
    if (std::strcmp(argv[i], "-setqvpath") == 0) {
      if (i + 1 < argc && argv[i + 1] != nullptr && qvbload(nullptr, argv[i + 1], block)) return true;
      break;
    }
  }
  if (const char *mk = std::getenv("QVMK")) {
    std::string v(mk, strnlen(mk, 2048));
    if (qvbload(nullptr, v.c_str(), block)) return true;
  }
  std::string list;
  for (const char *var : {"QVPATH", "DEF_QVPATH", "QVPATHX8664"}) {
    const char *v = std::getenv(var);
    if (v != nullptr && *v != '\0') {
      endlist(list);
      list += v;
    }
    if (std::strcmp(var, "DEF_QVPATH") == 0 && v != nullptr) setenv("DEF_QVPATH", "", 1);
  }
  if (qvbload(nullptr, list.c_str(), block)) {
    setenv("QV_PATHLIST", list.c_str(), 1);
    return true;
  }
  std::string own = progdir() + "/core/zorext";
  if (qvbload(nullptr, own.c_str(), block)) {
    setenv("QV_PATHLIST", own.c_str(), 1);
    return true;
  }
  return false;
}

qv_kernel_t *qvBoot(int argc, char **argv, char *errtext, size_t *errlen) {
  static char none[] = "";
  char *noargs[] = {none, nullptr};
  if (argv == nullptr || argc <= 0) {
    argc = 1;
    argv = noargs;
  }
  auto *block = static_cast<qv_bootblock_t *>(std::calloc(1, sizeof(qv_bootblock_t)));
  void *area = block != nullptr ? std::calloc(1, 88) : nullptr;
  if (area == nullptr) {
    std::free(block);
    copytext(errtext, errlen, "qvBoot Failure: Malloc Failure boot options");
    return nullptr;
  }
  char text[8192];
  block->errtext = text;
  block->errcap = sizeof text;
  text[0] = '\0';
  qv_kernel_t *root = nullptr;
  if (!qvbpath(argc, argv, block)) {
    copytext(errtext, errlen, text);
  } else {
    root = block->entry(argc, argv, errtext, errlen, block, qvbsetroot, nullptr, nullptr);
    if (root == nullptr) dlclose(block->module);
  }
  std::free(area);
  std::free(block);
  return root;
}

int qvbsetroot(qv_kernel_t *root) {
  static std::atomic<bool> first{true};
  if (root != nullptr) {
    if (first.exchange(false)) g_saved = g_root.load();
    g_root.store(root, std::memory_order_release);
    g_activations++;
  } else if (g_activations > 0) {
    if (--g_activations == 0) g_root.store(g_saved, std::memory_order_release);
  }
  return 0;
}

void qvbrelease(qv_kernel_t *root) {
  if (root == nullptr) return;
  void *module = nullptr;
  root->ops->release(root, qvbsetroot, &module);
  if (module != nullptr) dlclose(module);
}

int qvbcradle(const qvb_bootopts_t *opts, qv_cradlecb_fn callback, char *errtext, size_t *errlen, void *reserved,
              qv_rc_t *status_out) {
  if (qvbroot() != 0) {
    copytext(errtext, errlen, "Cradle support could not set QVPATH");
    return 1;
  }
  qv_kernel_t *root = qvBoot(opts->argc, opts->argv, errtext, errlen);
  if (root == nullptr) return 1;
  int result = 0;
  qv_ext_t *cradle = nullptr;
  void *handle = nullptr;
  size_t len = sizeof handle;
  if (root->ops->getprop(root, "QVCRADLE.HANDLE", 15, &handle, &len) == QV_OK) {
    copytext(errtext, errlen, "Cradle support was already started");
    result = 2;
  } else if (root->ops->extload(root, "qvecradl", 8, root->ops->rootpool(root), &cradle) != QV_OK) {
    copytext(errtext, errlen, "Failed to load cradle support");
    result = 3;
  } else {
    auto *ops = static_cast<const qv_cradle_ops *>(cradle->iface);
    qv_rc_t rc = ops->run(cradle, opts, callback, reserved, kNotice, opts->argv);
    if (rc != 0 && rc != QV_CRADLE_END) {
      copytext(errtext, errlen, "Failed to initialize cradle support");
      if (status_out != nullptr) *status_out = rc;
      result = 4;
    }
  }
  if (cradle != nullptr) cradle->ops->release(cradle);
  qvbrelease(root);
  if (result == 0 && errlen != nullptr) *errlen = 0;
  return result;
}

hs_rc_t qvbconsole(const char *text, size_t length, int flags) {
  if (text == nullptr) return 0;
  std::string line(text, strnlen(text, length));
  line.push_back('\n');
  if (flags & (1 | 2 | 4)) {
    ssize_t r = write(STDERR_FILENO, line.data(), line.size());
    (void)r;
  }
  if (flags & 2) syslog(LOG_ERR, "%s", line.c_str());
  return 0;
}

int64_t qvmemlimit(int64_t limit) {
  qv_kernel_t *root = qvbgetroot();
  if (root == nullptr) return -1;
  std::atomic<int64_t> *p = nullptr;
  size_t len = sizeof p;
  if (root->ops->getprop(root, "host.qvm.memLimit", 17, &p, &len) != QV_OK || p == nullptr) return -1;
  return p->exchange(limit);
}

qv_rc_t qvlookup(const char16_t *name, size_t length, char16_t *out, size_t *inout_length, int flags) {
  qv_kernel_t *root = qvbgetroot();
  if (root == nullptr) return QV_RC_FAILED;
  qv_lookup_args a{name, length, out, inout_length, (flags & 0x42) ? 2 : (flags & 0x20) ? 1 : 0};
  return root->ops->service(root, QV_SVC_LOOKUP, &a);
}

qv_rc_t qvexcstat(void) {
  qv_kernel_t *root = qvbgetroot();
  int32_t status = 0;
  if (root != nullptr) root->ops->service(root, QV_SVC_EXCSTAT, &status);
  return status;
}

void qvthrend(int32_t code) {
  qv_kernel_t *root = qvbgetroot();
  if (root != nullptr) root->ops->service(root, QV_SVC_THREND, &code);
  pthread_exit(nullptr);
}

int qvbevent(const char *, int, int, uint32_t, const void *, int count, size_t, const char **strings, const void *,
             int) {
  for (int i = 0; i < count && strings != nullptr; i++) {
    if (strings[i] != nullptr) syslog(LOG_ERR, "%s", strings[i]);
  }
  return 1;
}

bool qvcas(int64_t *word, int64_t expected, int64_t value) {
  return __atomic_compare_exchange_n(word, &expected, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
