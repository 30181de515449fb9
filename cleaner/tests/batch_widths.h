// Runs a check of the batch functions (exponential, hyperbolic tangent) or of the
// single-row product at each vector width the processor offers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "processor.h"

// Calls check once with the kernels held to each width the processor has (8 and 16
// lanes), or once when it has neither, then lets them choose again.
template <typename Check>
void at_each_batch_width(Check&& check) {
  bool ran = false;
  for (const uint64_t lanes : {8, 16}) {
    if (!wd::testing::force_lanes(lanes)) continue;
    SCOPED_TRACE(std::to_string(lanes) + " lanes");
    check();
    ran = true;
  }
  wd::testing::force_lanes(0);
  if (!ran) check();
}
