// Extension "qvioe": the kernel's file I/O service. Its operation vector grows with the file layers that
// use it; an operation the vector does not have yet is not offered.
#pragma once

#include <cstdint>

struct qv_ioe_ops {
  uint32_t size;  // sizeof(qv_ioe_ops) of the kernel that made it
};
