// Extension "qvefnc", kernel functions: has no work on Linux, a real object with an empty vector.
#include "qvmkint.h"

namespace {

const qv_efnc_ops efncops = {sizeof(qv_efnc_ops)};

qv_rc_t make(qvroot *root, qv_pool_t *, qv_ext_t **out) { return qvextplain(root, "qvefnc", &efncops, out); }

}  // namespace

QV_EXTENSION("qvefnc", make);
