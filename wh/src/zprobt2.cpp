// zprobt2: two-sided probability of Student's t through the incomplete beta function.
#include "zprobt2.h"

#include "zspecial.h"

double zprobt2(double t2, double n) {
  double I = 0, d = 0;
  if (zbetai(n / (n + t2), n / 2.0, 0.5, &I, &d) != 0) return -2;
  return I;
}
