#pragma once

// Settings planted in a node's store before it starts, so it boots on them.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>

#include "orvane_id/identity.hpp"
#include "orvane_tarvik_proto/lora_config.hpp"
#include "pondra_harness.hpp"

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

// The quickest settings the process tests run at: SF5 on 500 kHz, where a
// full frame is on the air for a few tens of milliseconds.
inline void plant_fast_lora(const std::filesystem::path& dir) {
  orvane_tarvik_proto::LoRaConfig cfg;
  cfg.frequency = 866'500'000;
  cfg.bandwidth = 500'000;
  cfg.spreading_factor = 5;
  plant_lora_record(dir, cfg);
}

// The identity a booted node keeps in its store.
inline std::optional<orvane_id::Identity> stored_identity(const std::filesystem::path& dir) {
  const Bytes stored = read_file(dir / "state" / "kv" / "1");
  if (stored.size() != 64) return std::nullopt;
  return orvane_id::Identity::from_stored(std::span<const std::uint8_t, 64>(stored.data(), 64));
}

}  // namespace orvane_e2e
