// The kernel's root: boot entry qvBoot6, properties, the extension table and the root's operation slots.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "qvmkint.h"

namespace {

struct extentry {
  // Only the pointer is stored, so the name's text must outlive the table.
  const char *name;
  qv_extmake_fn make;
};

// Made at the first registration and never destroyed: a thread may still load an extension while the process
// exit runs the static destructors.
std::vector<extentry> &exttable() {
  static auto *table = new std::vector<extentry>;
  return *table;
}

qvroot *R(qv_kernel_t *root) { return static_cast<qvroot *>(root); }

// Copies at most *inout_len bytes but reports the full size with QV_OK either way. For an 8-byte
// value and a 4-byte buffer, 4 bytes are copied and *inout_len becomes 8, so a caller detects
// truncation by comparing the two lengths. A null out just asks for the size.
qv_rc_t getprop(qv_kernel_t *root, const char *name, size_t namelen, void *out, size_t *inout_len) {
  if (root == nullptr || name == nullptr || inout_len == nullptr) return QV_E_INVALID;
  qvroot *r = R(root);
  std::lock_guard<std::mutex> g(r->propm);
  auto it = r->props.find(std::string_view(name, namelen));
  if (it == r->props.end()) return QV_E_NOTFOUND;
  size_t n = it->second.size() < *inout_len ? it->second.size() : *inout_len;
  if (n > 0 && out != nullptr) std::memcpy(out, it->second.data(), n);
  *inout_len = it->second.size();
  return QV_OK;
}

// Stores a copy of the bytes, replacing an earlier value of the same name. A value that is itself
// a pointer is copied as a pointer, so what it refers to must stay alive.
qv_rc_t setprop(qv_kernel_t *root, const char *name, size_t namelen, const void *value, size_t len) {
  if (root == nullptr || name == nullptr || (value == nullptr && len > 0)) return QV_E_INVALID;
  qvroot *r = R(root);
  try {
    std::lock_guard<std::mutex> g(r->propm);
    auto &v = r->props[std::string(name, namelen)];
    v.assign(static_cast<const unsigned char *>(value), static_cast<const unsigned char *>(value) + len);
  } catch (const std::bad_alloc &) {
    return QV_E_NOMEM;
  }
  return QV_OK;
}

qv_rc_t delprop(qv_kernel_t *root, const char *name, size_t namelen) {
  if (root == nullptr || name == nullptr) return QV_E_INVALID;
  qvroot *r = R(root);
  std::lock_guard<std::mutex> g(r->propm);
  auto it = r->props.find(std::string_view(name, namelen));
  if (it == r->props.end()) return QV_E_NOTFOUND;
  r->props.erase(it);
  return QV_OK;
}

// Searches in registration order, so the first of two equal names wins. Each call runs the maker
// again, as no made object is remembered here; a null pool stands for the root's own.
qv_rc_t extload(qv_kernel_t *root, const char *name, size_t namelen, qv_pool_t *pool, qv_ext_t **out) {
  if (root == nullptr || name == nullptr || out == nullptr) return QV_E_INVALID;
  *out = nullptr;
  std::string_view want(name, namelen);
  for (const extentry &e : exttable()) {
    if (want == e.name) return e.make(R(root), pool != nullptr ? pool : R(root)->pool, out);
  }
  return QV_E_NOTFOUND;
}

qv_rc_t lockcr(qv_kernel_t *, const char *name, int kind, qv_lock_t **out) { return qvlockcr(name, kind, out); }
qv_rc_t eventcr(qv_kernel_t *, int manual, int initial, qv_event_t **out) { return qveventcr(manual, initial, out); }
qv_rc_t keycr(qv_kernel_t *, qv_keydtor_fn dtor, qv_key_t **out) { return qvkeycr(dtor, out); }
qv_rc_t poolcr(qv_kernel_t *, const char *name, size_t initial, size_t increment, unsigned flags, qv_pool_t **out) {
  return qvpoolcr(name, initial, increment, flags, out);
}
// The pool argument is ignored: the journal lives on the ordinary heap and is freed by its own
// destroy operation.
qv_rc_t journalcr(qv_kernel_t *, const char *name, size_t size, qv_pool_t *, qv_journal_t **out) {
  return qvjournalcr(name, size, out);
}
qv_pool_t *rootpool(qv_kernel_t *root) { return root == nullptr ? nullptr : R(root)->pool; }

qv_task_t *curtask(qv_kernel_t *) { return qvcurtask(); }
// The default task is a member of the root, so the pointer is valid only as long as the root and
// must not be freed.
qv_task_t *deftask(qv_kernel_t *root) { return root == nullptr ? nullptr : &R(root)->deftask; }

qv_rc_t service(qv_kernel_t *root, int number, void *args) {
  switch (number) {
    case QV_SVC_LOOKUP: {
      // The kernel keeps no option settings of its own: every name is unknown.
      auto *a = static_cast<qv_lookup_args *>(args);
      if (a == nullptr || a->inout_length == nullptr) return QV_E_INVALID;
      *a->inout_length = 0;
      return QV_E_NOTFOUND;
    }
    case QV_SVC_THREND: {
      int32_t code = args != nullptr ? *static_cast<int32_t *>(args) : 0;
      // pthread_exit does not return, so control cannot fall into the next case. The code is
      // widened through intptr_t to fit the thread's pointer-sized result, and a joining thread
      // gets it back by the reverse casts.
      pthread_exit(reinterpret_cast<void *>(static_cast<intptr_t>(code)));
    }
    case QV_SVC_EXCSTAT: {
      if (args == nullptr) return QV_E_INVALID;
      qvtask *t = qvcurtask();
      // A thread without a task of its own reads the status of the root's default task.
      if (t == nullptr) t = &R(root)->deftask;
      *static_cast<int32_t *>(args) = t->excstat;
      return QV_OK;
    }
    default:
      return QV_E_UNSUPPORTED;
  }
}

qv_rc_t setfaulthook(qv_kernel_t *, qv_exc_fn fn, void *context) {
  qvsetfaulthook(fn, context);
  return QV_OK;
}

qv_rc_t stackwalk(qv_kernel_t *, const void *ucontext, qv_frame_fn fn, void *context) {
  return qvstackwalk(ucontext, fn, context);
}

qv_rc_t release(qv_kernel_t *root, qv_setroot_fn setroot, void **module_out) {
  if (root == nullptr) return QV_E_INVALID;
  qvroot *r = R(root);
  // The published root pointer is cleared before anything is freed, so that the holder is not left
  // with a dangling one.
  if (setroot != nullptr) setroot(nullptr);
  if (module_out != nullptr) *module_out = r->module;
  // Objects made through the root may still be in use by threads that outlive it (their code stays
  // mapped: the module is never unloaded), so the root's pool and properties go with the root only.
  if (r->pool != nullptr) r->pool->ops->destroy(r->pool);
  delete r;
  return QV_OK;
}

const qv_kernel_ops rootops = {
    QV_KERNEL_VERSION, getprop, setprop,  delprop, extload,      lockcr,    eventcr,   keycr,   poolcr,
    journalcr,         rootpool, curtask, deftask, service,      setfaulthook, stackwalk, release,
};

// Reads the process's own argument vector and builds the "host.argv" record: the program receives its own
// name plus the words after the first "--"; without "--", all its words.
void readargs(qvroot *r) {
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    ssize_t n;
    // A read interrupted by a signal is retried; end of file or another error ends the loop with
    // whatever was gathered.
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) r->argtext.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }
  // The terminator keeps strlen below inside the buffer. If nothing could be read, the result is a
  // single empty argument, so argc is at least 1.
  if (r->argtext.empty() || r->argtext.back() != '\0') r->argtext.push_back('\0');
  for (size_t pos = 0; pos < r->argtext.size();) {
    // These pointers lead into argtext, which must not be changed from here on, or they could
    // dangle.
    r->argv.push_back(&r->argtext[pos]);
    pos += std::strlen(&r->argtext[pos]) + 1;
  }
  int64_t argc = static_cast<int64_t>(r->argv.size());
  // The closing null is added after argc was taken, so it is not counted.
  r->argv.push_back(nullptr);
  int64_t skip = 0;
  // The search starts at 1, so the process's own name is never taken for the separator.
  for (int64_t i = 1; i < argc; i++) {
    if (std::strcmp(r->argv[i], "--") == 0) {
      skip = i;
      break;
    }
  }
  r->argrec.skip = skip;
  // For the words host, -x, --, prog, a: argc is 5, skip is 2 and count is 3, covering index 2 and
  // the two words after it. Without a separator skip is 0 and count is argc.
  r->argrec.count = static_cast<int32_t>(argc - skip);
  // The address is taken after the last push_back, since growth could move the array.
  r->argrec.argv = r->argv.data();
  // The property holds not the record but the address just past its end, so a reader steps back 24
  // bytes to reach it; the assertion below guards that distance.
  void *past = reinterpret_cast<char *>(&r->argrec) + 24;
  static_assert(sizeof(r->argrec) == 24, "host.argv record is 24 bytes");
  setprop(r, "host.argv", 9, &past, sizeof past);
}

void hostprops(qvroot *r) {
  struct rlimit rl;
  int64_t maxopens = 1024;
  // An unlimited or unreadable limit leaves the default of 1024.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) maxopens = static_cast<int64_t>(rl.rlim_cur);
  setprop(r, "host.max_opens", 14, &maxopens, sizeof maxopens);
  int64_t pagesize = sysconf(_SC_PAGESIZE);
  setprop(r, "host.pagesize", 13, &pagesize, sizeof pagesize);
  int64_t cpus = sysconf(_SC_NPROCESSORS_ONLN);
  setprop(r, "host.cpucount", 13, &cpus, sizeof cpus);
  // This property's value is the address of the atomic, not a number, so whoever reads it shares
  // the live limit with the root.
  std::atomic<int64_t> *limit = &r->memlimit;
  setprop(r, "host.qvm.memLimit", 17, &limit, sizeof limit);
}

// *errlen is the buffer's capacity on entry and the text length without the terminator on return.
// A capacity of 8 takes 7 characters and the null.
void puterr(char *errtext, size_t *errlen, const char *text) {
  if (errtext == nullptr || errlen == nullptr || *errlen == 0) return;
  size_t n = std::strlen(text);
  if (n > *errlen - 1) n = *errlen - 1;
  std::memcpy(errtext, text, n);
  errtext[n] = '\0';
  *errlen = n;
}

}  // namespace

bool qvextreg(const char *name, qv_extmake_fn make) {
  exttable().push_back({name, make});
  return true;
}

namespace {
// Frees the extension object alone; the iface vector it points to is not owned by it.
qv_rc_t plainrelease(qv_ext_t *ext) {
  delete ext;
  return QV_OK;
}
const qv_ext_ops plainops = {plainrelease};
}  // namespace

qv_rc_t qvextplain(qvroot *root, const char *name, const void *iface, qv_ext_t **out) {
  auto *e = new (std::nothrow) qv_ext_t{&plainops, name, iface, root};
  if (e == nullptr) return QV_E_NOMEM;
  *out = e;
  return QV_OK;
}

extern "C" __attribute__((visibility("default"))) qv_kernel_t *qvBoot6(int, char **, char *errtext, size_t *errlen,
                                                                     void *bootblock, qv_setroot_fn setroot, void *,
                                                                     void *) {
  auto *r = new (std::nothrow) qvroot;
  if (r == nullptr) {
    puterr(errtext, errlen, "qvBoot6: no memory for the kernel root");
    return nullptr;
  }
  r->ops = &rootops;
  qvtaskinit(&r->deftask, r);
  // If this fails there is no pool yet, so only the root is deleted; the later failure path has to
  // destroy the pool as well.
  if (qvpoolcr("qvroot pool", 0x10000, 0x10000, 0, &r->pool) != QV_OK) {
    delete r;
    puterr(errtext, errlen, "qvBoot6: no memory for the kernel's pool");
    return nullptr;
  }
  try {
    readargs(r);
    hostprops(r);
  } catch (const std::bad_alloc &) {
    r->pool->ops->destroy(r->pool);
    delete r;
    puterr(errtext, errlen, "qvBoot6: no memory for the kernel's properties");
    return nullptr;
  }
  if (bootblock != nullptr) r->module = static_cast<qv_bootblock_t *>(bootblock)->module;
  qvfaultinit();
  r->setroot = setroot;
  // Publishing comes last, so that the receiver sees a root whose pool, properties and module are
  // already set.
  if (setroot != nullptr) setroot(r);
  return r;
}

// The module's optional install-path entry: the boot hands it its fixed setting text; the kernel keeps no
// install-path state of its own.
extern "C" __attribute__((visibility("default"))) void setinstallpath(const char *) {}
