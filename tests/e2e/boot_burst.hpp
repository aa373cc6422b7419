#pragma once

// The announces a node queues at boot, sent frame by frame: a test that
// needs a quiet channel waits them out first.

#include <gtest/gtest.h>

#include <string>

#include "pondra_harness.hpp"

namespace orvane_e2e {

// The burst queued from line `queued` on, out frame by frame.
inline ::testing::AssertionResult burst_out(Pondra& p, std::size_t queued) {
  const std::string line = p.lines()[queued];
  const int n = std::stoi(line.substr(line.find("queued (") + 8));
  std::size_t from = queued + 1;
  for (int k = 0; k < n; ++k) {
    const auto i = p.wait_index("(announce broadcast)", kWait, from);
    if (!i)
      return ::testing::AssertionFailure() << "announce " << k + 1 << " of " << n << "\n" << p.transcript();
    from = *i + 1;
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult boot_burst_done(Pondra& p) {
  const auto queued = p.wait_index("[qvs] announce burst queued (");
  if (!queued) return ::testing::AssertionFailure() << "no burst queued\n" << p.transcript();
  return burst_out(p, *queued);
}

// The latest burst the node has queued (the boot burst when it has queued
// no other yet) is out.
inline ::testing::AssertionResult last_burst_done(Pondra& p) {
  const auto lines = p.lines();
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (lines[i].find("[qvs] announce burst queued (") != std::string::npos) return burst_out(p, i);
  }
  return boot_burst_done(p);
}

}  // namespace orvane_e2e
