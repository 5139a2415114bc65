// The kernel's Hadoop and JNI extension "qvhdjn2": a real object whose slots do nothing yet (there is no
// JVM here); the host layer hands it the journal, the configuration and the settings list all the same.
#pragma once

#include "qvkernel.h"

struct qv_hdjnbridge_t;
struct qv_hdjnbridge_ops {
  // Takes the journal and one setting (the 20th of the extension's list). 0.
  qv_rc_t (*start)(qv_hdjnbridge_t *bridge, qv_journal_t *journal, void *setting);
};
struct qv_hdjnbridge_t {
  const qv_hdjnbridge_ops *ops;
};

constexpr int QV_HDJN_SETTINGS = 21;
struct qv_hdjn_ops {
  // Takes the journal, the configuration text and the 21-entry settings list. 0.
  qv_rc_t (*start)(qv_ext_t *ext, qv_journal_t *journal, const char *config, void *const *settings);
  // The extension's second object.
  qv_hdjnbridge_t *(*bridge)(qv_ext_t *ext);
};

inline const qv_hdjn_ops *qvhdjnops(const qv_ext_t *ext) { return static_cast<const qv_hdjn_ops *>(ext->iface); }
