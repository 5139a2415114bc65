// The format layer: formats values through format categories and codes, and caches user formats.
#pragma once

struct xf_fmtrec_t;

// Creates the format layer record in the process memory pool; null when memory runs out.
xf_fmtrec_t *xfinit(void);
// Releases cached user formats: index 999 all of them, otherwise the one at the index.
void xfrelease(int index, xf_fmtrec_t *fmt, void *companion);
