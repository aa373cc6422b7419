// The records the tool reads from a board's replies and the node from its
// store: every one that decodes encodes again to a record that decodes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz_input.hpp"
#include "orvane_tarvik_proto/channel_sense.hpp"
#include "orvane_tarvik_proto/duty_record.hpp"
#include "orvane_tarvik_proto/heard_log.hpp"
#include "orvane_tarvik_proto/lora_config.hpp"
#include "orvane_tarvik_proto/path_wire.hpp"
#include "orvane_tarvik_proto/records.hpp"
#include "orvane_tarvik_proto/relay_rules.hpp"
#include "orvane_tarvik_proto/wifi_status.hpp"

namespace {

namespace tp = orvane_tarvik_proto;

// A fixed-size record: decode, encode into its own length, decode again.
template <class R, std::size_t N>
void round_trip(std::span<const std::uint8_t> in) {
  auto r = R::decode(in);
  if (!r) return;
  std::array<std::uint8_t, N> out{};
  r->encode(out);
  if (!R::decode(out)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane_fuzz::Input in(data, size);
  const std::uint8_t which = in.byte();
  const auto body = in.rest();
  switch (which % 14) {
    case 0: round_trip<tp::AuthStore, tp::AuthStore::kStoredLen>(body); break;
    case 1: round_trip<tp::WifiConfig, tp::WifiConfig::kStoredLen>(body); break;
    case 2: round_trip<tp::WifiStaConfig, tp::WifiStaConfig::kStoredLen>(body); break;
    case 3: round_trip<tp::NodeStatsBlob, tp::NodeStatsBlob::kWireLen>(body); break;
    case 4: round_trip<tp::DutyRecord, tp::DutyRecord::kWireLen>(body); break;
    case 5: (void)tp::DutyRecord::decode_prefix(body); break;
    case 6: round_trip<tp::HeardLogEntry, tp::HeardLogEntry::kWireLen>(body); break;
    case 7: round_trip<tp::HeardLogSummary, tp::HeardLogSummary::kWireLen>(body); break;
    case 8: round_trip<tp::LoRaConfig, tp::LoRaConfig::kStoredLen>(body); break;
    case 9: round_trip<tp::PathWire, tp::PathWire::kWireLen>(body); break;
    case 10: (void)tp::PathsPage::decode_header(body); break;
    case 11: round_trip<tp::RelayRules, tp::RelayRules::kWireLen>(body); break;
    case 12: {
      if (auto s = tp::WifiStaStatus::decode(body)) {
        const auto again = s->encode();
        if (!tp::WifiStaStatus::decode(again)) std::abort();
      }
      break;
    }
    default: {
      (void)tp::SweepPoint::decode(body);
      if (auto r = tp::decode_radio_stats(body)) {
        std::array<std::uint8_t, tp::RadioStats::kWireLen> out{};
        tp::encode_radio_stats(*r, out);
        if (!tp::decode_radio_stats(out)) std::abort();
      }
      if (auto m = tp::MailboxConfig::decode(body)) {
        std::array<std::uint8_t, 256> out{};
        if (auto n = m->encode(out);
            n && !tp::MailboxConfig::decode(std::span<const std::uint8_t>(out.data(), *n)))
          std::abort();
      }
      break;
    }
  }
  return 0;
}
