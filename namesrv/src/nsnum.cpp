// Powers of ten of the name server's kernel set, from the tables that tools/mkpow10.cpp generates.
#include "nsnum.h"

#include "wznum.h"

namespace {

#include "nspow10tab.inc"

}  // namespace

namespace nsrv {

double zpow10(int32_t n) {
  if (n >= 0 && n <= 308) return kPow10Pos[n];
  if (n < 0 && n >= -323) return kPow10Neg[-n];
  return wzmissval('.');
}

}  // namespace nsrv
