#pragma once

// Rendezvous nodes of a process test: their tags from the "supe: ON" line,
// packets bound to a peer by its tag, the host's data frames, and counts of
// the medium's trace records.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvane_packet/header.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "pondra_harness.hpp"

namespace orvane_e2e::supe_nodes {

namespace tp = orvane_tarvik_proto;
namespace pk = orvane_packet;
using Clock = std::chrono::steady_clock;
using Tag4 = std::array<std::uint8_t, 4>;

inline Tag4 tag_from_hex(const std::string& hex) {
  Tag4 t{};
  for (std::size_t i = 0; i < 4; ++i)
    t[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return t;
}

// A data packet for the node behind the tag: its destination begins with
// the tag, which is how the rendezvous binds a packet to a peer.
inline Bytes packet_for(const Tag4& to, std::uint8_t marker, std::size_t payload_len = 40) {
  pk::Header h;
  h.destination_type = pk::kDestSingle;
  h.packet_type = pk::kPacketData;
  std::copy(to.begin(), to.end(), h.destination_hash.begin());
  Bytes payload(payload_len, marker);
  Bytes out(600);
  const auto n = pk::encode_packet(h, payload, out);
  out.resize(n.ok() ? *n : 0);
  return out;
}

// Records of the trace of this kind ("tx", "rx") of frames from `sender`
// at spreading factor sf with this length and, for receptions, outcome.
inline std::size_t records(const fs::path& trace, std::string_view event, std::int32_t sender, int sf,
                           std::size_t len, std::string_view outcome = {}) {
  const Bytes b = read_file(trace);
  const std::string text(b.begin(), b.end());
  const std::string want[] = {fmt::format("\"event\":\"{}\"", event), fmt::format("\"sender\":{},", sender),
                              fmt::format("\"sf\":{},", sf), fmt::format("\"len\":{}", len),
                              outcome.empty() ? std::string() : fmt::format("\"outcome\":\"{}\"", outcome)};
  std::size_t n = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    if (std::all_of(std::begin(want), std::end(want),
                    [&](const std::string& w) { return line.find(w) != std::string_view::npos; }))
      ++n;
    at = end + 1;
  }
  return n;
}

// One frame record of the medium's trace.
struct Air {
  std::string event;  // "tx", "rx"
  std::int32_t sender = 0;
  std::uint64_t freq_hz = 0;
  int sf = 0;
  std::string sync;  // as the trace writes it, "0x1424"
  std::size_t len = 0;
  std::string outcome;  // receptions only
};

// Each record of a medium trace, one JSON object a line; lines that are not one are skipped.
template <class F>
void for_each_record(const fs::path& trace, F&& f) {
  const Bytes b = read_file(trace);
  const std::string text(b.begin(), b.end());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const auto j = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(at),
                                         text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    at = end + 1;
    if (!j.is_discarded() && j.is_object()) f(j);
  }
}

inline std::vector<Air> air_of(const fs::path& trace) {
  std::vector<Air> out;
  for_each_record(trace, [&](const nlohmann::json& j) {
    Air a;
    a.event = j.value("event", "");
    if (a.event != "tx" && a.event != "rx") return;
    a.sender = j.value("sender", 0);
    a.freq_hz = j.value("freq_hz", std::uint64_t{0});
    a.sf = j.value("sf", 0);
    a.sync = j.value("sync", "");
    a.len = j.value("len", std::size_t{0});
    a.outcome = j.value("outcome", "");
    out.push_back(a);
  });
  return out;
}

class Supe : public PondraTest {
 protected:
  struct Node {
    std::int32_t id = 0;
    fs::path dir;
    Pondra* proc = nullptr;
    std::unique_ptr<Kiss> door;
    Tag4 tag{};
    std::vector<Bytes> heard;
  };

  // `extra`: further settings, such as the schedule and band options.
  Node start_one(std::int32_t id, const std::string& name, const char* plan,
                 const std::map<std::string, std::string>& extra = {}) {
    Node n;
    n.id = id;
    n.dir = node_dir(name);
    Options o = node(id, n.dir);
    o.env["PONDRA_DOOR"] = "unix";
    o.env["PONDRA_SUPE"] = plan;
    o.env["PONDRA_SUPE_ANN_S"] = "20";
    for (const auto& [k, v] : extra) o.env[k] = v;
    n.proc = &start_node(o);
    n.door = Kiss::connect_socket(n.dir / "kiss");
    const Bytes hello = {tp::DETECT_HANDSHAKE};
    EXPECT_TRUE(n.door && n.door->request(tp::CMD_DETECT, hello)) << n.proc->transcript();
    if (std::string(plan) != "off") {
      const auto on = n.proc->wait_message("supe: ON, plan");
      EXPECT_TRUE(on) << n.proc->transcript();
      if (on) n.tag = tag_from_hex(on->substr(on->size() - 8));
    }
    return n;
  }

  static std::string peer_line(const Node& of) {
    return fmt::format("supe: peer {:02x}{:02x}{:02x} ", of.tag[0], of.tag[1], of.tag[2]);
  }

  // Hands a packet to the node's radio as its host would.
  static bool send(Node& n, const Bytes& p) {
    if (!n.door->send(tp::CMD_DATA, p)) return false;
    const auto end = Clock::now() + kWait;
    while (Clock::now() < end) {
      auto f = n.door->recv(kWait);
      if (!f) return false;
      if (f->cmd == tp::CMD_DATA_ACK) return true;
      if (f->cmd == tp::CMD_DATA) n.heard.push_back(f->data);
    }
    return false;
  }

  // Whether the node's radio handed this packet to its host.
  static bool hears(Node& n, const Bytes& p, Millis deadline = kWait) {
    if (std::find(n.heard.begin(), n.heard.end(), p) != n.heard.end()) return true;
    const auto end = Clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<Millis>(end - Clock::now());
      if (left.count() <= 0) return false;
      auto f = n.door->recv(left);
      if (!f) return false;
      if (f->cmd != tp::CMD_DATA) continue;
      if (f->data == p) return true;
      n.heard.push_back(f->data);
    }
  }
};

}  // namespace orvane_e2e::supe_nodes
