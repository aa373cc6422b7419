#pragma once

// The announces a node queues at boot, sent frame by frame: a test that
// needs a quiet channel waits them out first.

#include <gtest/gtest.h>

#include <string>

#include "pondra_harness.hpp"

namespace orvane_e2e {

inline ::testing::AssertionResult boot_burst_done(Pondra& p) {
  const auto queued = p.wait_index("[qvs] announce burst queued (");
  if (!queued) return ::testing::AssertionFailure() << "no burst queued\n" << p.transcript();
  const std::string line = p.lines()[*queued];
  const int n = std::stoi(line.substr(line.find("queued (") + 8));
  std::size_t from = *queued + 1;
  for (int k = 0; k < n; ++k) {
    const auto i = p.wait_index("(announce broadcast)", kWait, from);
    if (!i)
      return ::testing::AssertionFailure() << "announce " << k + 1 << " of " << n << "\n" << p.transcript();
    from = *i + 1;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace orvane_e2e
