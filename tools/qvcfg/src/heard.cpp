/*
 * Reads a node's log of received packets over the host link and prints it as one row per node or
 * as the trail of a single node. heard_on drives a run: it asks for a summary, fetches the stored
 * entries by index, then hands the collected vector to print_heard_peers or print_heard_trail.
 * Both printers build a destination-to-identity map from those entries and group by the resulting
 * key, so a reception that lacks an identity still lands with its node when another entry supplies
 * one. The groups hold pointers into the entry vector, which must outlive them and stay unresized.
 */
#include <algorithm>
#include <functional>
#include <set>

#include "orvane_core/bytes.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "qvcfg/network.hpp"
#include "qvcfg/ports.hpp"
#include "qvcfg/text.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;
using orvane_hostlink::Error;
using orvane_hostlink::Link;

// When several entries give an identity for the same destination, the last one in log order wins,
// because the assignment overwrites.
std::map<Hash16, Hash16> identity_of_dest(std::span<const HeardLogEntry> entries) {
  std::map<Hash16, Hash16> out;
  for (const auto& e : entries) {
    if (e.has_identity()) out[e.destination] = e.identity;
  }
  return out;
}

// Prefers the entry's own identity, then one learned from another entry for the same destination,
// then the bare destination. If entry A has destination D and identity I, and entry B has D alone,
// both get key I; a destination that no entry identifies stands as its own node.
Hash16 node_key(const HeardLogEntry& e, const std::map<Hash16, Hash16>& identities) {
  if (e.has_identity()) return e.identity;
  if (auto it = identities.find(e.destination); it != identities.end()) return it->second;
  return e.destination;
}

// Shows at most two units: 59 gives 59s, 75 gives 1m15s and 3725 gives 1h02m. Hours keep counting
// past 24, and seconds are dropped from one hour on.
std::string format_age(std::uint32_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, s / 60 % 60);
}

std::string_view heard_kind_name(std::uint8_t kind) {
  switch (kind) {
    case proto::HEARD_KIND_DATA: return "data";
    case proto::HEARD_KIND_ANNOUNCE: return "announce";
    case proto::HEARD_KIND_LINK_REQUEST: return "linkreq";
    case proto::HEARD_KIND_PROOF: return "proof";
    default: return "?";
  }
}

// An index beyond the list prints as a bare number. That covers the empty list heard_on passes
// when the interfaces could not be read.
std::string heard_iface(std::uint8_t index, std::span<const Iface> ifaces) {
  if (index < ifaces.size()) return fmt::format("{} {}", index, iface_kind_name(ifaces[index].kind));
  return fmt::format("{}", index);
}

namespace {

const char* const kHopLines =
    "hops counts as qvpath and qvprobe do: 1 is one hop away, heard directly.\n"
    "More than 1 means another node passed it along.\n";

// The entries of each node, nodes in the order of their first entry.
struct Node {
  Hash16 key;
  std::vector<const HeardLogEntry*> entries;
};

// Searches the groups linearly so that they stay in order of first appearance, which a map keyed
// by hash would lose. Entries refused by keep create no group, so each returned node has at least
// one entry.
std::vector<Node> group_by_node(std::span<const HeardLogEntry> entries,
                                const std::map<Hash16, Hash16>& identities,
                                const std::function<bool(const HeardLogEntry&)>& keep) {
  std::vector<Node> nodes;
  for (const auto& e : entries) {
    if (!keep(e)) continue;
    const Hash16 key = node_key(e, identities);
    auto it = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.key == key; });
    // insert may reallocate the vector, so its returned iterator replaces the old one before the
    // push below uses it.
    if (it == nodes.end()) it = nodes.insert(nodes.end(), Node{key, {}});
    it->entries.push_back(&e);
  }
  return nodes;
}

// The set has already sorted the indexes and removed repeats, so receptions on 2, 0 and 2 read as
// 0,2.
std::string join_ifaces(const std::set<std::uint8_t>& ifaces) {
  return fmt::format("{}", fmt::join(ifaces, ","));
}

}  // namespace

void print_heard_peers(std::span<const HeardLogEntry> entries, std::span<const Iface> ifaces) {
  const auto nodes =
      group_by_node(entries, identity_of_dest(entries), [](const HeardLogEntry&) { return true; });
  say("\n");
  say("{:<34} {:<9} {:>5} {:>8} {:>8} {:>5} {:>4} {:>10}\n", "node (identity, else dest hash)", "kind",
      "heard", "first", "last", "hops", "if", "best rssi");
  for (const auto& n : nodes) {
    const HeardLogEntry& first = *n.entries.front();
    bool one_kind = true;
    // Ages count back from now: the largest age is the first reception and the smallest the last.
    // Starting from the front entry avoids sentinel values, and a group is never empty here.
    std::uint32_t oldest = first.age_s, newest = first.age_s;
    std::uint8_t hops_lo = first.hops, hops_hi = first.hops;
    std::int16_t best = first.rssi;
    std::set<std::uint8_t> used;
    for (const HeardLogEntry* e : n.entries) {
      one_kind = one_kind && e->kind == first.kind;
      oldest = std::max(oldest, e->age_s);
      newest = std::min(newest, e->age_s);
      hops_lo = std::min(hops_lo, e->hops);
      hops_hi = std::max(hops_hi, e->hops);
      best = std::max(best, e->rssi);
      used.insert(e->iface);
    }
    // A node heard at one hop count shows a single number, otherwise a range such as 1-3.
    const std::string hops =
        hops_lo == hops_hi ? fmt::format("{}", hops_lo) : fmt::format("{}-{}", hops_lo, hops_hi);
    // The stored rssi is in half-dB steps, so -181 prints as -90.5.
    say("{:<34} {:<9} {:>5} {:>8} {:>8} {:>5} {:>4} {:>6} dBm\n", orvane_core::hex(n.key),
        one_kind ? heard_kind_name(first.kind) : std::string_view("mixed"), n.entries.size(),
        format_age(oldest), format_age(newest), hops, join_ifaces(used), shortest(best * 0.5));
  }
  say("\n");
  // The legend spells out the indexes used in the "if" column and is left out when there is no
  // interface list to name them from.
  if (!ifaces.empty()) {
    std::set<std::uint8_t> all;
    for (const auto& e : entries) all.insert(e.iface);
    std::vector<std::string> named;
    for (std::uint8_t i : all) named.push_back(heard_iface(i, ifaces));
    say("if: {}\n", fmt::join(named, ", "));
  }
  say("{}", kHopLines);
  say("For one node's trail: qvcfg heard <PORT> <HASH>   (a prefix is enough)\n");
}

namespace {

// The size test has to come first, because std::equal reads as many bytes of the hash as the
// prefix has. An empty prefix would match everything; parse_prefix never returns one.
bool starts_with(const Hash16& h, std::span<const std::uint8_t> prefix) {
  return prefix.size() <= h.size() && std::equal(prefix.begin(), prefix.end(), h.begin());
}

}  // namespace

// Succeeds only when the prefix selects exactly one node. The filter looks at each entry's own
// hashes while the grouping uses the resolved key, so a destination prefix lists receptions for
// that destination under a heading that may show the identity instead.
Done print_heard_trail(std::span<const HeardLogEntry> entries, std::span<const std::uint8_t> prefix,
                       std::string_view port_name, std::optional<ClockReading> clock,
                       std::span<const Iface> ifaces) {
  // An entry without an identity has none to match, so a prefix of zeros
  // does not pick up every reception that lacks one.
  const auto matches = [prefix](const HeardLogEntry& e) {
    return (e.has_identity() && starts_with(e.identity, prefix)) || starts_with(e.destination, prefix);
  };
  // The map is built from all the entries, not just the matching ones, so that a match without an
  // identity can still be resolved.
  const auto nodes = group_by_node(entries, identity_of_dest(entries), matches);
  const std::string wanted = orvane_core::hex(prefix);
  if (nodes.empty())
    return fail("heard: no node matching {} — `qvcfg heard {}` lists what was heard", wanted, port_name);
  // Even a full 16-byte hash can match two nodes, for instance when two entries for one
  // destination carry different identities. The message then stops asking for more digits.
  if (nodes.size() > 1) {
    std::string msg = fmt::format("heard: {} matches {} nodes:", wanted, nodes.size());
    for (const auto& n : nodes) {
      msg += fmt::format("\n         {}  {} reception(s)", orvane_core::hex(n.key), n.entries.size());
    }
    msg += prefix.size() == 16 ? "\n       that is a whole hash, so there are no more digits to give — paste "
                                 "one of the hashes above"
                               : "\n       give more digits, or paste one of the hashes above";
    return Failure{std::move(msg)};
  }

  // Absolute times are shown only if the host has set the clock; without that, the column falls
  // back to ages.
  const bool dated = clock && clock->set_by_host;
  say("\n");
  say("node: {}\n", orvane_core::hex(nodes[0].key));
  say("\n");
  say("{:<4} {:<9} {:>20} {:>10} {:>9} {:>5}  interface\n", "#", "kind", dated ? "heard at (UTC)" : "age",
      "rssi", "snr", "hops");
  std::vector<const HeardLogEntry*> rows = nodes[0].entries;
  // Largest age first puts the trail in time order. The stable sort keeps entries of equal age in
  // the order they were fetched.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const HeardLogEntry* a, const HeardLogEntry* b) { return a->age_s > b->age_s; });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const HeardLogEntry& e = *rows[i];
    std::string when;
    if (dated) {
      // An age greater than the clock reading is clamped to 0 instead of being subtracted: clock
      // 100 with age 250 prints the epoch itself.
      when = format_epoch_utc(clock->seconds > e.age_s ? clock->seconds - e.age_s : 0);
      // The column heading already says UTC, so the four-character suffix is cut off. This relies
      // on format_epoch_utc ending its text with it.
      when.resize(when.size() - std::string_view(" UTC").size());
    } else {
      when = format_age(e.age_s);
    }
    // rssi is scaled from half-dB steps and snr from quarter-dB steps: a stored snr of -30 prints
    // as -7.5.
    say("{:<4} {:<9} {:>20} {:>6} dBm {:>6} dB {:>5}  {}\n", i, heard_kind_name(e.kind), when,
        shortest(e.rssi * 0.5), shortest(e.snr * 0.25), e.hops, heard_iface(e.iface, ifaces));
  }
  say("\n");
  say("{}", kHopLines);
  return {};
}

namespace {

constexpr std::string_view kHeardUsage = "usage: qvcfg heard <PORT> [list | <HASH> | clear]";
// Counts all the sends for one entry, the first included.
constexpr int kEntryAttempts = 3;

// Digits must be even in number because matching works on whole bytes: 0x3fa2 becomes the two
// bytes 3f a2. The upper limit of 32 digits is one full hash.
Res<Bytes> parse_prefix(std::string_view word) {
  std::string_view digits = word;
  if (digits.starts_with("0x")) digits.remove_prefix(2);
  if (digits.size() < 2 || digits.size() > 32 || digits.size() % 2 != 0) {
    return fail("heard: {} is not a hash prefix — give an even number of hex digits, up to 32",
                debug_quote(digits));
  }
  Bytes prefix(digits.size() / 2);
  if (!orvane_core::parse_hex(digits, prefix)) return fail("heard: {} is not hex", debug_quote(digits));
  return prefix;
}

// One entry, or none when the node says it is gone (the log was cleared).
Res<std::optional<HeardLogEntry>> fetch_entry(Port& port, std::uint16_t index) {
  std::uint8_t req[2];
  orvane_core::store_be16(req, index);
  // The loop has no end condition and leaves only by returning. Timeouts on attempts 1 and 2 go
  // round again; the third falls through to the general failure at the bottom.
  for (int attempt = 1;; ++attempt) {
    Link link(port);
    auto r = link.request(proto::CMD_HEARD_LOG, req, proto::CMD_HEARD_LOG, reply_timeout_ms());
    if (r) {
      auto e = HeardLogEntry::decode(*r);
      if (!e) return fail("heard entry {} too short ({} bytes)", index, r->size());
      return std::optional<HeardLogEntry>(*e);
    }
    const Error& err = r.error();
    if (err.kind == Error::Kind::Timeout && attempt < kEntryAttempts) continue;
    if (err.kind == Error::Kind::Refused) {
      // The index was below the stored count when the summary was read, so a refusal of the value
      // is taken to mean the log has been emptied since.
      if (err.code == proto::REFUSE_BAD_VALUE) return std::optional<HeardLogEntry>();
      return fail("heard entry {}: device rejected: {} (0x{:02x})", index, refusal_reason(err.code),
                  err.code);
    }
    return fail("heard entry {}: {}", index, err);
  }
}

}  // namespace

// Everything is fetched before anything of the listing is printed, so a failed entry read returns
// an error with no half-printed table before it.
Done heard_on(Port& port, std::string_view port_name, Words rest) {
  if (rest.size() > 1) return fail("{}", kHeardUsage);
  const std::string_view word = rest.empty() ? std::string_view("list") : std::string_view(rest[0]);
  if (word == "clear") {
    auto r = transact(port, proto::CMD_HEARD_LOG, proto::HEARD_CLEAR_WORD, proto::CMD_HEARD_LOG);
    if (!r) return r.error();
    say("heard log cleared\n");
    return {};
  }
  // The word is parsed before the first request, so a mistyped hash fails without any traffic to
  // the node.
  std::optional<Bytes> prefix;
  if (word != "list") {
    auto p = parse_prefix(word);
    if (!p) return p.error();
    prefix = std::move(*p);
  }

  auto summary_reply = transact(port, proto::CMD_HEARD_LOG, {}, proto::CMD_HEARD_LOG);
  if (!summary_reply) return summary_reply.error();
  const auto summary = proto::HeardLogSummary::decode(*summary_reply);
  if (!summary) return fail("heard summary too short ({} bytes)", summary_reply->size());

  // The clock and the interface list only improve the output. If either read fails, the listing
  // goes on with ages or with bare interface numbers.
  std::optional<ClockReading> clock;
  if (auto c = transact(port, proto::CMD_CLOCK_GET, {}, proto::CMD_CLOCK_GET)) {
    if (auto t = parse_time_get(*c)) clock = *t;
  }
  std::vector<Iface> ifaces;
  if (auto l = get_iface_list(port)) ifaces = std::move(*l);

  std::vector<HeardLogEntry> entries;
  bool cleared = false;
  for (std::uint32_t i = 0; i < summary->stored; ++i) {
    auto e = fetch_entry(port, static_cast<std::uint16_t>(i));
    if (!e) return e.error();
    // An empty result ends the reading but keeps what was collected. The flag makes the output say
    // that the list is shorter than the summary promised.
    if (!*e) {
      cleared = true;
      break;
    }
    entries.push_back(**e);
  }

  say("stored : {} of {}\n", summary->stored, summary->capacity);
  if (cleared) {
    say("cleared: the log was cleared while it was being read; {} of {} entries are listed\n", entries.size(),
        summary->stored);
  }
  if (summary->dropped != 0) {
    say("dropped: {} older entries — the log wrapped, this trail is PARTIAL\n", summary->dropped);
  }
  if (entries.empty()) {
    say("(nothing heard yet — announces arrive as peers send them)\n");
    return {};
  }
  if (prefix) return print_heard_trail(entries, *prefix, port_name, clock, ifaces);
  print_heard_peers(entries, ifaces);
  return {};
}

// The port name travels along with the open port because the hints and error texts in heard_on
// quote it.
Done cmd_heard(const std::string& port, Words rest) {
  return with_port(port, [&port, rest](Port& p) { return heard_on(p, port, rest); });
}

}  // namespace qvcfg
