// Shared by the tests that drive the module the host loads: one libref of the module's own descriptor and
// the slots a libref's round takes: options (10), the assignment (6), the clearing (7) and the options'
// release (11).
#pragma once

#include <cstring>
#include <string>

#include "hpxassign.h"
#include "hpxlib.h"
#include "hpxopts.h"
#include "hpxvec.h"
#include "zorhost.h"

namespace modround {

struct Libref {
  using opts_fn = hs_rc_t (*)(void *, hpxlibrec_t *, void *, int32_t *, hpxconopt_t **);
  using assign_fn = hs_rc_t (*)(void *, hpxlibrec_t *, void *, char **, int32_t *, hpxconopt_t *, int32_t *, void **);
  using clear_fn = hs_rc_t (*)(void *, hpxlibrec_t *, void *);
  using free_fn = hs_rc_t (*)(hpxconopt_t *);
  zorhost::Host &host;
  void *desc;
  hpxfn_t *vec;
  hpxlibrec_t rec{};
  hpxlibctx_t ctx{};
  hpxconopt_t *o = nullptr;
  // The libref `name` (8 characters, blank-padded) the host registered for the module's engine.
  Libref(zorhost::Host &h, const char *name)
      : host(h), desc(h.desc()), vec(static_cast<hpxfn_t *>(h.vector())) {
    std::memcpy(rec.libref, name, 8);
    host.librefs[std::string(name, 8)] = {&rec, desc};
    ctx = hpxlibctx_t{host.librefhandle(), desc};
  }
  // The LIBNAME options of `text` through slot 10: 0 or the first failure.
  hs_rc_t options(const std::string &text) {
    zorhost::TokenStream *ts = host.tokens(text);
    while (ts->toks[ts->pos].kind != HPX_TK_END) {
      int32_t n = 0;
      if (hs_rc_t rc = reinterpret_cast<opts_fn>(vec[10])(desc, &rec, ts, &n, &o); rc != 0) return rc;
      ts->pos += static_cast<size_t>(n);
    }
    return 0;
  }
  // The assignment of `path` through slot 6; *path and *attr become what the module hands back.
  hs_rc_t assign(std::string *path, void **attr) {
    char *pp = path->data();
    int32_t plen = static_cast<int32_t>(path->size()), flags = 0;
    const hs_rc_t rc = reinterpret_cast<assign_fn>(vec[6])(desc, &rec, &ctx, &pp, &plen, o, &flags, attr);
    *path = std::string(pp, static_cast<size_t>(plen));
    return rc;
  }
  hs_rc_t clear() { return reinterpret_cast<clear_fn>(vec[7])(desc, &rec, &ctx); }
  hs_rc_t release() { return reinterpret_cast<free_fn>(vec[11])(o); }
};

}  // namespace modround
