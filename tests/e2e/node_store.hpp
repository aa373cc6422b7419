#pragma once

// Settings planted in a node's store before it starts, so it boots on them.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "orvane_tarvik_proto/lora_config.hpp"

namespace orvane_e2e {

// Interface 0's LoRa record, where the node reads it at boot.
inline void plant_lora_record(const std::filesystem::path& dir, const orvane_tarvik_proto::LoRaConfig& cfg) {
  namespace fs = std::filesystem;
  std::array<std::uint8_t, orvane_tarvik_proto::LoRaConfig::kStoredLen> rec{};
  cfg.encode(rec);
  fs::create_directories(dir / "state" / "kv");
  fs::permissions(dir / "state", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(dir / "state" / "kv", fs::perms::owner_all, fs::perm_options::replace);
  std::FILE* f = std::fopen((dir / "state" / "kv" / "16").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fwrite(rec.data(), 1, rec.size(), f), rec.size());
  std::fclose(f);
}

}  // namespace orvane_e2e
