#pragma once

// A Platform for tests: a map-backed store with failure injection, a clock
// the test sets, scripted random bytes, captured host frames, and a capture
// of log records.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_log/log.hpp"
#include "orvane_logring/ring.hpp"
#include "orvane_node/platform.hpp"

namespace orvane_node_testsupport {

using Bytes = std::vector<std::uint8_t>;

// The events of one test in the order they happened, shared by the fakes so
// a test can see how calls on the platform and on the radios interleave.
struct Trace {
  std::vector<std::string> events;

  void add(std::string e) { events.push_back(std::move(e)); }
  // Index of the first event equal to e at or after from, or npos.
  std::size_t find(std::string_view e, std::size_t from = 0) const;
  bool has(std::string_view e) const { return find(e) != std::string::npos; }
  // Whether the events contain want in this order (others may lie between).
  bool in_order(const std::vector<std::string>& want) const;
};

// The records of a store. It outlives a node, so a second boot can read
// what the first one wrote.
struct FakeStore {
  std::map<std::pair<std::uint8_t, std::uint8_t>, Bytes> records;

  // Kinds whose load answers StoreRead, and kinds whose save answers StoreWrite.
  std::set<orvane_node::KvKind> fail_load;
  std::set<orvane_node::KvKind> fail_save;
  // Every save fails while set.
  bool fail_all_saves = false;

  // Saves in the order they arrived, whether they succeeded or not.
  std::vector<std::pair<orvane_node::KvKey, Bytes>> save_log;

  void put(orvane_node::KvKey key, Bytes bytes) {
    records[{static_cast<std::uint8_t>(key.kind), key.index}] = std::move(bytes);
  }
  void put(orvane_node::KvKind kind, Bytes bytes) { put(orvane_node::KvKey{kind, 0}, std::move(bytes)); }
  std::optional<Bytes> get(orvane_node::KvKey key) const;
  std::optional<Bytes> get(orvane_node::KvKind kind) const { return get(orvane_node::KvKey{kind, 0}); }
  bool has(orvane_node::KvKind kind) const { return get(kind).has_value(); }
  // Saves of one kind in the log.
  std::size_t saves_of(orvane_node::KvKind kind) const;
};

struct SentHostFrame {
  Bytes bytes;
  bool in_host_command;
};

class FakePlatform : public orvane_node::Platform {
 public:
  explicit FakePlatform(std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>(),
                        Trace* trace = nullptr);

  // Clock.
  std::uint64_t now = 0;
  void advance(std::uint64_t ms) { now += ms; }

  // Random: scripted bytes are handed out first; once they run out the
  // bytes come from a fixed counter sequence, so runs repeat.
  std::deque<std::uint8_t> random_script;
  bool fail_random = false;
  // Fails this many calls of fill_random, then succeeds again.
  int fail_random_calls = 0;
  void script_random(std::span<const std::uint8_t> bytes) {
    random_script.insert(random_script.end(), bytes.begin(), bytes.end());
  }
  std::size_t random_calls = 0;

  std::shared_ptr<FakeStore> store;
  Trace* trace;

  std::vector<SentHostFrame> host_frames;
  bool reboot_requested = false;
  bool keeps_mail = false;
  // Whether a host holds the door to take what the node pushes.
  bool host_present = true;
  orvane_logring::Ring ring;

  std::uint64_t now_ms() override;
  orvane_node::KvLoad kv_load(orvane_node::KvKey key, std::span<std::uint8_t> buf) override;
  orvane_node::PlatformStatus kv_save(orvane_node::KvKey key, std::span<const std::uint8_t> bytes) override;
  orvane_node::PlatformStatus kv_delete(orvane_node::KvKey key) override;
  void log_clear() override { ring.clear(); }
  std::size_t log_drain(std::span<std::uint8_t> buf) override { return ring.drain(buf); }
  orvane_node::LogStats log_stats() override { return {ring.len(), ring.dropped()}; }
  orvane_node::PlatformStatus fill_random(std::span<std::uint8_t> buf) override;
  void host_send(std::span<const std::uint8_t> frame, bool in_host_command) override;
  void request_reboot() override { reboot_requested = true; }
  bool host_keeps_mail() override { return keeps_mail; }
  bool host_holds_door() override { return host_present; }

 private:
  std::uint8_t counter_ = 0;
};

struct LogLine {
  orvane_log::Level level;
  std::string text;

  // "I [boot] ...", the form tests compare whole lines in.
  std::string tagged() const;
};

// Installs itself as the process logger at level Info for its lifetime.
class LogCapture : public orvane_log::Logger {
 public:
  // With a trace, each record is also added to it as "log <text>".
  explicit LogCapture(Trace* trace = nullptr);
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void log(orvane_log::Level level, std::string_view message) override;

  std::vector<LogLine> lines() const;
  // Texts alone, or only those of one level.
  std::vector<std::string> texts() const;
  std::vector<std::string> texts(orvane_log::Level level) const;
  bool has(std::string_view text) const;
  std::size_t count(std::string_view text) const;
  // Lines that begin with prefix.
  std::vector<std::string> starting_with(std::string_view prefix) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
  Trace* trace_;
};

}  // namespace orvane_node_testsupport
