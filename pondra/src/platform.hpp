#pragma once

// The services the node gets from this program: a store of numbered files
// in the node directory, the clock, a random source that a seed can make
// repeatable, the host output, the reboot request and the log ring.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_logring/ring.hpp"
#include "orvane_node/platform.hpp"

namespace pondra {

// The process time origin, fixed by whichever part of the program reads it
// first.
class ProcessStart {
 public:
  std::chrono::steady_clock::time_point instant() const;
};
inline constexpr ProcessStart START{};

// Milliseconds since START; 0 should the clock read earlier.
std::uint64_t node_time_ms();
// The same, as the wrapping 32-bit clock the radio interface keeps.
std::uint32_t clock_ms32();

// Activity count: store writes and deletes, frames to the host, log records.
extern std::atomic<std::uint64_t> ACTS;
// Set by the node's reboot request; the engine loop leaves after the pass.
extern std::atomic<bool> REBOOT_REQUESTED;

// The process-wide log ring, written by the logger from any thread and read
// by the node's log commands on the engine thread.
struct LogRing {
  std::mutex mu;
  orvane_logring::Ring ring;

  void write(std::string_view line);
  void clear();
  std::size_t drain(std::span<std::uint8_t> out);
  orvane_node::LogStats stats();
};
extern LogRing RING;

// The random source: the operating system's, or, with PONDRA_SEED, a hash
// chain that depends only on the seed text and the node id, so that seeded
// runs repeat.
class Entropy {
 public:
  static Entropy from_env(std::int32_t node_id);
  static Entropy with_seed(std::string_view seed_text, std::int32_t node_id);
  static Entropy from_os();

  Entropy(Entropy&& other) noexcept;
  Entropy& operator=(Entropy&& other) noexcept;
  Entropy(const Entropy&) = delete;
  Entropy& operator=(const Entropy&) = delete;
  ~Entropy();

  bool seeded() const { return seeded_; }
  orvane_node::PlatformStatus fill(std::span<std::uint8_t> out);

 private:
  Entropy() = default;
  void wipe();

  bool seeded_ = false;
  std::uint64_t counter_ = 0;
  std::size_t pos_ = 32;  // 32: the block is used up
  std::array<std::uint8_t, 32> seed_{};
  std::array<std::uint8_t, 32> block_{};
};

// Creates the store directory `state/kv` under the working directory, with
// its missing parents, for the owner only; directories that exist are kept
// as they are. On failure, the start-up text "mkdir state/kv: {error}".
std::optional<std::string> make_store_dir(const std::string& path = "state/kv");

// The store file of a key, a decimal number; none for the kinds this
// program does not store.
std::optional<std::string> kv_file_name(orvane_node::KvKey key);

// PONDRA_HOST_KEEPS_MAIL, read once per process.
bool host_keeps_mail_setting();

// Records that were there but could not be read this run. Each save of one
// would put defaults over what the operator stored, so none is written
// until the next start reads them again.
class UnreadRecords {
 public:
  void note(std::string_view name);
  bool holds(std::string_view name) const;

 private:
  std::vector<std::string> names_;
};

class SimPlatform final : public orvane_node::Platform {
 public:
  explicit SimPlatform(Entropy entropy, std::string store_dir = "state/kv");

  std::uint64_t now_ms() override;
  orvane_node::KvLoad kv_load(orvane_node::KvKey key, std::span<std::uint8_t> buf) override;
  orvane_node::PlatformStatus kv_save(orvane_node::KvKey key, std::span<const std::uint8_t> bytes) override;
  orvane_node::PlatformStatus kv_delete(orvane_node::KvKey key) override;
  void log_clear() override;
  std::size_t log_drain(std::span<std::uint8_t> buf) override;
  orvane_node::LogStats log_stats() override;
  orvane_node::PlatformStatus fill_random(std::span<std::uint8_t> buf) override;
  void host_send(std::span<const std::uint8_t> frame, bool in_host_command) override;
  void request_reboot() override;
  bool host_keeps_mail() override;
  bool host_holds_door() override;

  const std::string& store_dir() const { return dir_; }

 private:
  std::string path_of(const std::string& name) const { return dir_ + "/" + name; }

  Entropy entropy_;
  std::string dir_;
  UnreadRecords unread_;
};

}  // namespace pondra
