// The Hadoop and JNI extension "qvhdjn2" (see qvhdjn.h). Without a Java virtual machine the JNI services
// answer from the stand-in's controls, and the job run writes the controls' result file into the Hadoop file
// system through the connection's own slots, so that everything after the job runs as it would.
#include <cstring>
#include <mutex>
#include <string_view>

#include "qvhdjn.h"
#include "qvmkint.h"

namespace {

qv_rc_t bridgestart(qv_hdjnbridge_t *, qv_journal_t *, void *) { return QV_OK; }
const qv_hdjnbridge_ops kBridgeOps = {bridgestart};
qv_hdjnbridge_t g_bridge = {&kBridgeOps};

// The process's state: the extension's lock, the compiler cell, the controls and the counters.
std::mutex g_lock;         // the lock of the lock/unlock slots
std::mutex g_state;        // guards the fields below
qv_jobject_t g_compiler = nullptr;
qv_hdjnctl_t g_ctl = {0, 0, 0, nullptr};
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

qv_rc_t start(qv_ext_t *, qv_journal_t *, const char *, void *const *) { return QV_OK; }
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
    if (g_ctl.compiler != 0) *result = &g_compilerobj;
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
  if (local[0] == '\0') return QV_OK;  // a job whose clause no row met writes no output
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

const qv_hdjn_ops kOps = {start,       bridge,  lock,  unlock,    attach,  callstatic, compiler, setcompiler,
                          javamap,     resultcheck, pread, rmworkdir, control, stats};

qv_rc_t make(qvroot *root, qv_pool_t *, qv_ext_t **out) { return qvextplain(root, "qvhdjn2", &kOps, out); }

}  // namespace

QV_EXTENSION("qvhdjn2", make);
