// Two-sided probability of Student's t from t squared and the degrees of freedom.
#pragma once

// The regularised incomplete beta function at n / (n + t2) with parameters n / 2 and 1/2; -2 when it cannot
// be computed.
double zprobt2(double t2, double n);
