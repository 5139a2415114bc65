// The name server program's own build of the power-of-ten kernel: correctly rounded powers read from
// tables generated at build time.
#pragma once

#include <cstdint>

namespace nsrv {

// 10^n, correctly rounded, for -323 <= n <= 308 (the negative powers end in subnormal values); the missing
// value outside that range.
double zpow10(int32_t n);

}  // namespace nsrv
