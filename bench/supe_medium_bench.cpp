// Ten unicast packets of 200 bytes from node A to node B, two real pondra
// nodes on the simulated medium, handed to A's door one at a time or two at
// a time (the next handed in once B's host has heard the last): sent
// plainly, then carried in rendezvous meetings on the EU 863-870 plan, with
// and without the meeting schedule, each on a fresh medium within the one
// run. Reports the time on air of every frame both nodes sent meanwhile
// (read from the medium's trace), the wall time until B heard all ten, and
// both as a ratio of the plain run's; and, once the nodes have stopped, the
// airtime their stored duty ledgers booked over what the medium saw them
// send. Run from the release build:
//
//   build/release/bench/bench-supe_medium

#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvane_core/bytes.hpp"
#include "supe_nodes.hpp"

namespace {

using namespace orvane_e2e;
using namespace orvane_e2e::supe_nodes;

constexpr std::size_t kPackets = 10;
constexpr std::size_t kPayload = 200 - 19;  // 200 bytes with the header

std::uint64_t micros(Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

struct Outcome {
  std::string error;  // empty when B heard every packet
  double air_s = 0;
  double wall_s = 0;
  std::size_t frames = 0;
  double booked_of_air = 0;  // the stored ledgers' airtime over the medium's, whole run
};

class Medium final : public Supe {
 public:
  void TestBody() override {}

  // plan "off" sends plainly.
  Outcome run(const char* plan, bool schedule, std::size_t at_once) {
    std::map<std::string, std::string> extra;
    if (schedule) extra["PONDRA_SUPE_SCHED"] = std::string("1");
    Node a = start_one(1, "a", plan, extra);
    Node b = start_one(2, "b", plan, extra);
    if (HasFailure() || !a.door || !b.door) return fail("a node did not start");
    if (std::string(plan) != "off") {
      if (!a.proc->wait_for(peer_line(b)) || !b.proc->wait_for(peer_line(a)))
        return fail("no rendezvous peers");
    }
    // Both boot bursts are over before anything is measured.
    for (const Node* n : {&a, &b}) {
      if (!n->proc->wait_for("[qvs] tx veldergrid.node (announce broadcast)"))
        return fail("no boot announce");
    }

    const Clock::time_point start = Clock::now();
    for (std::size_t sent = 0; sent < kPackets; sent += at_once) {
      std::vector<Bytes> batch;
      for (std::size_t k = sent; k < std::min(kPackets, sent + at_once); ++k)
        batch.push_back(packet_for(b.tag, static_cast<std::uint8_t>(0x20 + k), kPayload));
      for (const Bytes& p : batch) {
        if (!send(a, p)) return fail("node A's door did not take a packet");
      }
      for (const Bytes& p : batch) {
        if (!hears(b, p)) return fail(fmt::format("node B never heard packet {}", p[19]));
      }
    }
    const Clock::time_point done = Clock::now();

    Outcome o;
    o.wall_s = std::chrono::duration<double>(done - start).count();
    std::uint64_t air_us = 0;
    for (const Node* n : {&a, &b}) {
      std::ifstream in(n->dir / "calvor.trace");
      for (std::string line; std::getline(in, line);) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || j.value("event", "") != "tx" || j.value("sender", 0) != n->id) continue;
        const auto t = j.value("time_us", std::uint64_t{0});
        if (t < micros(start) || t > micros(done)) continue;
        air_us += j.value("airtime_us", std::uint64_t{0});
        ++o.frames;
      }
    }
    o.air_s = static_cast<double>(air_us) / 1e6;

    // The nodes stop, saving their duty ledgers: what they booked over
    // their whole run against what the medium saw them send.
    std::uint64_t life_us = 0;
    std::uint64_t booked_ms = 0;
    for (Node* n : {&a, &b}) {
      const std::uint8_t guard[] = {tp::RESET_GUARD};
      if (!n->door->request(tp::CMD_RESET_REQ, guard) || !n->proc->wait_exit())
        return fail("a node did not stop");
      std::ifstream in(n->dir / "calvor.trace");
      for (std::string line; std::getline(in, line);) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || j.value("event", "") != "tx" || j.value("sender", 0) != n->id) continue;
        life_us += j.value("airtime_us", std::uint64_t{0});
      }
      const Bytes rec = read_file(n->dir / "state" / "kv" / "10");
      if (rec.size() < 2 || rec[0] != 1 || rec.size() != 2u + 9u * rec[1]) return fail("no stored ledger");
      for (std::size_t i = 0; i < rec[1]; ++i) booked_ms += orvane_core::load_be32(rec.data() + 7 + 9 * i);
    }
    o.booked_of_air =
        life_us == 0 ? 0 : static_cast<double>(booked_ms) * 1000.0 / static_cast<double>(life_us);
    return o;
  }

 private:
  static Outcome fail(std::string why) {
    Outcome o;
    o.error = std::move(why);
    return o;
  }
};

void BM_TenPacketsPlainAndInMeetings(benchmark::State& state) {
  const auto at_once = static_cast<std::size_t>(state.range(0));
  struct Mode {
    const char* name;
    const char* plan;
    bool schedule;
  };
  const Mode modes[] = {{"plain", "off", false}, {"supe", "plan1", false}, {"supe_sched", "plan1", true}};
  std::map<std::string, Outcome> got;
  for (auto _ : state) {
    double wall = 0;
    for (const Mode& m : modes) {
      Medium medium;
      const Outcome o = medium.run(m.plan, m.schedule, at_once);
      if (!o.error.empty()) {
        state.SkipWithError(fmt::format("{}: {}", m.name, o.error).c_str());
        return;
      }
      got[m.name] = o;
      wall += o.wall_s;
    }
    state.SetIterationTime(wall);
  }
  const Outcome& plain = got["plain"];
  state.counters["at_once"] = static_cast<double>(at_once);
  for (const auto& [name, o] : got) {
    state.counters[name + "_air_s"] = o.air_s;
    state.counters[name + "_wall_s"] = o.wall_s;
    state.counters[name + "_frames"] = static_cast<double>(o.frames);
    state.counters[name + "_booked_of_air"] = o.booked_of_air;
    if (name != "plain") {
      state.counters[name + "_air_of_plain"] = o.air_s / plain.air_s;
      state.counters[name + "_wall_of_plain"] = o.wall_s / plain.wall_s;
    }
  }
}
BENCHMARK(BM_TenPacketsPlainAndInMeetings)
    ->ArgNames({"at_once"})
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
