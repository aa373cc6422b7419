/*
 * Uses the first byte, modulo 14, to pick a record type and treats the rest of the input as that
 * record's bytes. Refused bytes are an ordinary outcome, reported as false; the process aborts
 * only when a record that decoded encodes to something its own decoder refuses. The two copies are
 * not compared, so a field changed by encoding goes unnoticed here.
 */
#pragma once

// The records the tool reads from a board's replies and the node from its
// store: every one that decodes encodes again to a record that decodes. The
// seeds program reads its seeds here.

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

namespace orvane_fuzz::records {

namespace tp = orvane_tarvik_proto;

// A fixed-size record: decode, encode into its own length, decode again.
template <class R, std::size_t N>
bool round_trip(std::span<const std::uint8_t> in) {
  auto r = R::decode(in);
  if (!r) return false;
  std::array<std::uint8_t, N> out{};
  r->encode(out);
  // out has exactly N bytes, so N must be the length the decoder expects of a whole record.
  if (!R::decode(out)) std::abort();
  return true;
}

// Whether the record the first byte names decoded from the rest.
inline bool run(Input& in) {
  const std::uint8_t which = in.byte();
  const auto body = in.rest();
  bool decoded = false;
  switch (which % 14) {
    case 0: decoded = round_trip<tp::AuthStore, tp::AuthStore::kStoredLen>(body); break;
    case 1: decoded = round_trip<tp::WifiConfig, tp::WifiConfig::kStoredLen>(body); break;
    case 2: decoded = round_trip<tp::WifiStaConfig, tp::WifiStaConfig::kStoredLen>(body); break;
    case 3: decoded = round_trip<tp::NodeStatsBlob, tp::NodeStatsBlob::kWireLen>(body); break;
    case 4: decoded = round_trip<tp::DutyRecord, tp::DutyRecord::kWireLen>(body); break;
    case 5: decoded = tp::DutyRecord::decode_prefix(body).has_value(); break;
    case 6: decoded = round_trip<tp::HeardLogEntry, tp::HeardLogEntry::kWireLen>(body); break;
    case 7: decoded = round_trip<tp::HeardLogSummary, tp::HeardLogSummary::kWireLen>(body); break;
    case 8: decoded = round_trip<tp::LoRaConfig, tp::LoRaConfig::kStoredLen>(body); break;
    case 9: decoded = round_trip<tp::PathWire, tp::PathWire::kWireLen>(body); break;
    // The header is only parsed: decoded stays false here, whatever the bytes are.
    case 10: (void)tp::PathsPage::decode_header(body); break;
    case 11: decoded = round_trip<tp::RelayRules, tp::RelayRules::kWireLen>(body); break;
    case 12: {
      if (auto s = tp::WifiStaStatus::decode(body)) {
        decoded = true;
        const auto again = s->encode();
        if (!tp::WifiStaStatus::decode(again)) std::abort();
      }
      break;
    }
    // Reached only by remainder 13, for example from byte 27. Three decoders try the same body and
    // one success is enough. The plain assignment comes first, because after the other two it
    // could overwrite their true.
    default: {
      decoded = tp::SweepPoint::decode(body).has_value();
      if (auto r = tp::decode_radio_stats(body)) {
        decoded = true;
        std::array<std::uint8_t, tp::RadioStats::kWireLen> out{};
        tp::encode_radio_stats(*r, out);
        if (!tp::decode_radio_stats(out)) std::abort();
      }
      if (auto m = tp::MailboxConfig::decode(body)) {
        decoded = true;
        std::array<std::uint8_t, 256> out{};
        // The encoded length varies, so only the bytes written are decoded again: if n is 40, the
        // 216 zeros after them are left out. An encode that gives no length is not treated as a
        // failure.
        if (auto n = m->encode(out);
            n && !tp::MailboxConfig::decode(std::span<const std::uint8_t>(out.data(), *n)))
          std::abort();
      }
      break;
    }
  }
  return decoded;
}

}  // namespace orvane_fuzz::records
