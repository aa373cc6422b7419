#pragma once

// The node's end of the host link: the deframer of the host's bytes, the
// bursts that keep a host sending garbage from flooding the log, and the
// two flags replies are sent under.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "orvane_core/burst.hpp"
#include "orvane_hdlc/kiss.hpp"

namespace orvane_node {

class HostLink {
 public:
  // One byte from the host; a frame when it completes one. A frame thrown
  // away for its size is logged, once per burst; the clock is read only then.
  template <class Clock>
  std::optional<orvane_hdlc::HostFrame> push(std::uint8_t b, Clock&& now_ms) {
    const std::uint64_t oversize = deframer_.oversize();
    auto frame = deframer_.push(b);
    if (deframer_.oversize() != oversize) dropped_oversize(now_ms());
    return frame;
  }
  // A new host: a half frame of the previous one must not swallow its first.
  void new_host() { deframer_.reset(); }
  // A frame of no known command: logged, once per burst.
  void ignore_unknown(std::uint8_t cmd, std::size_t len, std::uint64_t now_ms);

  // While a host command is handled, what the node sends the host is its
  // answer.
  void command_begins() { answering_ = true; }
  void command_ends() { answering_ = false; }
  bool answering() const { return answering_; }

  // While the mailbox sends its own answer messages the host hears no
  // status of those. Bit 0 of the bits replies are framed under.
  void set_quiet(bool on) {
    quiet_ = on ? static_cast<std::uint8_t>(quiet_ | 1u) : static_cast<std::uint8_t>(quiet_ & ~1u);
  }
  bool quiet() const { return (quiet_ & 1u) != 0; }
  std::uint8_t quiet_bits() const { return quiet_; }

 private:
  void dropped_oversize(std::uint64_t now_ms);

  orvane_hdlc::HostDeframer deframer_;
  orvane_core::Burst oversize_{10'000};
  orvane_core::Burst unknown_{10'000};
  bool answering_ = false;
  std::uint8_t quiet_ = 0;
};

}  // namespace orvane_node
