// The format layer (interim form: the record holds no user formats yet).
#include "xfmt.h"

#include <new>

struct xf_fmtrec_t {
  int unused;
};

xf_fmtrec_t *xfinit(void) { return new (std::nothrow) xf_fmtrec_t{}; }

void xfrelease(int, xf_fmtrec_t *, void *) {}
