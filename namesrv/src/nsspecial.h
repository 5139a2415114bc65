// The name server program's own build of the normal quantile and the incomplete beta function, with the
// log-scale normal tails its far-tail quantile uses. Pure functions of doubles, status 0 on success.
#pragma once

#include <cstdint>

namespace nsrv {

// The standard normal quantile of p (PROBIT). p = 0 gives -37.64030867301702, p = 1 gives
// 7.941345326170997; from 1e-16 up the standard kernel's approximations; below 1e-16 Newton steps on ln Φ
// through znormlogtail, which stay finite where Φ itself underflows (-37.51776241585513 when they do not
// settle within 29 steps).
double zprobit(double p);
// ln Φ(x), ln(1 - Φ(x)) and ln φ(x), each without underflow of Φ or φ. Status 0, or 1 when the Mills ratio
// behind the smaller tail did not settle.
int32_t znormlogtail(double x, double *lnPhi, double *lnQ, double *lnphi);
// The Mills ratio R(x) = (1 - Φ(x)) / φ(x): from the normal distribution below 5, else a continued
// fraction. Status 0, or 1 when the fraction did not settle within 100 steps (R then its last convergent).
int32_t znormmills(double x, double *R);
// The regularized incomplete beta function of the standard kernel with a continued-fraction loop of 400.
int32_t zbetai(double x, double a, double b, double *I, double *d);

}  // namespace nsrv
