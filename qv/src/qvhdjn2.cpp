// The Hadoop and JNI extension "qvhdjn2" (see qvhdjn.h). The JNI services answer from the stand-in's
// controls, the compiler provider only when a JDK's `javac` is found. The Java tools run as children through
// the kernel's launch service (posix_spawn, the handle rule; each argument a word of its own, never a shell):
// `javac` and `jar` on a job's sources, `java` with the job runner of the Java layer over the files of the
// connection's stand-in root. Their output goes into the journal. A job run whose settings name no jar
// writes the controls' result file into the Hadoop file system through the connection's own slots instead.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qvels.h"
#include "qvhdjn.h"
#include "qvmkint.h"
#include "qvutf.h"

namespace {

qv_rc_t bridgestart(qv_hdjnbridge_t *, qv_journal_t *, void *) { return QV_OK; }
const qv_hdjnbridge_ops kBridgeOps = {bridgestart};
qv_hdjnbridge_t g_bridge = {&kBridgeOps};

// The process's state: the extension's lock, the compiler cell, the controls and the counters.
std::mutex g_lock;         // the lock of the lock/unlock slots
std::mutex g_state;        // guards the fields below
qv_jobject_t g_compiler = nullptr;
// A machine whose compiler is there when `javac` is found, until the controls say otherwise.
qv_hdjnctl_t g_ctl = {1, 1, 0, nullptr};
qvroot *g_root = nullptr;            // the kernel root the extension was made in
qv_journal_t *g_journal = nullptr;   // receives the Java tools' output (set at start)
qv_ext_t *g_els = nullptr;           // the launch service, loaded at the first child
std::vector<std::string> g_paths;    // the Java side's class path
char g_result[4096] = {};  // the controls' result file, copied
qv_hdjnstat_t g_stat = {0, 0, 0, 0};

// The object a present compiler provider hands out (an address nobody dereferences).
char g_compilerobj;

qv_jobject_t newglobalref(qv_jenv_t *, qv_jobject_t obj) {
  if (obj == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(g_state);
  ++g_stat.globalrefs;
  return obj;
}
void deletelocalref(qv_jenv_t *, qv_jobject_t) {}
const qv_jnifns_t kJni = {newglobalref, deletelocalref};
qv_jenv_t g_env = {&kJni};

qv_rc_t start(qv_ext_t *, qv_journal_t *journal, const char *, void *const *) {
  std::lock_guard<std::mutex> g(g_state);
  g_journal = journal;
  return QV_OK;
}

bool executable(const std::string &path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A tool of the JDK: JAVA_HOME/bin/<name>, else the first <name> along PATH; empty when there is none.
std::string tool(const char *name) {
  if (const char *home = std::getenv("JAVA_HOME"); home != nullptr && home[0] != '\0') {
    std::string p = std::string(home) + "/bin/" + name;
    return executable(p) ? p : std::string();
  }
  const char *path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (executable(p)) return p;
  }
  return std::string();
}

// The Java layer's jar: lib/vornhadoop.jar beside this module.
std::string layerjar() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&tool), &info) == 0 || info.dli_fname == nullptr) return std::string();
  std::string dir(info.dli_fname);
  const size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
  return dir + "/vornhadoop.jar";
}

// Up to this many UTF-16 units of one child's output go into the journal (the rest is cut).
constexpr size_t kOutputMax = 16384;

void journal(const std::string &text) {
  qv_journal_t *j;
  {
    std::lock_guard<std::mutex> g(g_state);
    j = g_journal;
  }
  if (j == nullptr || text.empty()) return;
  std::u16string t = qvutf16(text);
  if (t.size() > kOutputMax) t.resize(kOutputMax);
  (void)j->ops->write(j, t.data(), t.size());
}

// Runs a tool with its words (argv[0] first) through the launch service, its standard output and error into
// the journal after the line `what`; QV_OK when it exits with 0, QV_E_FAILED otherwise.
qv_rc_t runtool(const std::string &path, const std::vector<std::string> &words, const char *what) {
  qv_ext_t *els;
  {
    std::lock_guard<std::mutex> g(g_state);
    if (g_els == nullptr && g_root != nullptr &&
        g_root->ops->extload(g_root, "qvels", 5, g_root->ops->rootpool(g_root), &g_els) != QV_OK)
      g_els = nullptr;
    els = g_els;
  }
  if (els == nullptr) return QV_E_NOTFOUND;
  std::vector<const char *> argv;
  for (const std::string &w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  qv_elslaunch_t rec{path.c_str(), argv.data(), nullptr, 0, nullptr, 0, QVELS_CAPTURE | QVELS_CAPERR | QVELS_GROUP};
  const auto *ops = static_cast<const qv_els_ops *>(els->iface);
  qv_proc_t *proc = nullptr;
  if (ops->launch(els, &rec, &proc) != QV_OK || proc == nullptr) {
    journal(std::string(what) + ": cannot start " + path + "\n");
    return QV_E_FAILED;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    size_t got = 0;
    if (proc->ops->read(proc, buf, sizeof buf, &got) != QV_OK || got == 0) break;
    if (out.size() < 4 * kOutputMax) out.append(buf, got);
  }
  int status = -1;
  const qv_rc_t w = proc->ops->wait(proc, QV_INFINITE, &status);
  (void)proc->ops->release(proc);
  if (w != QV_OK || status != 0) {
    journal(std::string(what) + " failed (exit status " + std::to_string(status) + ")\n" + out);
    return QV_E_FAILED;
  }
  if (!out.empty()) journal(std::string(what) + ":\n" + out);
  return QV_OK;
}

// The class path as one text. An entry that is no longer there (the source directory of a released job) is
// dropped, so that the paths of a long-running server's jobs do not pile up on the command lines.
std::string classpath() {
  std::lock_guard<std::mutex> g(g_state);
  std::string cp;
  std::vector<std::string> kept;
  for (const std::string &p : g_paths) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) continue;
    kept.push_back(p);
    cp += (cp.empty() ? "" : ":") + p;
  }
  g_paths.swap(kept);
  return cp;
}

void addpath(const std::string &p) {
  std::lock_guard<std::mutex> g(g_state);
  for (const std::string &q : g_paths)
    if (q == p) return;
  g_paths.push_back(p);
}

qv_rc_t haddpaths(qv_ext_t *, void *) {
  if (const char *cp = std::getenv("VORN_HADOOP_CLASSPATH"); cp != nullptr && cp[0] != '\0') {
    std::string_view rest = cp;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      if (colon != 0) addpath(std::string(rest.substr(0, colon)));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return QV_OK;
  }
  const std::string jar = layerjar();
  struct stat st;
  if (jar.empty() || stat(jar.c_str(), &st) != 0) {
    journal("qvhdjn1haddpaths: no Java layer at " + jar + "\n");
    return QV_E_NOTFOUND;
  }
  addpath(jar);
  return QV_OK;
}

qv_rc_t haddpath(qv_ext_t *, const char *path) {
  if (path == nullptr || path[0] == '\0') return QV_E_INVALID;
  addpath(path);
  return QV_OK;
}

// The "--release" of a Java version text: "1.N" is N, at least 8 (the compiler here targets nothing older).
std::string release(const char *version) {
  std::string v = version != nullptr ? version : "";
  if (v.rfind("1.", 0) == 0) v = v.substr(2);
  int n = 0;
  size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9' && n < 1000; ++i) n = n * 10 + (v[i] - '0');
  if (i == 0 || n < 8) n = 8;
  return std::to_string(n);
}

qv_rc_t javacomp(qv_ext_t *, const char *const *sources, const char *dir, const char *version,
                 const char *compilearg) {
  if (sources == nullptr || dir == nullptr || dir[0] == '\0') return QV_E_INVALID;
  const std::string javac = tool("javac");
  if (javac.empty()) {
    journal("qvhdjn2javaComp: no javac (JAVA_HOME/bin or PATH)\n");
    return QV_E_NOTFOUND;
  }
  std::vector<std::string> w = {javac, "-nowarn", "-encoding", "UTF-8", "--release", release(version), "-d", dir};
  const std::string cp = classpath();
  if (!cp.empty()) {
    w.push_back("-cp");
    w.push_back(cp);
  }
  // The compile argument is text of the domain: its words become arguments of their own.
  if (compilearg != nullptr) {
    std::string_view rest = compilearg;
    while (!rest.empty()) {
      const size_t b = rest.find_first_not_of(" \t\r\n");
      if (b == std::string_view::npos) break;
      rest = rest.substr(b);
      const size_t e = rest.find_first_of(" \t\r\n");
      w.emplace_back(rest.substr(0, e));
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
    }
  }
  size_t n = 0;
  for (const char *const *s = sources; *s != nullptr && **s != '\0'; ++s, ++n) w.emplace_back(*s);
  if (n == 0) return QV_E_INVALID;
  return runtool(javac, w, "qvhdjn2javaComp");
}

qv_rc_t javajar(qv_ext_t *, const char *dir, const char *jar, const char *const *classes) {
  if (dir == nullptr || jar == nullptr || classes == nullptr || dir[0] == '\0' || jar[0] == '\0') return QV_E_INVALID;
  const std::string tooljar = tool("jar");
  if (tooljar.empty()) {
    journal("qvhdjn2javaJar: no jar tool (JAVA_HOME/bin or PATH)\n");
    return QV_E_NOTFOUND;
  }
  // Without a manifest: the jar holds exactly the listed class files.
  std::vector<std::string> w = {tooljar, "cfM", jar};
  size_t n = 0;
  for (const char *const *c = classes; *c != nullptr && **c != '\0'; ++c, ++n) {
    w.emplace_back("-C");
    w.emplace_back(dir);
    w.emplace_back(*c);
  }
  if (n == 0) return QV_E_INVALID;
  return runtool(tooljar, w, "qvhdjn2javaJar");
}

// Runs the job on the Java layer's runner: one JVM, the configuration and settings as its arguments, the
// connection's stand-in root as the job's file system. The child task's Java options of the configuration
// ("mapred.child.java.opts") are the JVM's options.
qv_rc_t runjob(qv_hconn_t *conn, const char *const *config, const char *const *settings) {
  const std::string java = tool("java");
  const std::string root = qvhdfsroot(conn);
  if (java.empty() || root.empty()) {
    journal("qvhdjn2javaMap: no java, or not a file system of this kernel\n");
    return QV_E_NOTFOUND;
  }
  std::string cp = classpath();
  if (cp.empty()) {
    (void)haddpaths(nullptr, nullptr);
    cp = classpath();
  }
  std::vector<std::string> w = {java};
  std::vector<std::string> args;
  for (const char *const *c = config; c[0] != nullptr && c[0][0] != '\0'; c += 2) {
    if (c[1] == nullptr) break;
    if (std::string_view(c[0]) == "mapred.child.java.opts") {
      std::string_view rest = c[1];
      while (!rest.empty()) {
        const size_t b = rest.find_first_not_of(' ');
        if (b == std::string_view::npos) break;
        rest = rest.substr(b);
        const size_t e = rest.find(' ');
        w.emplace_back(rest.substr(0, e));
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
      }
    }
    args.emplace_back(c[0]);
    args.emplace_back(c[1]);
  }
  w.push_back("-Dvorn.fs.root=" + root);
  w.push_back("-cp");
  w.push_back(cp);
  w.push_back("VornJobRunner");
  w.insert(w.end(), args.begin(), args.end());
  w.push_back("--");
  for (const char *const *s = settings; s[0] != nullptr && s[0][0] != '\0'; s += 2) {
    if (s[1] == nullptr) break;
    w.emplace_back(s[0]);
    w.emplace_back(s[1]);
  }
  return runtool(java, w, "qvhdjn2javaMap");
}

bool namesjar(const char *const *settings) {
  for (const char *const *s = settings; s[0] != nullptr && s[0][0] != '\0'; s += 2) {
    if (std::string_view(s[0]) == "setJar") return true;
    if (s[1] == nullptr) break;
  }
  return false;
}
qv_hdjnbridge_t *bridge(qv_ext_t *) { return &g_bridge; }

void lock(qv_ext_t *) { g_lock.lock(); }
void unlock(qv_ext_t *) { g_lock.unlock(); }

qv_jenv_t *attach(qv_ext_t *) {
  std::lock_guard<std::mutex> g(g_state);
  if (g_ctl.jvm == 0) return nullptr;
  ++g_stat.attaches;
  return &g_env;
}

qv_rc_t callstatic(qv_ext_t *, qv_jenv_t *env, const char *cls, const char *method, const char *sig,
                   qv_jobject_t *result, int32_t *exception) {
  *result = nullptr;
  *exception = 0;
  if (env != &g_env || cls == nullptr || method == nullptr || sig == nullptr) return QV_E_INVALID;
  std::lock_guard<std::mutex> g(g_state);
  ++g_stat.staticcalls;
  // The one static method known here: the compiler provider of the Java tools.
  if (std::string_view(cls) == "javax/tools/ToolProvider" && std::string_view(method) == "getSystemJavaCompiler" &&
      std::string_view(sig) == "()Ljavax/tools/JavaCompiler;") {
    if (g_ctl.compiler != 0 && !tool("javac").empty()) *result = &g_compilerobj;
    return QV_OK;
  }
  *exception = 1;  // NoSuchMethodError
  return QV_OK;
}

qv_jobject_t compiler(qv_ext_t *) {
  std::lock_guard<std::mutex> g(g_state);
  return g_compiler;
}
void setcompiler(qv_ext_t *, qv_jobject_t obj) {
  std::lock_guard<std::mutex> g(g_state);
  g_compiler = obj;
}

qv_rc_t javamap(qv_ext_t *, qv_hconn_t *conn, const char *const *config, const char *const *settings,
                const char16_t *result) {
  qv_rc_t status;
  char local[sizeof g_result];
  {
    std::lock_guard<std::mutex> g(g_state);
    ++g_stat.jobs;
    status = g_ctl.jobstatus;
    std::memcpy(local, g_result, sizeof local);
  }
  if (conn == nullptr || config == nullptr || settings == nullptr || result == nullptr) return QV_E_INVALID;
  if (status != QV_OK) return status;
  if (local[0] == '\0') return namesjar(settings) ? runjob(conn, config, settings) : QV_OK;
  return conn->ops->copyfromlocal(conn, local, result) == QVH_OK ? QV_OK : QV_E_FAILED;
}

int32_t resultcheck(qv_ext_t *, qv_hconn_t *conn, const char16_t *path) {
  if (conn == nullptr || path == nullptr) return QV_E_INVALID;
  qv_hinfo_t info{};
  const int32_t rc = conn->ops->info(conn, path, &info);
  if (rc == QVH_RC_NOTFOUND) return -1;
  if (rc != QVH_OK) return rc;
  return info.kind == 'F' ? 0 : -1;
}

int32_t pread(qv_ext_t *, qv_hconn_t *conn, qv_hstream_t *stream, int64_t offset, void *buf, int32_t count) {
  if (conn == nullptr || stream == nullptr || buf == nullptr || count < 0) return -1;
  return conn->ops->pread(stream, offset, buf, count);
}

qv_rc_t rmworkdir(qv_ext_t *, qv_hconn_t *conn, const char16_t *path) {
  if (conn == nullptr || path == nullptr) return QV_E_INVALID;
  const int32_t rc = conn->ops->remove(conn, path, 1);
  return rc == QVH_OK || rc == QVH_RC_NOTFOUND ? QV_OK : rc;
}

void control(qv_ext_t *, const qv_hdjnctl_t *ctl) {
  std::lock_guard<std::mutex> g(g_state);
  g_ctl = *ctl;
  g_result[0] = '\0';
  if (ctl->jobresult != nullptr) {
    std::strncpy(g_result, ctl->jobresult, sizeof g_result - 1);
    g_result[sizeof g_result - 1] = '\0';
  }
  g_ctl.jobresult = nullptr;
  // Switching the machine off forgets the compiler it had handed out.
  if (ctl->jvm == 0 || ctl->compiler == 0) {
    if (g_compiler != nullptr) --g_stat.globalrefs;
    g_compiler = nullptr;
  }
}

void stats(qv_ext_t *, qv_hdjnstat_t *out) {
  std::lock_guard<std::mutex> g(g_state);
  *out = g_stat;
}

const qv_hdjn_ops kOps = {start,    bridge,   lock,     unlock,    attach,  callstatic, compiler,
                          setcompiler, javamap, resultcheck, pread, rmworkdir, control, stats,
                          haddpaths, haddpath, javacomp, javajar};

qv_rc_t make(qvroot *root, qv_pool_t *, qv_ext_t **out) {
  {
    std::lock_guard<std::mutex> g(g_state);
    g_root = root;
  }
  return qvextplain(root, "qvhdjn2", &kOps, out);
}

}  // namespace

QV_EXTENSION("qvhdjn2", make);
