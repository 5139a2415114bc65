// The Hadoop and JNI extension "qvhdjn2" with slots that do nothing yet (see qvhdjn.h).
#include "qvhdjn.h"
#include "qvmkint.h"

namespace {

qv_rc_t bridgestart(qv_hdjnbridge_t *, qv_journal_t *, void *) { return QV_OK; }
const qv_hdjnbridge_ops kBridgeOps = {bridgestart};
qv_hdjnbridge_t g_bridge = {&kBridgeOps};

qv_rc_t start(qv_ext_t *, qv_journal_t *, const char *, void *const *) { return QV_OK; }
qv_hdjnbridge_t *bridge(qv_ext_t *) { return &g_bridge; }
const qv_hdjn_ops kOps = {start, bridge};

qv_rc_t make(qvroot *root, qv_pool_t *, qv_ext_t **out) { return qvextplain(root, "qvhdjn2", &kOps, out); }

}  // namespace

QV_EXTENSION("qvhdjn2", make);
