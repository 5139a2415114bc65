// The kernel's journal files ("qvfileio"): a journal store on a local file and journals on a store, whose
// entries are appended to the file as lines of UTF-8 text. The host layer reaches them only through
// hs/src/boot/hstsops.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvkernel.h"

// A journal store: a file that the journals made on it append to. Closing it closes the file; its journals
// must be destroyed first.
struct qv_jstore_t;
struct qv_jstore_ops {
  // A journal named `name` on the store (flags: the kernel's journal flags, kept); its write appends the
  // text as one line, cut to the store's longest entry; read hands out nothing and pending is 0.
  qv_rc_t (*journalcr)(qv_jstore_t *store, const char *name, uint32_t flags, qv_journal_t **out);
  qv_rc_t (*close)(qv_jstore_t *store);
};
struct qv_jstore_t {
  const qv_jstore_ops *ops;
};

// Store modes.
constexpr int32_t QV_JSTORE_APPEND = 1;  // the file is made (owner read and write only) or appended to

struct qv_fileio_ops {
  // A store named `name` on the file file[0..units) (16-bit text), in `mode`; entries longer than `maxunits`
  // characters are cut; `flags` must be 0. QV_E_INVALID for a bad argument, QV_E_FAILED when the file cannot
  // be opened, QV_E_NOMEM.
  qv_rc_t (*storecr)(qv_ext_t *ext, const char *name, const char16_t *file, size_t units, int32_t mode,
                     int32_t maxunits, int32_t flags, qv_jstore_t **out);
};

inline const qv_fileio_ops *qvfileioops(const qv_ext_t *ext) { return static_cast<const qv_fileio_ops *>(ext->iface); }
