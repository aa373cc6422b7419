/*
 * Holds the commands that read and change a node's network behaviour: announcing, transport, relay
 * rules, propagation, probe answers and the node's name. Each cmd_ function opens the port and
 * hands it to the matching _on function, which checks the words, sends its requests and prints the
 * state from a node's reply, not from what was asked for. Relay rules travel as one block, so
 * changing a field means reading the block, editing a copy and writing all of it back. The word
 * tables for those rules serve both parsing and printing.
 */
#include <array>

#include "orvane_core/bytes.hpp"
#include "orvane_core/utf8.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "qvcfg/network.hpp"
#include "qvcfg/ports.hpp"
#include "qvcfg/text.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;

namespace {

constexpr std::string_view kPersisted = "(persisted immediately)\n";

}  // namespace

// ---- announce ----

Done announce_on(Port& port, std::string_view port_name, Words rest) {
  // One command code covers three operations, told apart by the first payload byte: 0 announces
  // now, 1 reads the interval and 2 sets it. word_at is used so that a missing word can be
  // compared like any other.
  const std::string_view action = word_at(rest, 0);
  if (rest.empty() || action == "now") {
    const std::uint8_t now[] = {0};
    auto r = transact(port, proto::CMD_ANNOUNCE, now, proto::CMD_ANNOUNCE);
    if (!r) return r.error();
    // An empty reply counts as zero queued destinations. The fourth name is added to the text only
    // when the node reports at least four.
    const unsigned count = r->empty() ? 0 : (*r)[0];
    say("announce: queued {} destination(s) — orvane.node, vesk.delivery, veldergrid.node{}\n", count,
        count >= 4 ? ", vesk.propagation" : "");
    say("(one goes out per poll, ~0.5 s apart, each through the duty-cycle gate;\n");
    say(" `qvcfg log {}` shows `tx announce broadcast` or `skipped` per destination)\n", port_name);
    return {};
  }
  if (action != "interval") return fail("announce: unknown action '{}' (want now | interval)", action);

  const std::string_view sub = word_at(rest, 1);
  // Plain `announce interval` reads the value, the same as with get.
  if (rest.size() < 2 || sub == "get") {
    const std::uint8_t get[] = {1};
    auto r = transact(port, proto::CMD_ANNOUNCE, get, proto::CMD_ANNOUNCE);
    if (!r) return r.error();
    auto text = format_interval(*r);
    if (!text) return text.error();
    say("announce interval: {}\n", *text);
    return {};
  }
  if (sub != "set") {
    return fail("announce interval: unknown action '{}' (want get | set <SECONDS|default>)", sub);
  }
  if (rest.size() < 3) return fail("announce interval set: want SECONDS (e.g. 600) or `default`");
  auto ms = parse_interval_arg(rest[2]);
  if (!ms) return ms.error();
  // The operation byte is followed by the value in big-endian order: 600000 goes out as 02 00 09
  // 27 C0.
  std::uint8_t set[5] = {2};
  orvane_core::store_be32(set + 1, *ms);
  auto r = transact(port, proto::CMD_ANNOUNCE, set, proto::CMD_ANNOUNCE);
  if (!r) return r.error();
  // The text comes from the reply, so it shows the interval the node settled on even if that
  // differs from the one requested.
  auto text = format_interval(*r);
  if (!text) return text.error();
  say("announce interval: {} (effective)\n", *text);
  say("{}", kPersisted);
  return {};
}

// ---- transport ----

namespace {

// A byte other than 0 or 1 gets a word of its own, so that it is not mistaken for on or off.
std::string_view state_word(std::uint8_t v) {
  if (v == 0) return "off";
  if (v == 1) return "on";
  return "unexpected";
}

}  // namespace

Done transport_on(Port& port, Words rest) {
  const std::string_view action = word_at(rest, 0);
  if (rest.empty() || action == "get") {
    auto r = transact(port, proto::CMD_TRANSPORT, {}, proto::CMD_TRANSPORT);
    if (!r) return r.error();
    if (r->empty()) return fail("transport reply empty");
    say("transport: {}\n", state_word((*r)[0]));
    return {};
  }
  if (action != "on" && action != "off")
    return fail("transport: unknown action '{}' (want on | off)", action);

  // The old state is wanted only for the before-and-after line. If this read fails, it stays "?"
  // and the change goes ahead.
  std::string_view old = "?";
  if (auto r = transact(port, proto::CMD_TRANSPORT, {}, proto::CMD_TRANSPORT); r && !r->empty()) {
    old = state_word((*r)[0]);
  }
  const std::uint8_t want[] = {static_cast<std::uint8_t>(action == "on" ? 1 : 0)};
  auto ack = transact(port, proto::CMD_TRANSPORT, want, proto::CMD_TRANSPORT);
  if (!ack) return ack.error();
  if (ack->empty()) return fail("transport ack empty");
  say("transport: {} → {}\n", old, state_word((*ack)[0]));
  // The warning depends on the state the node acknowledged, so it does not appear if the node
  // stayed off.
  if ((*ack)[0] == 1) {
    say("(this node will now relay other stations' traffic — it spends your\n"
        " airtime and duty budget on packets you have no stake in)\n");
  }
  say("{}", kPersisted);
  return {};
}

// ---- relay ----

namespace {

// The tables are used in both directions: relay_value turns a word into its byte and relay_word
// turns the byte back. Codes have meaning only within their own table: 2 is news for hold but
// close for stand-down. The word engine stands for RELAY_DEFAULT in all four.
constexpr std::array<RelayWord, 5> kHold = {
    {{"drop", 0}, {"unknown", 1}, {"news", 2}, {"all", 3}, {"engine", proto::RELAY_DEFAULT}}};
constexpr std::array<RelayWord, 5> kStandDown = {
    {{"canon", 0}, {"siblings", 1}, {"close", 2}, {"sparing-news", 3}, {"engine", proto::RELAY_DEFAULT}}};
constexpr std::array<RelayWord, 4> kRediscover = {
    {{"canon", 0}, {"second", 1}, {"never", 2}, {"engine", proto::RELAY_DEFAULT}}};
constexpr std::array<RelayWord, 4> kPathAnswer = {
    {{"canon", 0}, {"one", 1}, {"nearest", 2}, {"engine", proto::RELAY_DEFAULT}}};

// A code the table lacks prints as "?", so print_relay can still show the other fields of such a
// reply.
std::string_view relay_word(RelayTable table, std::uint8_t v) {
  for (const auto& w : table) {
    if (w.value == v) return w.word;
  }
  return "?";
}

std::string relay_reply_short(std::size_t len) {
  return fmt::format("relay reply is {} bytes, want {}", len, proto::RelayRules::kWireLen);
}

// A decimal u32 with an optional "+", failing with the texts users of
// other tools of ours know.
Res<std::uint32_t> parse_window_cap(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  // A lone "+" is not stripped, so it fails below as an invalid digit instead of passing as zero.
  if (text.size() > 1 && text[0] == '+') text.remove_prefix(1);
  // The range is tested after each digit, so v is at most 4294967295 before the next
  // multiplication and the 64-bit sum cannot overflow. For 4294967296 the test fails on the last
  // digit.
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFu) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// An empty table means the field is unknown here. window-cap has no table because its value is a
// number, so relay_on must handle it before calling this.
RelayTable relay_table(std::string_view field) {
  if (field == "hold") return kHold;
  if (field == "stand-down") return kStandDown;
  if (field == "rediscover") return kRediscover;
  if (field == "path-answer") return kPathAnswer;
  return {};
}

// Decodes before printing, so a reply of the wrong length gives an error and no partial listing.
Done print_relay(std::span<const std::uint8_t> reply) {
  const auto rules = proto::RelayRules::decode(reply);
  if (!rules) return Failure{relay_reply_short(reply.size())};
  say("hold        : {}\n", relay_word(kHold, rules->hold));
  say("stand-down  : {}\n", relay_word(kStandDown, rules->stand_down));
  say("rediscover  : {}\n", relay_word(kRediscover, rules->rediscover));
  say("path-answer : {}\n", relay_word(kPathAnswer, rules->answer));
  say("window-cap  : {} ms\n", rules->window_cap_ms);
  return {};
}

// Gathers the words it has passed while searching. When nothing matches, it has seen the whole
// table and the error can list each choice.
Res<std::uint8_t> relay_value(RelayTable table, std::string_view field, std::string_view value) {
  std::vector<std::string_view> words;
  for (const auto& w : table) {
    if (w.word == value) return w.value;
    words.push_back(w.word);
  }
  return fail("relay: {}={} is not {}", field, debug_quote(value), fmt::join(words, " | "));
}

// No words, or get alone, prints the rules. Anything else is a set of FIELD=VALUE edits applied to
// the rules the node has now, so fields not named keep their values.
Done relay_on(Port& port, Words rest) {
  if (rest.empty() || (rest.size() == 1 && rest[0] == "get")) {
    auto r = transact(port, proto::CMD_RELAY_RULES, {}, proto::CMD_RELAY_RULES);
    if (!r) return r.error();
    return print_relay(*r);
  }
  // Caught separately because the loop below would otherwise complain that get is not FIELD=VALUE.
  if (rest[0] == "get") return fail("relay: `get` takes no further arguments");

  auto current = transact(port, proto::CMD_RELAY_RULES, {}, proto::CMD_RELAY_RULES);
  if (!current) return current.error();
  auto rules = proto::RelayRules::decode(*current);
  if (!rules) return Failure{relay_reply_short(current->size())};

  // The edits touch only the local copy, so an error in any word returns before the node is
  // changed. A field given twice takes its last value.
  for (const std::string& word : rest) {
    // The split is at the first equals sign: hold=a=b gives the value a=b, which the table then
    // rejects.
    const auto eq = word.find('=');
    if (eq == std::string::npos) return fail("relay: {} is not FIELD=VALUE", debug_quote(word));
    const std::string_view field = std::string_view(word).substr(0, eq);
    const std::string_view value = std::string_view(word).substr(eq + 1);
    if (field == "window-cap") {
      auto v = parse_window_cap(value);
      if (!v) return fail("relay: window-cap={}: {}", debug_quote(value), v.error().message);
      rules->window_cap_ms = *v;
      continue;
    }
    const RelayTable table = relay_table(field);
    if (table.empty()) {
      return fail("relay: unknown field {} (hold | stand-down | rediscover | path-answer | window-cap)",
                  debug_quote(field));
    }
    auto v = relay_value(table, field, value);
    if (!v) return v.error();
    // A non-empty table proves that the field is one of these four names, so exactly one
    // assignment takes effect. A new table in relay_table also needs a line here.
    if (field == "hold") rules->hold = *v;
    if (field == "stand-down") rules->stand_down = *v;
    if (field == "rediscover") rules->rediscover = *v;
    if (field == "path-answer") rules->answer = *v;
  }

  std::array<std::uint8_t, proto::RelayRules::kWireLen> block{};
  rules->encode(block);
  auto r = transact(port, proto::CMD_RELAY_RULES, block, proto::CMD_RELAY_RULES);
  if (!r) return r.error();
  // The closing note appears only after the node's answer has been decoded and shown.
  if (auto shown = print_relay(*r); !shown) return shown;
  say("(RAM only — a reboot restores what the firmware shipped)\n");
  return {};
}

// ---- prop ----

Done prop_on(Port& port, Words rest) {
  // `prop on` and `prop set on` end in the same request; get, status and no word at all just read
  // the state.
  const std::string_view action = word_at(rest, 0);
  if (rest.empty() || action == "get" || action == "status") {
    auto r = transact(port, proto::CMD_PROPAGATION, {}, proto::CMD_PROPAGATION);
    if (!r) return r.error();
    return print_prop(*r);
  }
  std::string_view want = action;
  if (action == "set") {
    want = word_at(rest, 1);
    if (want != "on" && want != "off") return fail("prop set: want on | off");
  } else if (action != "on" && action != "off") {
    return fail("prop: unknown action '{}' (want get | status | on | off)", action);
  }
  // Both branches above have rejected other words, so anything that is not on is off here.
  const bool on = want == "on";
  const std::uint8_t payload[] = {static_cast<std::uint8_t>(on ? 1 : 0)};
  auto r = transact(port, proto::CMD_PROPAGATION, payload, proto::CMD_PROPAGATION);
  if (!r) return r.error();
  if (auto shown = print_prop(*r); !shown) return shown;
  if (on) {
    say("(this node will now store-and-forward VESK for its whitelisted circle,\n"
        " if the board provides a message store)\n");
  }
  say("{}", kPersisted);
  return {};
}

// ---- probe ----

Done probe_on(Port& port, std::string_view port_name, Words rest) {
  const std::string_view action = word_at(rest, 0);
  // Words are checked in full before the port is used, so an extra word after on or off is refused
  // and changes nothing.
  if (rest.size() > 1 || (!rest.empty() && action != "get" && action != "on" && action != "off")) {
    return fail("qvcfg probe <PORT> [get | on | off]");
  }
  if (action == "on" || action == "off") {
    // The reply to the change is checked for errors only. The state printed below comes from a
    // second, empty request, which also serves the plain get.
    const std::uint8_t payload[] = {static_cast<std::uint8_t>(action == "on" ? 1 : 0)};
    auto r = transact(port, proto::CMD_PROBE, payload, proto::CMD_PROBE);
    if (!r) return r.error();
  }
  auto r = transact(port, proto::CMD_PROBE, {}, proto::CMD_PROBE);
  if (!r) return r.error();
  // Only a first byte of 1 counts as on; an empty reply or any other value is shown as off.
  const bool on = !r->empty() && (*r)[0] == 1;

  say("probe   : {}\n", on ? "on" : "off (default)");
  say("hash    : `qvcfg addr {}` prints the identity a prober needs\n", port_name);
  say("board   : `qvcfg detect {}` is the other one — it asks the BOARD what it is\n", port_name);
  if (on) {
    say("aspect  : qvstransport.probe\n"
        "derive  : a prober whose node has heard this one announce turns any\n"
        "          announced hash of it into this destination with\n"
        "            qvid -p -R -i <an announced hash> -H qvstransport.probe\n"
        "note    : replies are rationed to half this interface's duty budget, so a\n"
        "          prober in a loop cannot silence the node. Past that share the\n"
        "          node stops answering until the window rolls, and a prober sees\n"
        "          a timeout — the same thing it sees for a node out of range.\n");
    say("          `qvcfg duty {}` shows how much of the window is spent.\n", port_name);
  } else {
    say("note    : a disabled probe destination is silent, not an error — probers\n"
        "          see a timeout. Answering costs airtime out of a regulated\n"
        "          budget, which is why this is opt-in.\n");
  }
  return {};
}

// ---- name ----

namespace {

bool has_control(std::string_view utf8) {
  // Invalid sequences are replaced first, so the decoding loop walks over well-formed text.
  const std::string text = lossy_utf8(utf8);
  for (std::size_t i = 0; i < text.size();) {
    const orvane_core::Utf8Char c = orvane_core::decode_utf8(std::string_view(text).substr(i));
    // The test is on code points, not bytes. The letter Å is encoded as C3 85, and a byte test
    // would take 85 for a control character in the range 80 to 9F.
    if (c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F)) return true;
    i += c.len;
  }
  return false;
}

}  // namespace

Done name_on(Port& port, std::string_view port_name, Words rest) {
  const std::string_view action = word_at(rest, 0);
  if (rest.empty() || action == "get") {
    auto r = transact(port, proto::CMD_NODE_NAME, {}, proto::CMD_NODE_NAME);
    if (!r) return r.error();
    say("name: {}\n", node_text(*r));
    return {};
  }
  if (action != "set") return fail("name: unknown action '{}' (want get | set <NAME…>)", action);

  // The words after set are joined with single spaces, so a name needs no quotes: Rooftop North 3
  // becomes one name of 15 bytes. With set alone the result is empty and is refused next.
  const std::string name = fmt::format("{}", fmt::join(rest.subspan(1), " "));
  if (name.empty()) return fail("name set: want a name (e.g. `qvcfg name COM7 set Rooftop North 3`)");
  // The limit counts bytes, not characters, so an accented letter that takes two bytes in UTF-8
  // uses up two of them.
  if (name.size() > kNodeNameMax) {
    return fail("name set: '{}' is {} bytes, the device stores at most {}", name, name.size(), kNodeNameMax);
  }
  if (has_control(name)) return fail("name set: control characters (newline, tab, escape) are not allowed");
  // The name goes out without a terminator; the payload length marks its end.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  auto r = transact(port, proto::CMD_NODE_NAME, bytes, proto::CMD_NODE_NAME);
  if (!r) return r.error();
  say("name: {}\n", node_text(*r));
  say("(persisted immediately — announced under this name from the next rotation;\n");
  say(" `qvcfg announce {}` pushes it out now)\n", port_name);
  return {};
}

// ---- entries ----

Done cmd_announce(const std::string& port, Words rest) {
  // announce, probe and name also pass the port name on, because their output suggests further
  // commands for the same port. transport, relay and prop do not need it.
  return with_port(port, [&port, rest](Port& p) { return announce_on(p, port, rest); });
}

Done cmd_transport(const std::string& port, Words rest) {
  return with_port(port, [rest](Port& p) { return transport_on(p, rest); });
}

Done cmd_relay(const std::string& port, Words rest) {
  return with_port(port, [rest](Port& p) { return relay_on(p, rest); });
}

Done cmd_prop(const std::string& port, Words rest) {
  return with_port(port, [rest](Port& p) { return prop_on(p, rest); });
}

Done cmd_probe(const std::string& port, Words rest) {
  return with_port(port, [&port, rest](Port& p) { return probe_on(p, port, rest); });
}

Done cmd_name(const std::string& port, Words rest) {
  return with_port(port, [&port, rest](Port& p) { return name_on(p, port, rest); });
}

}  // namespace qvcfg
