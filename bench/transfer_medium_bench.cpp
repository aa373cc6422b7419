// A resource over a link between two real pondra nodes on the simulated
// medium. The host on node A's door opens a link to node B and sends it a
// resource; B receives, proves and keeps it. Reports the bytes, the wall
// time, the goodput, the airtime floor (the time on air of every part frame
// once, at the link's settings), the time on air of every frame both nodes
// sent meanwhile (read from the medium's trace), and the goodput as a ratio
// of the floor. Run from the release build:
//
//   build/release/bench/bench-transfer_medium

#include <benchmark/benchmark.h>

#include <array>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_link.hpp"
#include "host_resource.hpp"
#include "node_store.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_lora_radio/split.hpp"
#include "orvane_lora_toa/toa.hpp"
#include "orvane_resource/resource.hpp"
#include "orvane_tarvik_proto/lora_config.hpp"

namespace {

using namespace orvane_e2e;
using namespace orvane_e2e::host_link;

// The fastest settings the end-to-end tests run.
orvane_tarvik_proto::LoRaConfig link_settings() {
  orvane_tarvik_proto::LoRaConfig cfg;
  cfg.frequency = 866'500'000;
  cfg.bandwidth = 500'000;
  cfg.spreading_factor = 5;
  return cfg;
}

// Both ends size parts from this packet size, as the node does.
constexpr std::size_t kIfacePayload = 500;
constexpr std::uint64_t kRttMs = 250;

std::uint64_t micros(Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

// The time on air of one packet as the radio sends it: one frame, or two
// when it does not fit one.
std::uint64_t packet_air_ms(std::size_t len) {
  const auto cfg = link_settings();
  const auto frame = [&](std::size_t n) {
    return orvane_lora_toa::tarvik_frame_ms(n, cfg.spreading_factor, cfg.bandwidth, cfg.coding_rate);
  };
  constexpr std::size_t kPart = orvane_lora_radio::iface::kFramePayload;
  if (len <= kPart) return frame(len + 1);
  return std::uint64_t{frame(kPart + 1)} + frame(len - kPart + 1);
}

struct Outcome {
  std::string error;  // empty when the transfer was proved
  double wall_s = 0;
  double floor_s = 0;
  double medium_s = 0;
  std::size_t parts = 0;
  std::size_t parts_sent = 0;
  std::size_t frames = 0;
};

class Medium final : public PondraTest {
 public:
  void TestBody() override {}

  Outcome run(std::size_t size, int drop_percent) {
    const std::string links = drop_percent == 0 ? std::string("1 2 120\n")
                                                : fmt::format("1 2 120 drop={:.2f}\n", drop_percent / 100.0);
    ether_.set_links(links);
    const fs::path b_dir = node_dir("b");
    const fs::path a_dir = node_dir("a");
    Pondra* b = start_at(2, b_dir);
    Pondra* a = start_at(1, a_dir);
    if (a == nullptr || b == nullptr) return fail("a node did not start");
    auto door = Kiss::connect_socket(a_dir / "kiss");
    const Bytes hello = {tp::DETECT_HANDSHAKE};
    if (!door || !door->request(tp::CMD_DETECT, hello)) return fail("node A's door did not answer");
    Modem modem(std::move(door));

    const Bytes stored = read_file(b_dir / "state" / "kv" / "1");
    if (stored.size() != 64) return fail("node B has no identity");
    const auto ident = orvane_id::Identity::from_stored(std::span<const std::uint8_t, 64>(stored.data(), 64));
    HostLink l = HostLink::to(destination_of("orvane.node", ident.hash()), 1);
    if (!modem.send(l.request)) return fail("the link request did not go out");
    const auto proof = modem.next(on_link(l.id, pk::kCtxLinkProof, pk::kPacketProof));
    if (!proof) return fail("no link proof");
    auto accepted = ol::accept_link_proof(l.id, ident.public_key(), l.keys, seen(*proof)->data);
    if (!accepted.ok()) return fail("the link proof did not verify");
    l.accepted.emplace(std::move(*accepted));
    std::array<std::uint8_t, ol::kRttPayloadLen> rtt{};
    ol::encode_rtt_payload(0.0, rtt);
    if (!modem.send(l.encrypted(pk::kCtxLinkRtt, rtt)) || !b->wait_for("[link] ACTIVE (responder)")) {
      return fail("the link did not become active");
    }

    // The stream as the node builds one: a random prefix and the data, as
    // one token under the link's keys.
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    Bytes prefixed = {0x51, 0x52, 0x53, 0x54};
    prefixed.insert(prefixed.end(), data.begin(), data.end());
    std::array<std::uint8_t, 16> iv{};
    iv.fill(0x3C);
    Bytes stream(prefixed.size() + 64);
    const auto n = ol::token_encrypt(l.accepted->hmac_key(), l.accepted->enc_key(), iv, prefixed, stream);
    if (!n.ok()) return fail("the stream did not encrypt");
    stream.resize(*n);
    const std::size_t stream_len = stream.size();

    HostResourceIo io(modem, l);
    ores::ResourceMeta meta;
    meta.flags = ores::kFlagEncrypted;
    const auto cfg = ores::ResourceConfig::for_link(kIfacePayload, kRttMs);
    const std::size_t mark = b->line_count();
    const Clock::time_point start = Clock::now();
    auto created = ores::ResourceSender::create(data, std::move(stream), cfg, std::move(meta), io);
    if (!created.ok()) return fail("the sender was not made");
    ores::ResourceSender sender = std::move(created).value();
    sender.advertise(io);

    const auto from_b = [&](const Bytes& p) {
      const auto s = seen(p);
      if (!s || s->dest != l.id) return false;
      return (s->packet_type == pk::kPacketProof && s->context == ores::kCtxProof) ||
             (s->packet_type == pk::kPacketData &&
              (s->context == ores::kCtxRequest || s->context == ores::kCtxReceiverCancel));
    };
    const auto end = start + std::chrono::minutes(10);
    while (!sender.finished() && !io.failed() && Clock::now() < end) {
      if (const auto p = modem.next(from_b, Millis(50))) {
        const auto s = seen(*p);
        if (s->context == ores::kCtxProof) {
          sender.handle_proof(s->data);
        } else if (const auto plain = open_token(l, s->data)) {
          if (s->context == ores::kCtxRequest) sender.handle_request(*plain, io);
          if (s->context == ores::kCtxReceiverCancel) sender.handle_cancel(*plain);
        }
      }
      if (!sender.finished()) sender.watchdog(io.now_ms(), io);
    }
    const Clock::time_point done = Clock::now();
    if (sender.state() != ores::SenderState::Complete) {
      return fail(fmt::format("the transfer ended {}", ores::debug_name(sender.state())));
    }
    if (!b->wait_for(fmt::format("[res] inbound transfer complete: {} B", size), kWait, mark)) {
      return fail("node B did not report the transfer complete");
    }

    Outcome o;
    o.wall_s = std::chrono::duration<double>(done - start).count();
    o.parts = sender.parts();
    o.parts_sent = io.part_packets.size();
    // Every part once: full parts, and what is left in the last.
    const std::size_t header_len =
        packet(ores::link_header(l.id, pk::kPacketData, ores::kCtxPart), {}).size();
    std::uint64_t floor_ms = 0;
    for (std::size_t k = 0; k < o.parts; ++k) {
      const std::size_t part = k + 1 < o.parts ? cfg.sdu : stream_len - k * cfg.sdu;
      floor_ms += packet_air_ms(header_len + part);
    }
    o.floor_s = static_cast<double>(floor_ms) / 1000.0;
    std::uint64_t medium_us = 0;
    for (const auto& [dir, id] : {std::pair{a_dir, 1}, std::pair{b_dir, 2}}) {
      std::ifstream in(dir / "calvor.trace");
      for (std::string line; std::getline(in, line);) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || j.value("event", "") != "tx" || j.value("sender", 0) != id) continue;
        const auto at = j.value("time_us", std::uint64_t{0});
        if (at < micros(start) || at > micros(done)) continue;
        medium_us += j.value("airtime_us", std::uint64_t{0});
        ++o.frames;
      }
    }
    o.medium_s = static_cast<double>(medium_us) / 1e6;
    return o;
  }

 private:
  static Outcome fail(std::string why) {
    Outcome o;
    o.error = std::move(why);
    return o;
  }

  Pondra* start_at(std::int32_t id, const fs::path& dir) {
    plant_lora_record(dir, link_settings());
    Options o = node(id, dir);
    o.env["PONDRA_DOOR"] = "unix";
    o.env["PONDRA_EVENT_WAKE"] = "1";
    Pondra& p = start_node(o);
    // The boot burst is over before anything is measured.
    if (!p.wait_for("[qvs] tx veldergrid.node (announce broadcast)")) return nullptr;
    return &p;
  }
};

void BM_TransferOnTheMedium(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto drop = static_cast<int>(state.range(1));
  Outcome o;
  for (auto _ : state) {
    Medium m;
    o = m.run(size, drop);
    if (!o.error.empty()) {
      state.SkipWithError(o.error.c_str());
      return;
    }
    state.SetIterationTime(o.wall_s);
  }
  state.counters["bytes"] = static_cast<double>(size);
  state.counters["drop_percent"] = drop;
  state.counters["wall_s"] = o.wall_s;
  state.counters["goodput_bps"] = static_cast<double>(size) * 8.0 / o.wall_s;
  state.counters["floor_s"] = o.floor_s;
  state.counters["goodput_of_floor"] = o.floor_s / o.wall_s;
  state.counters["medium_air_s"] = o.medium_s;
  state.counters["frames"] = static_cast<double>(o.frames);
  state.counters["parts"] = static_cast<double>(o.parts);
  state.counters["parts_sent"] = static_cast<double>(o.parts_sent);
}
// Loss-free, then a tenth of all frames lost in either direction.
BENCHMARK(BM_TransferOnTheMedium)
    ->ArgNames({"bytes", "drop_percent"})
    ->Args({16'384, 0})
    ->Args({16'384, 10})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
