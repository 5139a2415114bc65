// Extension "qvioe", the kernel's file I/O service (the local file layer reaches files directly on Linux,
// so the extension offers no operations yet).
#include "qvioe.h"
#include "qvmkint.h"

namespace {

const qv_ioe_ops ioeops = {sizeof(qv_ioe_ops)};

qv_rc_t make(qvroot *root, qv_pool_t *, qv_ext_t **out) { return qvextplain(root, "qvioe", &ioeops, out); }

}  // namespace

QV_EXTENSION("qvioe", make);
