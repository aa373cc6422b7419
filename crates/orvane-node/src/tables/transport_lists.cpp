/*
 * Keeps three short lists of link failures and path requests, each entry stamped with a time. Used
 * entries fill the front of an array up to a count, and searches stop there. When a list is full,
 * the entry with the smallest time is replaced, so an old record may vanish before its window has
 * passed.
 */
#include "orvane_node/transport_lists.hpp"

#include <algorithm>

#include "orvane_core/sat.hpp"

namespace orvane_node {

namespace {

// The next free entry, else the one with the smallest time (the first such).
template <class T, std::size_t N>
T& entry_for_new(std::array<T, N>& items, std::size_t& count) {
  if (count < N) return items[count++];
  std::size_t at = 0;
  for (std::size_t i = 1; i < N; ++i) {
    if (items[i].time_ms < items[at].time_ms) at = i;
  }
  return items[at];
}

}  // namespace

// True when a destination fails twice within the window. The pair is then forgotten, so a third
// failure counts as a first. A failure after the window restarts it from now.
bool FailedLinks::second_failure(const Hash16& destination, std::uint64_t now) {
  for (std::size_t i = 0; i < count_; ++i) {
    FailedLink& f = items_[i];
    if (f.destination != destination) continue;
    if (orvane_core::sat_sub(now, f.time_ms) >= kWindowMs) {
      f.time_ms = now;
      return false;
    }
    remove_at(i);
    return true;
  }
  entry_for_new(items_, count_) = FailedLink{destination, now};
  return false;
}

void FailedLinks::forget(const Hash16& destination) {
  for (std::size_t i = 0; i < count_; ++i) {
    if (items_[i].destination == destination) {
      remove_at(i);
      return;
    }
  }
}

// Fills the gap with the last entry, which changes the order; callers return straight after
// instead of going on with their loop.
void FailedLinks::remove_at(std::size_t i) {
  items_[i] = items_[count_ - 1];
  --count_;
}

void RecentPathRequests::note(const Hash16& destination, std::uint64_t now) {
  for (std::size_t i = 0; i < count_; ++i) {
    if (items_[i].destination == destination) {
      items_[i].time_ms = now;
      return;
    }
  }
  entry_for_new(items_, count_) = RecentPathRequest{destination, now};
}

bool RecentPathRequests::recent(const Hash16& destination, std::uint64_t now, std::uint64_t window_ms) const {
  for (std::size_t i = 0; i < count_; ++i) {
    const RecentPathRequest& e = items_[i];
    // An age equal to the window is no longer recent.
    if (e.destination == destination && orvane_core::sat_sub(now, e.time_ms) < window_ms) return true;
  }
  return false;
}

std::optional<std::uint64_t> RecentPathRequests::asked_at(const Hash16& destination) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (items_[i].destination == destination) return items_[i].time_ms;
  }
  return std::nullopt;
}

bool AnsweredPathRequests::seen_or_note(const Hash16& destination, std::span<const std::uint8_t> tag,
                                        std::uint64_t now) {
  // Cut before both the comparison and the copy, so longer tags that agree in their first kMaxTag
  // bytes count as the same request.
  tag = tag.first(std::min(tag.size(), AnsweredPathRequest::kMaxTag));
  for (std::size_t i = 0; i < count_; ++i) {
    const AnsweredPathRequest& e = items_[i];
    if (e.destination == destination && e.tag_len == tag.size() &&
        std::equal(tag.begin(), tag.end(), e.tag.begin()))
      return true;
  }
  AnsweredPathRequest& e = entry_for_new(items_, count_);
  e = AnsweredPathRequest{};
  e.destination = destination;
  std::copy(tag.begin(), tag.end(), e.tag.begin());
  e.tag_len = static_cast<std::uint8_t>(tag.size());
  e.time_ms = now;
  return false;
}

}  // namespace orvane_node
