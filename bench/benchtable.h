// The benchmark table the storage benchmarks share: the tests' data set (rows of 52 bytes: id, k with 1,000
// values, g with 100,000 values, v, each a double, then s, 20 characters) and the open request of a table.
#pragma once

#include "../sda/tests/dataset.h"

namespace benchtable = dataset;
