// Long messages between two real pondra nodes on the simulated medium, as a
// user sends them: `qvcfg send` of 1,000 bytes from A to B, ten times; B's
// door is held by a host that keeps its mail. For each transfer it reports
// the wall time the tool took, the frames both nodes put on the medium
// (from its trace), the transfer's frames as B's door saw them (parts,
// requests, advertisements, proofs), and the airtime floor: every part
// once, one advertisement, one request per window and one proof, at the
// link's settings. It runs on a loss-free medium and with a tenth and a
// fifth of the frames lost, and counts the requests B sent after it held
// every part. Run from the release build:
//
//   build/release/bench/bench-message_transfer

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_link.hpp"
#include "node_store.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_lora_radio/split.hpp"
#include "orvane_lora_toa/toa.hpp"
#include "orvane_resource/wire.hpp"
#include "station.hpp"

namespace {

using namespace orvane_e2e;
using namespace orvane_e2e::host_link;
namespace ores = orvane_resource;

constexpr int kMessages = 10;
constexpr std::size_t kContent = 1000;
// Its envelope's parts at the fast settings.
constexpr std::size_t kParts = 3;

// The time on air of one packet at the fast settings the nodes boot on: one
// frame, or two when it does not fit one.
std::uint64_t packet_air_us(std::size_t len) {
  const auto frame = [&](std::size_t n) {
    return std::uint64_t{orvane_lora_toa::tarvik_frame_ms(n, 5, 500'000, 5)} * 1000;
  };
  constexpr std::size_t kPart = orvane_lora_radio::iface::kFramePayload;
  if (len <= kPart) return frame(len + 1);
  return frame(kPart + 1) + frame(len - kPart + 1);
}

std::uint64_t micros(Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

struct Transfer {
  bool proved = false;
  double wall_s = 0;
  double floor_s = 0;
  double medium_s = 0;
  std::size_t medium_frames = 0;
  std::size_t parts = 0;
  std::size_t distinct_parts = 0;
  std::size_t requests = 0;
  std::size_t adverts = 0;
  std::size_t proofs = 0;
  std::size_t late_requests = 0;  // requests B sent after it held every part
};

class Messages final : public PondraTest {
 public:
  void TestBody() override {}

  // drop_percent of the frames between the two are lost on the medium.
  std::vector<Transfer> run(std::string& error, int drop_percent) {
    ether_.set_links(drop_percent == 0 ? std::string("1 2 120\n")
                                       : fmt::format("1 2 120 drop={:.2f}\n", drop_percent / 100.0));
    Station a, b;
    if (!boot(b, 2) || !boot(a, 1)) {
      error = "a node did not start";
      return {};
    }
    if (!hear(b, a) || !hear(a, b)) {
      error = "the nodes did not hear each other";
      return {};
    }
    auto door = Kiss::connect_socket(b.dir / "kiss");
    const Bytes hello = {tp::DETECT_HANDSHAKE};
    if (!door || !door->request(tp::CMD_DETECT, hello)) {
      error = "node B's door did not answer";
      return {};
    }
    Modem modem(std::move(door));

    std::vector<Transfer> out;
    const std::string text(kContent, 'm');
    for (int i = 0; i < kMessages; ++i) {
      Transfer t;
      const Clock::time_point start_at = Clock::now();
      Pondra& tool = start(qvcfg_on(a, "send", {orvane_core::hex(b.delivery), text}));
      tool.close_stdin();
      std::vector<Bytes> parts;
      std::size_t request_len = 0;
      std::size_t advert_len = 0;
      std::size_t proof_len = 0;
      bool parts_done = false;
      const auto end = start_at + std::chrono::minutes(3);
      while (tool.running() && Clock::now() < end) {
        const auto p = modem.next([](const Bytes&) { return true; }, Millis{50});
        if (!p) continue;
        const auto s = seen(*p);
        if (!s || s->dest_type != pk::kDestLink) continue;
        if (s->packet_type == pk::kPacketProof && s->context == ores::kCtxProof) {
          ++t.proofs;
          proof_len = p->size();
        }
        if (s->packet_type != pk::kPacketData) continue;
        if (s->context == ores::kCtxPart) {
          parts.push_back(*p);
          std::set<std::string> got;
          for (const Bytes& q : parts) got.emplace(q.begin(), q.end());
          parts_done = parts_done || got.size() == kParts;
        } else if (s->context == ores::kCtxRequest) {
          ++t.requests;
          t.late_requests += parts_done;
          request_len = p->size();
        } else if (s->context == ores::kCtxAdvertisement) {
          ++t.adverts;
          advert_len = p->size();
        }
      }
      const auto exit = tool.wait_exit(Millis{1'000});
      const Clock::time_point done = Clock::now();
      const auto lines = tool.lines();
      t.proved = exit && exit->ok(0) &&
                 std::find(lines.begin(), lines.end(), "delivered: the recipient proved it") != lines.end();
      t.wall_s = std::chrono::duration<double>(done - start_at).count();
      t.parts = parts.size();
      std::set<std::string> distinct;
      for (const Bytes& p : parts) distinct.emplace(p.begin(), p.end());
      t.distinct_parts = distinct.size();
      // One window carries a message's few parts.
      std::uint64_t floor_us =
          packet_air_us(advert_len) + packet_air_us(request_len) + packet_air_us(proof_len);
      for (const std::string& p : distinct) floor_us += packet_air_us(p.size());
      t.floor_s = static_cast<double>(floor_us) / 1e6;
      std::uint64_t medium_us = 0;
      for (const auto& [dir, id] : {std::pair{a.dir, 1}, std::pair{b.dir, 2}}) {
        std::ifstream in(dir / "calvor.trace");
        for (std::string line; std::getline(in, line);) {
          const auto j = nlohmann::json::parse(line, nullptr, false);
          if (j.is_discarded() || j.value("event", "") != "tx" || j.value("sender", 0) != id) continue;
          const auto at = j.value("time_us", std::uint64_t{0});
          if (at < micros(start_at) || at > micros(done)) continue;
          medium_us += j.value("airtime_us", std::uint64_t{0});
          ++t.medium_frames;
        }
      }
      t.medium_s = static_cast<double>(medium_us) / 1e6;
      out.push_back(t);
    }
    return out;
  }

 private:
  bool boot(Station& s, std::int32_t id) {
    s.dir = node_dir(fmt::format("n{}", id));
    Options o = node(id, s.dir);
    fast_socket_node(o, s.dir);
    o.env["PONDRA_HOST_KEEPS_MAIL"] = "1";
    s.proc = &start_node(o);
    const auto stored = stored_identity(s.dir);
    if (!stored) return false;
    s.identity = stored->hash();
    s.delivery = destination_of("vesk.delivery", s.identity);
    // The boot burst is over before anything is measured.
    return s.proc->wait_for("[qvs] tx veldergrid.node (announce broadcast)").has_value();
  }

  bool hear(const Station& speaker, const Station& hearer) {
    const std::string heard = "[qvs] rx announce peer-fp=" + hex4(speaker.identity);
    for (int round = 0; round < 6; ++round) {
      const auto r = PondraTest::run(qvcfg_on(speaker, "announce", {"now"}));
      if (!r || !r->exit.ok(0)) return false;
      if (hearer.proc
              ->wait_for(
                  [&](const std::string& l) {
                    return l.find(heard) != std::string::npos && l.find("kind=vesk") != std::string::npos;
                  },
                  Millis{10'000})
              .has_value())
        return true;
    }
    return false;
  }
};

void BM_LongMessagesOneHop(benchmark::State& state) {
  std::vector<Transfer> ts;
  for (auto _ : state) {
    Messages m;
    std::string error;
    ts = m.run(error, static_cast<int>(state.range(0)));
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    double wall = 0;
    for (const Transfer& t : ts) wall += t.wall_s;
    state.SetIterationTime(wall);
  }
  double proved = 0, wall = 0, floor = 0, medium = 0, frames = 0, parts = 0, repeated = 0, requests = 0,
         late = 0;
  for (std::size_t i = 0; i < ts.size(); ++i) {
    const Transfer& t = ts[i];
    fmt::print(
        "transfer {:2}: {} {:5.2f} s, {:2} frames on the medium ({:5.3f} s on air), floor {:5.3f} s; "
        "parts {} ({} distinct), requests {} ({} after the last part), advertisements {}, proofs {}\n",
        i + 1, t.proved ? "proved  " : "UNPROVED", t.wall_s, t.medium_frames, t.medium_s, t.floor_s, t.parts,
        t.distinct_parts, t.requests, t.late_requests, t.adverts, t.proofs);
    proved += t.proved;
    wall += t.wall_s;
    floor += t.floor_s;
    medium += t.medium_s;
    frames += static_cast<double>(t.medium_frames);
    parts += static_cast<double>(t.parts);
    repeated += static_cast<double>(t.parts - t.distinct_parts);
    requests += static_cast<double>(t.requests);
    late += static_cast<double>(t.late_requests);
  }
  const double n = ts.empty() ? 1 : static_cast<double>(ts.size());
  state.counters["proved"] = proved;
  state.counters["wall_s_per_transfer"] = wall / n;
  state.counters["floor_s_per_transfer"] = floor / n;
  state.counters["medium_air_s_per_transfer"] = medium / n;
  state.counters["frames_per_transfer"] = frames / n;
  state.counters["parts_per_transfer"] = parts / n;
  state.counters["parts_repeated"] = repeated;
  state.counters["requests_per_transfer"] = requests / n;
  state.counters["requests_after_last_part"] = late;
}
// The argument is the medium's loss in per cent.
BENCHMARK(BM_LongMessagesOneHop)
    ->ArgName("drop_percent")
    ->Arg(0)
    ->Arg(10)
    ->Arg(20)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
