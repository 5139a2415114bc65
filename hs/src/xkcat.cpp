// The message catalog (interim form: no message files are read yet, every lookup answers a fallback).
#include "xkcat.h"

struct xk_catalog_t {
  int unused;
};

xk_catalog_t *xkinit(void) {
  static xk_catalog_t catalog;
  return &catalog;
}

hs_rc_t xkgmsg(int32_t, int32_t, const char **text, int32_t *length) {
  *text = "***MESSAGE NOT FOUND***";
  *length = 23;
  return -1;
}
