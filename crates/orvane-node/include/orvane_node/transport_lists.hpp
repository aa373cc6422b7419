#pragma once

// The transport node's short lists: links that were never proven, path
// requests it sent lately, and path requests it has answered.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_node/tables.hpp"

namespace orvane_node {

// A destination of a transported link that was never proven.
struct FailedLink {
  Hash16 destination{};
  std::uint64_t time_ms = 0;
};

class FailedLinks {
 public:
  static constexpr std::size_t kCapacity = 8;
  // A second failure this soon after the first says the path is bad.
  static constexpr std::uint64_t kWindowMs = 600'000;

  // A transported link to destination was never proven. A first failure is
  // noted (a full list gives up the entry noted longest ago, the first
  // such), one after the window renews the note, and a second within the
  // window removes it and answers true.
  bool second_failure(const Hash16& destination, std::uint64_t now);
  // A proof for destination passed: its entry goes, the last moving into
  // its place.
  void forget(const Hash16& destination);

  std::uint64_t count() const { return count_; }
  std::span<const FailedLink> items() const { return {items_.data(), count_}; }

 private:
  void remove_at(std::size_t i);

  std::array<FailedLink, kCapacity> items_{};
  std::size_t count_ = 0;
};

struct RecentPathRequest {
  Hash16 destination{};
  std::uint64_t time_ms = 0;
};

namespace transport {
// A request younger than this holds back a new one for the same destination.
inline constexpr std::uint64_t kRequestThrottleMs = 20'000;
}  // namespace transport

// The path requests this node sent, one entry per destination.
class RecentPathRequests {
 public:
  static constexpr std::size_t kCapacity = 8;

  // Stamps the destination's entry; a new destination takes a free entry,
  // else the one stamped longest ago (the first such).
  void note(const Hash16& destination, std::uint64_t now);
  // Whether the destination was asked for less than window_ms before now.
  bool recent(const Hash16& destination, std::uint64_t now, std::uint64_t window_ms) const;
  // When the destination was last asked for; none when it is not kept.
  std::optional<std::uint64_t> asked_at(const Hash16& destination) const;

  std::uint64_t count() const { return count_; }
  std::span<const RecentPathRequest> items() const { return {items_.data(), count_}; }

 private:
  std::array<RecentPathRequest, kCapacity> items_{};
  std::size_t count_ = 0;
};

struct AnsweredPathRequest {
  static constexpr std::size_t kMaxTag = 16;

  Hash16 destination{};
  std::array<std::uint8_t, kMaxTag> tag{};
  std::uint8_t tag_len = 0;
  std::uint64_t time_ms = 0;
};

// The path requests this node has taken up, by destination and tag, so
// that a copy heard again is not answered twice.
class AnsweredPathRequests {
 public:
  static constexpr std::size_t kCapacity = 8;

  // True when the request was taken up before; otherwise it is noted in a
  // free entry, else in the one noted longest ago (the first such). Tags
  // longer than kMaxTag are cut there.
  bool seen_or_note(const Hash16& destination, std::span<const std::uint8_t> tag, std::uint64_t now);

  std::uint64_t count() const { return count_; }
  std::span<const AnsweredPathRequest> items() const { return {items_.data(), count_}; }

 private:
  std::array<AnsweredPathRequest, kCapacity> items_{};
  std::size_t count_ = 0;
};

}  // namespace orvane_node
