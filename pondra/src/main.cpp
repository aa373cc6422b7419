// pondra: one radio node of a simulated mesh as a process. Start-up turns
// the environment into a running node and hands it to the engine loop; any
// failure on the way ends the process with status 1.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "calvor/calvor.h"
#include "console.hpp"
#include "cost.hpp"
#include "door.hpp"
#include "engine.hpp"
#include "env.hpp"
#include "orvane_build_id.hpp"
#include "orvane_log/log.hpp"
#include "orvane_lora_radio/iface.hpp"
#include "orvane_node/node.hpp"
#include "orvane_sx1262/sx1262.hpp"
#include "platform.hpp"
#include "pondra_hal/hal.hpp"
#include "relay.hpp"

namespace pondra {

namespace {

constexpr const char* kStoreDir = "state/kv";
constexpr const char* kLockFile = "state/lock";
constexpr std::int32_t kChipSlot = 0;
constexpr std::uint32_t kResourceLimit = 1'048'576;

struct Station {
  std::int32_t node_id = 1;
  std::string dir = ".";
  std::string bind = "127.0.0.1";
  std::string ether;  // empty: none
};

// A set, UTF-8, non-empty value, else the default.
std::string text_or(const char* name, const char* fallback) {
  auto v = env_text(name);
  return v && !v->empty() ? *v : std::string(fallback);
}

std::string working_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

std::string_view hal_error_name(orvane_hal::HalError e) {
  switch (e) {
    case orvane_hal::HalError::Bus: return "Bus";
    case orvane_hal::HalError::Pin: return "Pin";
  }
  return "?";
}

// Only one process may run a node directory: two would write the same
// store and answer on the same door. The descriptor stays open, and the lock
// held, until the process ends.
std::optional<std::string> lock_node_dir(const std::string& dir_setting) {
  const int fd = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    return fmt::format("lock {}: {}", kLockFile, os_error_text(err));
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return fmt::format("node directory {} is in use by another pondra", dir_setting);
    return fmt::format("lock {}: {}", kLockFile, os_error_text(err));
  }
  return std::nullopt;
}

// The start-up steps; returns only with the text of a failure.
std::string boot() {
  console::install();
  cost::apply_env();

  Station st;
  if (auto v = env_text("PONDRA_NODE_ID"); v && !v->empty()) {
    auto id = parse_i32(*v);
    if (!id) return fmt::format("PONDRA_NODE_ID={} is not a number", *v);
    st.node_id = *id;
  }
  st.dir = text_or("PONDRA_NODE_DIR", ".");
  st.bind = text_or("PONDRA_BIND_ADDR", "127.0.0.1");
  st.ether = text_or("PONDRA_ETHER", "");

  if (st.dir.find('\0') != std::string::npos || ::chdir(st.dir.c_str()) != 0) {
    const int err = st.dir.find('\0') != std::string::npos ? EINVAL : errno;
    return fmt::format("chdir {}: {}", st.dir, os_error_text(err));
  }
  if (auto failed = make_store_dir(kStoreDir)) return *failed;
  if (auto failed = lock_node_dir(st.dir)) return *failed;

  const std::string cwd = working_dir();
  orvane_log::info("pondra {}: station {} in {}, bound to {}, ether {}", orvane_build::kBuildId, st.node_id, cwd,
                   st.bind, st.ether.empty() ? std::string("none") : st.ether);

  // The door's reader writes to the wake-up pipe from its first byte on.
  (void)pondra_hal::attention_pipe();
  auto opened = env_text("PONDRA_DOOR") == std::optional<std::string>("unix") ? door::open_socket() : door::open();
  if (!opened.ok()) return fmt::format("kiss door: {}", opened.error().text);
  door::Opened door = std::move(opened).value();

  if (st.bind.find('\0') != std::string::npos || st.ether.find('\0') != std::string::npos) {
    return "address contains a NUL byte";
  }
  if (const std::int32_t rc = calvor_station_open(st.node_id, st.bind.c_str(), st.ether.c_str()); rc < 0) {
    return fmt::format("calvor_station_open failed ({})", rc);
  }

  orvane_log::info("[kiss] {} as kiss", door.path);
  (void)console::start(cwd.empty() ? std::string("kiss") : (std::filesystem::path(cwd) / "kiss").string());

  auto chip = pondra_hal::Chip::open(kChipSlot);
  if (!chip) return fmt::format("no chip model for slot {}", kChipSlot);
  auto parts = std::move(*chip).split();
  auto radio = orvane_sx1262::Sx1262Radio::with_clock(
      std::make_unique<pondra_hal::SimSpi>(std::move(parts.spi)),
      std::make_unique<pondra_hal::SimPin>(std::move(parts.nss)),
      std::make_unique<pondra_hal::SimPin>(std::move(parts.nreset)),
      std::make_unique<pondra_hal::SimPin>(std::move(parts.busy)),
      std::make_unique<pondra_hal::SimPin>(std::move(parts.dio1)), std::make_unique<pondra_hal::StdDelay>());
  if (!radio.ok()) return fmt::format("radio bring-up failed: {}", hal_error_name(radio.error()));
  if (env_switch("PONDRA_MULTI_SF")) {
    radio.value().multi_sf = true;
    orvane_log::info("[boot] multi-SF receiver (PONDRA_MULTI_SF)");
  }

  Entropy entropy = Entropy::from_env(st.node_id);
  if (entropy.seeded()) orvane_log::info("[boot] random numbers seeded by PONDRA_SEED");
  std::array<std::uint8_t, 4> seed_bytes{};
  if (auto r = entropy.fill(seed_bytes); !r.ok()) return fmt::format("random numbers: {}", r.error());
  const std::uint32_t seed = static_cast<std::uint32_t>(seed_bytes[0]) |
                             static_cast<std::uint32_t>(seed_bytes[1]) << 8 |
                             static_cast<std::uint32_t>(seed_bytes[2]) << 16 |
                             static_cast<std::uint32_t>(seed_bytes[3]) << 24;

  auto iface = std::make_unique<orvane_lora_radio::LoRaIface>(std::move(radio).value(), seed);
  iface->set_clock(clock_ms32);
  iface->set_rx_tap(door::bridge_rx);

  static_assert(alignof(orvane_node::Node) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  void* memory = ::operator new(sizeof(orvane_node::Node));
  (void)START.instant();
  auto booted = orvane_node::Node::init_in(memory, std::make_unique<SimPlatform>(std::move(entropy), kStoreDir));
  if (!booted.ok()) return fmt::format("engine boot failed: {}", orvane_node::debug_name(booted.error()));
  std::unique_ptr<orvane_node::Node> node(booted.value());

  node->attach_deferral();
  node->resource_limit = kResourceLimit;
  relay_policies(*node);
  node->schedule_boot_announce();

  engine::run(std::move(node), std::move(iface), std::move(door.rx));
}

}  // namespace

void main() {
  // A host that goes away must not kill the node, and a node in the
  // background must not stop when its console reads.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGTTIN, SIG_IGN);
  const std::string failure = boot();
  orvane_log::error("[boot] {}", failure);
  engine::leave_process(1);
}

}  // namespace pondra

int main() { pondra::main(); }
