/*
 * Turns environment variables into the node's relay policy. Each row of kSettings ties one
 * variable to its accepted words or number range, a setter for the policy and the log texts.
 * apply_relay_policies copies the node's present policy, looks the variables up in table order and
 * lets accept check each value and change the copy. An accepted value gives an Info line unless
 * its word is quiet, and a refused one goes to refuse_setting and leaves the copy as it was. The
 * node gets the finished copy in one call after the last row.
 */
#include "relay.hpp"

#include <cstdint>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "env.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/node.hpp"

namespace pondra {

namespace {

using orvane_node::Node;
using orvane_node::RelayPolicy;

// One accepted word and the value it stands for. A quiet word is accepted
// and changes nothing; a word with Info text of its own logs that text
// instead of the setting's.
struct Word {
  // Compared whole with the value: a different case or an added space is no match.
  std::string_view text;
  // Unused for a quiet word, since accept returns before it calls the setter.
  std::uint8_t value = 0;
  bool quiet = false;
  // Formatted with the word as argument, just like the setting's text, so a literal brace in it
  // would have to be doubled.
  const char* info = nullptr;
};

// One policy variable: how its value is read and checked, what it sets
// and what it logs.
struct Setting {
  // Handed to the lookup as a C string, so it must end in a NUL.
  const char* name;
  // The accepted words; with none, the value is a number within min..max.
  std::span<const Word> words;
  // Both limits are inclusive and count only for numbers; settings with words leave them at 0.
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  // A plain function pointer, so the setters in the table can capture nothing. It runs only once
  // the value has been accepted.
  void (*set)(RelayPolicy&, std::uint64_t);
  // May be null only where each word that isn't quiet brings its own text, as in kAnnounce and
  // kPathKeep.
  const char* info;    // {}: the word as set, or the number
  const char* reason;  // why a value was rejected
};

// The code of a policy's value, as a word carries it.
template <class E>
constexpr std::uint8_t code(E e) {
  // An enumerator must lie within 0 to 255 to come back unchanged through value_of.
  return static_cast<std::uint8_t>(e);
}
// The policy value of a word's code.
template <class E>
E value_of(std::uint64_t v) {
  // Makes no range check: the setters that use it get only codes that code() put into the word
  // tables.
  return static_cast<E>(v);
}

using orvane_node::AnnounceMode;
using orvane_node::PathAnswer;
using orvane_node::Rediscover;
using orvane_node::RelayHold;
using orvane_node::RelayPriority;
using orvane_node::StandDown;

// clang-format off
constexpr Word kHold[] = {{"drop", code(RelayHold::Drop)}, {"news", code(RelayHold::News)},
                          {"unknown", code(RelayHold::Unknown)}, {"all", code(RelayHold::All)}};
// "close" and "close-siblings" set the same value, but the log line shows whichever of them was
// given.
constexpr Word kStandDown[] = {{"canon", code(StandDown::Canon)}, {"siblings", code(StandDown::Siblings)},
                               {"close", code(StandDown::CloseSiblings)},
                               {"close-siblings", code(StandDown::CloseSiblings)},
                               {"sparing-news", code(StandDown::SparingNews)}};
constexpr Word kPathAnswer[] = {{"canon", code(PathAnswer::Canon)}, {"one", code(PathAnswer::OneIsEnough)},
                                {"nearest", code(PathAnswer::NearestFirst)}};
// "0" is quiet, so it doesn't switch a flag off: it leaves what the node's policy already had. The
// setters of these flags can therefore ignore the value and store true.
constexpr Word kOn[] = {{"1", 1}, {"0", 0, true}};
constexpr Word kAnnounce[] = {
    {"delivery", code(AnnounceMode::Delivery), false, "[boot] every interval announce is vesk.delivery"},
    {"rotate", code(AnnounceMode::Rotate), false, "[boot] interval announces rotate through every destination"}};
// Neither word is quiet, so "oldest" really stores false. The setter compares with 1, the value of
// "delivery".
constexpr Word kPathKeep[] = {
    {"delivery", 1, false, "[boot] full path and identity tables give delivery destinations up last"},
    {"oldest", 0, false, "[boot] full path and identity tables give up the oldest entry"}};
constexpr Word kOrder[] = {{"snr", 1}, {"random", 0, true}};
constexpr Word kRatchet[] = {{"delivery", 1}, {"all", 0, true}};
// "off" is quiet too: its code never reaches the setter, and the priority stays as the node had
// it.
constexpr Word kPriority[] = {{"off", code(RelayPriority::Off), true}, {"hold", code(RelayPriority::Hold)},
                              {"only", code(RelayPriority::Only)}};
constexpr Word kRediscover[] = {{"canon", code(Rediscover::Canon)}, {"second", code(Rediscover::SecondFailure)},
                                {"never", code(Rediscover::Never)}};
// clang-format on

constexpr std::uint64_t kU8 = UINT8_MAX;
// The limits follow the type a setter narrows to, so that its cast drops no bits: 256 cast to 8
// bits would become 0. The margin in dB fits after scaling as well, since 4 * 255 is 1020, well
// within int16_t.
constexpr std::uint64_t kU32 = UINT32_MAX;
constexpr std::uint64_t kU64 = UINT64_MAX;

std::uint8_t u8(std::uint64_t v) { return static_cast<std::uint8_t>(v); }
// 0 turns the policy off.
std::optional<std::uint64_t> unless_zero(std::uint64_t v) {
  // 0 is still an accepted number: it overwrites whatever the copy held with nullopt, and it is
  // logged like the others.
  return v == 0 ? std::nullopt : std::optional<std::uint64_t>(v);
}

// In the order the variables are read.
// clang-format off
const Setting kSettings[] = {
    {"PONDRA_RELAY_HOLD", kHold, 0, 0,
     [](RelayPolicy& p, std::uint64_t v) { p.relay_hold = value_of<RelayHold>(v); },
     "[boot] relay hold forced: {}", "not a rule"},
    {"PONDRA_STAND_DOWN", kStandDown, 0, 0,
     [](RelayPolicy& p, std::uint64_t v) { p.stand_down = value_of<StandDown>(v); },
     "[boot] stand-down forced: {}", "not a rule"},
    {"PONDRA_PATH_ANSWER", kPathAnswer, 0, 0,
     [](RelayPolicy& p, std::uint64_t v) { p.path_answer = value_of<PathAnswer>(v); },
     "[boot] path answer forced: {}", "not a rule"},
    {"PONDRA_PATH_SETTLE_MS", {}, 0, kU64, [](RelayPolicy& p, std::uint64_t v) { p.path_settle_ms = v; },
     "[boot] a held message waits {} ms after its path arrives", "not a number of milliseconds"},
    {"PONDRA_ANSWER_FIRST", kOn, 0, 0, [](RelayPolicy& p, std::uint64_t) { p.answer_first = true; },
     "[boot] a path response may take a pending rebroadcast's row", "not 0 or 1"},
    {"PONDRA_ANNOUNCE", kAnnounce, 0, 0,
     [](RelayPolicy& p, std::uint64_t v) { p.announce_mode = value_of<AnnounceMode>(v); }, nullptr,
     "not delivery or rotate"},
    {"PONDRA_PATH_KEEP", kPathKeep, 0, 0,
     [](RelayPolicy& p, std::uint64_t v) { p.keep_delivery = v == 1; }, nullptr,
     "not delivery or oldest"},
    {"PONDRA_REBROADCAST_ORDER", kOrder, 0, 0,
     [](RelayPolicy& p, std::uint64_t) { p.snr_order.order_by_snr(); },
     "[boot] rebroadcasts placed weakest-heard first", "not snr or random"},
    {"PONDRA_PATH_RETRY_MS", {}, 0, kU64,
     [](RelayPolicy& p, std::uint64_t v) { p.path_retry_ms = unless_zero(v); },
     "[boot] a held message waits {} ms for its path, asking again as the throttle allows",
     "not a number of milliseconds"},
    {"PONDRA_NEXT_HOP_MARGIN_DB", {}, 0, kU8,
     [](RelayPolicy& p, std::uint64_t v) {
       // Kept in quarter dB.
       p.next_hop_margin = v == 0 ? std::nullopt : std::optional<std::int16_t>(static_cast<std::int16_t>(4 * v));
     },
     "[boot] a next hop heard {} dB better takes a path over", "not a number of dB"},
    {"PONDRA_PATH_RESPONSE_SHORTER", {}, 0, kU8,
     [](RelayPolicy& p, std::uint64_t v) { p.path_response_shorter = u8(v); },
     "[boot] a path response {} hops shorter takes a path over", "not a number of hops"},
    {"PONDRA_ANNOUNCE_ROTATE_EVERY", {}, 0, kU32,
     [](RelayPolicy& p, std::uint64_t v) {
       // Every first announce is the rotation's anyway.
       p.rotate_every = v <= 1 ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(v));
     },
     "[boot] with delivery-only interval announces, every {}th is the rotation's", "not a count"},
    {"PONDRA_HOP_REPEAT_PROOFS", kOn, 0, 0, [](RelayPolicy& p, std::uint64_t) { p.hop_repeat_proofs = true; },
     "[boot] this station's own proofs are watched for a repeat too", "not 0 or 1"},
    {"PONDRA_HOP_REPEAT", {}, 0, kU8,
     [](RelayPolicy& p, std::uint64_t v) { p.hop_repeat = u8(v); },
     "[boot] a data frame or proof not heard passed on is repeated up to {} time(s)", "not a count"},
    {"PONDRA_RETRY_REASK_MS", {}, 0, kU64,
     [](RelayPolicy& p, std::uint64_t v) { p.retry_reask_ms = unless_zero(v); },
     "[boot] a sent message without a path asks again unthrottled and retries after {} ms",
     "not a number of milliseconds"},
    {"PONDRA_BOOT_SPREAD_MS", {}, 0, kU64,
     [](RelayPolicy& p, std::uint64_t v) { p.boot_spread_ms = unless_zero(v); },
     "[boot] announce bursts at boot and after tuning spread over {} ms", "not a number of milliseconds"},
    {"PONDRA_RATCHET", kRatchet, 0, 0, [](RelayPolicy& p, std::uint64_t) { p.ratchet_delivery_only = true; },
     "[boot] only the vesk.delivery announce carries the ratchet", "not delivery or all"},
    {"PONDRA_PATH_REASK_MS", {}, 0, kU64,
     [](RelayPolicy& p, std::uint64_t v) { p.path_reask_ms = unless_zero(v); },
     "[boot] a held message asks for its path again every {} ms while it waits", "not a number of milliseconds"},
    {"PONDRA_RELAY_PRIORITY", kPriority, 0, 0,
     [](RelayPolicy& p, std::uint64_t v) { p.relay_priority = value_of<RelayPriority>(v); },
     "[boot] delivery announces first in the rebroadcast budget: {}", "not off, hold or only"},
    {"PONDRA_RELAY_SHARE_PERMILLE", {}, 1, 1000,
     [](RelayPolicy& p, std::uint64_t v) { p.relay_share_permille = static_cast<std::uint16_t>(v); },
     "[boot] rebroadcasts may use {} per mille of a duty budget", "not 1 to 1000"},
    {"PONDRA_CAP_JITTER", kOn, 0, 0, [](RelayPolicy& p, std::uint64_t) { p.cap_jitter = true; },
     "[boot] announce-cap windows jittered", "not 0 or 1"},
    {"PONDRA_REDISCOVER", kRediscover, 0, 0,
     [](RelayPolicy& p, std::uint64_t v) { p.rediscover = value_of<Rediscover>(v); },
     "[boot] rediscover forced: {}", "not a rule"},
};
// clang-format on

// The Info line of an accepted value, whose placeholder (where the text
// has one) shows it: empty for a quiet word, nullopt when the value is
// rejected.
std::optional<std::string> accept(const Setting& s, RelayPolicy& policy, const std::string& value) {
  // An empty word list is what makes a setting numeric, so a row without words needs a usable
  // maximum.
  if (s.words.empty()) {
    const auto n = parse_unsigned(value, s.max);
    // The minimum is checked before the setter runs, so a refused number changes nothing.
    // PONDRA_RELAY_SHARE_PERMILLE is the one row with a minimum above 0: there 0 is refused, while
    // 1 passes.
    if (!n || *n < s.min) return std::nullopt;
    s.set(policy, *n);
    return fmt::format(fmt::runtime(s.info), *n);
  }
  for (const Word& w : s.words) {
    if (w.text != value) continue;
    // An empty string, not nullopt: the caller must tell "accepted, nothing to say" from
    // "rejected".
    if (w.quiet) return std::string();
    s.set(policy, w.value);
    // A word's own text wins over the setting's. Texts without a placeholder are fine here, as fmt
    // ignores an argument that isn't used.
    return fmt::format(fmt::runtime(w.info ? w.info : s.info), value);
  }
  return std::nullopt;
}

}  // namespace

void apply_relay_policies(Node& node, const EnvLookup& env) {
  // Starting from the node's own policy keeps the fields that no variable sets.
  RelayPolicy policy = node.relay_policy();
  for (const Setting& s : kSettings) {
    const auto value = env(s.name);
    // A variable set to the empty string counts as unset and gets neither an Info nor a Warn line.
    if (!value || value->empty()) continue;
    if (const auto line = accept(s, policy, *value)) {
      // The line goes in as an argument, not as the format, so braces in it are printed and not
      // interpreted.
      if (!line->empty()) orvane_log::info("{}", *line);
    } else {
      // The loop goes on after a refusal, so one bad value doesn't hold back the others.
      refuse_setting(s.name, *value, s.reason);
    }
  }
  // Called even if no variable was set; the node then gets back the policy it had.
  node.set_relay_policy(policy);
}

void relay_policies(Node& node) {
  apply_relay_policies(node, [](const char* name) { return env_text(name); });
}

}  // namespace pondra
