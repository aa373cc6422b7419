/*
 * In-memory test doubles for the node's platform and its log sink. FakePlatform answers clock,
 * storage, randomness and host output from fields a test sets, and keeps its records and failure
 * switches in a FakeStore held by shared_ptr, so several platforms can work on one store. The
 * platform and LogCapture can both write to the same Trace, which lets a test check the order of
 * storage, host and log events together. LogCapture receives log lines from its construction until
 * its destruction.
 */
#include "orvane_node_testsupport/fake_platform.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace orvane_node_testsupport {

using orvane_node::KvKey;
using orvane_node::KvKind;
using orvane_node::KvLoad;
using orvane_node::PlatformError;
using orvane_node::PlatformStatus;

std::size_t Trace::find(std::string_view e, std::size_t from) const {
  for (std::size_t i = from; i < events.size(); ++i) {
    if (events[i] == e) return i;
  }
  return std::string::npos;
}

// Matches want as a subsequence, so other events may lie between the wanted ones. Each search
// resumes one past the last hit, so a repeated entry needs its own event: {a, a} fails on events
// {a, b}. An empty want holds.
bool Trace::in_order(const std::vector<std::string>& want) const {
  std::size_t at = 0;
  for (const auto& w : want) {
    const std::size_t i = find(w, at);
    if (i == std::string::npos) return false;
    at = i + 1;
  }
  return true;
}

std::optional<Bytes> FakeStore::get(KvKey key) const {
  auto it = records.find({static_cast<std::uint8_t>(key.kind), key.index});
  if (it == records.end()) return std::nullopt;
  return it->second;
}

// Counts attempts, not successes: kv_save logs a save before it decides whether to fail it.
std::size_t FakeStore::saves_of(KvKind kind) const {
  return static_cast<std::size_t>(
      std::count_if(save_log.begin(), save_log.end(), [&](const auto& s) { return s.first.kind == kind; }));
}

FakePlatform::FakePlatform(std::shared_ptr<FakeStore> s, Trace* t) : store(std::move(s)), trace(t) {}

std::uint64_t FakePlatform::now_ms() { return now; }

KvLoad FakePlatform::kv_load(KvKey key, std::span<std::uint8_t> buf) {
  // The trace text carries the kind but not the index, so records of one kind look alike in it.
  if (trace) trace->add(fmt::format("kv_load {}", static_cast<int>(key.kind)));
  if (store->fail_load.count(key.kind)) return PlatformError::store_read();
  auto rec = store->get(key);
  // An absent record is a success without a length; an empty record answers length 0.
  if (!rec) return std::optional<std::size_t>{};
  // The buffer is filled even though the call fails: a 10-byte record read into 4 bytes leaves its
  // first 4 there and answers store_long.
  if (rec->size() > buf.size()) {
    std::memcpy(buf.data(), rec->data(), buf.size());
    return PlatformError::store_long();
  }
  if (!rec->empty()) std::memcpy(buf.data(), rec->data(), rec->size());
  return std::optional<std::size_t>{rec->size()};
}

PlatformStatus FakePlatform::kv_save(KvKey key, std::span<const std::uint8_t> bytes) {
  if (trace) trace->add(fmt::format("kv_save {}", static_cast<int>(key.kind)));
  Bytes copy(bytes.begin(), bytes.end());
  store->save_log.emplace_back(key, copy);
  if (store->fail_all_saves || store->fail_save.count(key.kind)) return PlatformError::store_write();
  store->put(key, std::move(copy));
  return PlatformStatus::success();
}

PlatformStatus FakePlatform::kv_delete(KvKey key) {
  if (trace) trace->add(fmt::format("kv_delete {}", static_cast<int>(key.kind)));
  // Deletes obey the same failure switches as saves, but leave no entry in save_log.
  if (store->fail_all_saves || store->fail_save.count(key.kind)) return PlatformError::store_write();
  store->records.erase({static_cast<std::uint8_t>(key.kind), key.index});
  return PlatformStatus::success();
}

PlatformStatus FakePlatform::fill_random(std::span<std::uint8_t> buf) {
  ++random_calls;
  if (trace) trace->add("fill_random");
  if (fail_random) return PlatformError::random();
  // A countdown of failures: at 2, the next two calls fail and the third fills the buffer. It
  // stands still while fail_random is set.
  if (fail_random_calls > 0) {
    --fail_random_calls;
    return PlatformError::random();
  }
  for (auto& b : buf) {
    // The script is used up byte by byte, across calls, before the counter takes over. With script
    // {9, 8} and counter_ at 0, a 4-byte buffer gets 9, 8, 1, 2.
    if (!random_script.empty()) {
      b = random_script.front();
      random_script.pop_front();
    } else {
      b = ++counter_;
    }
  }
  return PlatformStatus::success();
}

void FakePlatform::host_send(std::span<const std::uint8_t> frame, bool in_host_command) {
  if (trace) trace->add("host_send");
  host_frames.push_back({Bytes(frame.begin(), frame.end()), in_host_command});
}

std::string LogLine::tagged() const { return fmt::format("{} {}", orvane_log::level_letter(level), text); }

// The logger keeps a pointer to this object, so it must stay in place until the destructor
// unregisters it.
LogCapture::LogCapture(Trace* trace) : trace_(trace) {
  orvane_log::set_logger(this);
  orvane_log::set_max_level(orvane_log::Level::Info);
}

LogCapture::~LogCapture() { orvane_log::set_logger(nullptr); }

void LogCapture::log(orvane_log::Level level, std::string_view message) {
  std::lock_guard lock(mu_);
  lines_.push_back({level, std::string(message)});
  // Added under the lock, so log events stand in the trace in the same order as in lines_. The
  // level is left out.
  if (trace_) trace_->add(fmt::format("log {}", message));
}

// Answers a copy taken under the lock. The queries below filter such a snapshot and take no lock
// themselves.
std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  for (const auto& l : lines()) out.push_back(l.text);
  return out;
}

std::vector<std::string> LogCapture::texts(orvane_log::Level level) const {
  std::vector<std::string> out;
  for (const auto& l : lines()) {
    if (l.level == level) out.push_back(l.text);
  }
  return out;
}

bool LogCapture::has(std::string_view text) const { return count(text) > 0; }

std::size_t LogCapture::count(std::string_view text) const {
  std::size_t n = 0;
  for (const auto& l : lines()) n += (l.text == text);
  return n;
}

std::vector<std::string> LogCapture::starting_with(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const auto& l : lines()) {
    // substr clamps to the text, so a line shorter than the prefix compares unequal. An empty
    // prefix matches every line.
    if (std::string_view(l.text).substr(0, prefix.size()) == prefix) out.push_back(l.text);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace orvane_node_testsupport
