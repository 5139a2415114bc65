// The Hadoop journal and the Hadoop and JNI extension's set-up (see hshdjnl.h).
#include "hshdjnl.h"

#include "hsglobal.h"
#include "hslog.h"
#include "qvhdjn.h"

namespace {

// Sets up the kernel's Hadoop and JNI extension once per process and keeps it in g_hdjn, which is
// read and written under the kernel state's hdfslock. hshdjnlget makes the journal through
// hshdjnlnew, then loads and starts the extension; hshdjnext hands the pointer out, and
// hshdjnjavac builds on that to find the Java compiler. Until the extension is loaded, these last
// two answer null and false.
qv_ext_t *g_hdjn = nullptr;  // loaded once, under the Hadoop lock

hs_thrkern_t *kern() {
  if (hsqvroot() == nullptr) return nullptr;
  hs_global_t *g = hsglobal();
  return g != nullptr ? g->thrkern : nullptr;
}

}  // namespace

// Takes no lock itself: hshdjnlget calls it with hdfslock held, which keeps the test for a journal
// and its creation together.
int hshdjnlnew(void) {
  hs_thrkern_t *k = kern();
  if (k == nullptr) return 1;
  if (k->journal != nullptr) return 0;
  qv_kernel_t *root = k->root;
  return root->ops->journalcr(root, "HDFS in-memory Journal", 0x10000, root->ops->rootpool(root), &k->journal) ==
                 QV_OK && k->journal != nullptr
             ? 0
             : 1;
}

int hshdjnlget(const char *configuration) {
  hs_thrkern_t *k = kern();
  if (k == nullptr) return 1;
  hslock(&k->hdfslock);
  int rc = 0;
  bool now = false;
  if (k->journal == nullptr && hshdjnlnew() != 0) hslog("no in memory journal\n");
  if (g_hdjn == nullptr) {
    qv_ext_t *ext = nullptr;
    if (k->root->ops->extload(k->root, "qvhdjn2", 7, k->defpool, &ext) == QV_OK && ext != nullptr) {
      g_hdjn = ext;
      now = true;
    } else {
      rc = 1;
    }
  }
  hskmsgdrain(1);
  if (now) {
    // The settings the extension reads; their meaning belongs to the Hadoop code paths.
    void *settings[QV_HDJN_SETTINGS] = {};
    // The bridge start below takes its configuration from this slot, after ops->start has had the
    // array.
    settings[19] = const_cast<char *>(configuration);
    const qv_hdjn_ops *ops = qvhdjnops(g_hdjn);
    if (ops->start(g_hdjn, k->journal, configuration, settings) != QV_OK) rc = 1;
    hskmsgdrain(1);
    qv_hdjnbridge_t *b = ops->bridge(g_hdjn);
    if (b == nullptr || b->ops->start(b, k->journal, settings[19]) != QV_OK) rc = 1;
    hskmsgdrain(1);
  }
  hsunlock(&k->hdfslock);
  return rc;
}

qv_ext_t *hshdjnext(void) {
  hs_thrkern_t *k = kern();
  if (k == nullptr) return nullptr;
  hslock(&k->hdfslock);
  qv_ext_t *e = g_hdjn;
  hsunlock(&k->hdfslock);
  return e;
}

bool hshdjnjavac(void) {
  qv_ext_t *ext = hshdjnext();
  if (ext == nullptr) return false;
  const qv_hdjn_ops *ops = qvhdjnops(ext);
  ops->lock(ext);
  if (ops->compiler(ext) == nullptr) {
    qv_jenv_t *env = ops->attach(ext);
    if (env == nullptr) {
      ops->unlock(ext);
      return false;
    }
    qv_jobject_t obj = nullptr;
    int32_t exception = 0;
    const qv_rc_t rc = ops->callstatic(ext, env, "javax/tools/ToolProvider", "getSystemJavaCompiler",
                                       "()Ljavax/tools/JavaCompiler;", &obj, &exception);
    if (rc != QV_OK || obj == nullptr || exception != 0) {
      ops->unlock(ext);
      return false;
    }
    // callstatic leaves a local reference, valid only in this thread; the global one can be kept
    // in the extension and used from other threads.
    ops->setcompiler(ext, env->functions->NewGlobalRef(env, obj));
    env->functions->DeleteLocalRef(env, obj);
  }
  ops->unlock(ext);
  return true;
}
