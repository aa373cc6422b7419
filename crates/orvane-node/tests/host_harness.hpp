#pragma once

// A booted node spoken to over its host input, as a host would: request
// frames go in through Node::poll, the frames sent while the node answers
// come back.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "node_harness.hpp"

namespace orvane_node_testsupport {

// One KISS frame written out by hand, so the expected bytes do not come
// from the encoder under test.
inline Bytes kiss(std::uint8_t cmd, std::span<const std::uint8_t> data) {
  Bytes out{0xC0, cmd};
  for (std::uint8_t b : data) {
    if (b == 0xC0) {
      out.insert(out.end(), {0xDB, 0xDC});
    } else if (b == 0xDB) {
      out.insert(out.end(), {0xDB, 0xDD});
    } else {
      out.push_back(b);
    }
  }
  out.push_back(0xC0);
  return out;
}
inline Bytes kiss(std::uint8_t cmd, std::initializer_list<std::uint8_t> data = {}) {
  return kiss(cmd, std::span<const std::uint8_t>(data.begin(), data.size()));
}

inline Bytes refusal(std::uint8_t code) { return {0xC0, 0x90, code, 0xC0}; }

struct HostHarness : NodeHarness {
  HostHarness() { boot_ok(1'000); }
  // A node on a board of these interfaces.
  explicit HostHarness(std::vector<orvane_node::BoardIface> ifaces) {
    board = std::move(ifaces);
    boot_ok(1'000);
  }

  // Host bytes through the node, at most 256 a pass as the host loop gives
  // them; answers the frames sent in answer to the host (unsolicited ones
  // are left out).
  std::vector<Bytes> feed(const Bytes& wire) {
    const std::size_t from = platform->host_frames.size();
    for (std::size_t at = 0; at < wire.size(); at += 256) {
      const std::size_t n = std::min<std::size_t>(256, wire.size() - at);
      poll(std::span<const std::uint8_t>(wire.data() + at, n));
    }
    std::vector<Bytes> out;
    for (std::size_t i = from; i < platform->host_frames.size(); ++i) {
      if (platform->host_frames[i].in_host_command) out.push_back(platform->host_frames[i].bytes);
    }
    return out;
  }

  std::vector<Bytes> send(std::uint8_t cmd, const Bytes& payload = {}) { return feed(kiss(cmd, payload)); }

  // One request handed straight to the dispatcher, as the pass hands it,
  // with nothing else of a pass around it.
  std::vector<Bytes> direct(std::uint8_t cmd, const Bytes& payload = {}) {
    const std::size_t from = platform->host_frames.size();
    node->host_command(radios(), cmd, payload);
    std::vector<Bytes> out;
    for (std::size_t i = from; i < platform->host_frames.size(); ++i)
      out.push_back(platform->host_frames[i].bytes);
    return out;
  }

  // The single answer to a request; fails the test when there is not exactly one.
  Bytes ask(std::uint8_t cmd, const Bytes& payload = {}) {
    const auto frames = send(cmd, payload);
    EXPECT_EQ(frames.size(), 1u) << "command 0x" << std::hex << int{cmd};
    return frames.empty() ? Bytes{} : frames.front();
  }

  // The payload of the single answer, checked to carry command byte cmd.
  Bytes ask_payload(std::uint8_t cmd, const Bytes& payload = {}) {
    const Bytes f = ask(cmd, payload);
    if (f.size() < 3 || f.front() != 0xC0 || f[1] != cmd || f.back() != 0xC0) {
      ADD_FAILURE() << "not a plain answer to 0x" << std::hex << int{cmd};
      return {};
    }
    Bytes out;
    for (std::size_t i = 2; i + 1 < f.size(); ++i) {
      if (f[i] == 0xDB && i + 2 < f.size()) {
        out.push_back(f[++i] == 0xDC ? 0xC0 : 0xDB);
      } else {
        out.push_back(f[i]);
      }
    }
    return out;
  }
};

}  // namespace orvane_node_testsupport
