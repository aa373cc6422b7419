/*
 * Reads a node's mailbox and edits the rules and lists that control access to it. mbox_on chooses
 * the action: count, read and pop use their own commands, while access, writers and readers go
 * through mbox_opt as node options. Those options are replaced as a whole, so access_on and
 * list_on first read the present value, change a local copy and send all of it back. Stored
 * messages are turned into text by format_envelope, which also copes with malformed ones.
 */
#include "qvcfg/mailbox.hpp"

#include <optional>

#include "orvane_core/bytes.hpp"
#include "orvane_hostlink/link.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/records.hpp"
#include "orvane_vesk/envelope.hpp"
#include "qvcfg/commands.hpp"
#include "qvcfg/dest_hash.hpp"
#include "qvcfg/text.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;
namespace vesk = orvane_vesk;
using orvane_hostlink::Link;
using proto::AuthStore;
using proto::MailboxConfig;

namespace {

constexpr std::size_t kHashLen = 16;
// The count reply's short form, and the long form with capacity and host share.
constexpr std::size_t kCountShort = 4;
// Both forms start with stored, dropped and a two-byte total. The long form adds a two-byte
// refused count, the capacity and the number taken by the host.
constexpr std::size_t kCountLong = 8;
constexpr std::size_t kRulesReplyLen = 3;

constexpr std::string_view kAccessUsage = "mbox access [write=public|admin|list] [read=admin|list|public]";
constexpr std::string_view kListUsage = "mbox writers|readers [add HASH | del HASH | clear]";

// ---- count, read, pop ----

Done count_on(Port& port) {
  auto r = transact(port, proto::CMD_MBOX_COUNT, {}, proto::CMD_MBOX_COUNT);
  if (!r) return r.error();
  const Bytes& c = *r;
  if (c.size() < kCountShort) return fail("count reply too short ({} bytes)", c.size());
  // The total sits at the same offset in both forms, so it is read before they part ways.
  const std::uint16_t total = orvane_core::load_be16(&c[2]);
  if (c.size() < kCountLong) {
    say("stored         : {}\n", c[0]);
    say("dropped        : {}\n", c[1]);
    say("received_total : {}\n", total);
    return {};
  }
  say("stored         : {} of {}\n", c[0], c[6]);
  say("refused        : {}\n", orvane_core::load_be16(&c[4]));
  say("taken by host  : {}\n", c[7]);
  say("received_total : {}\n", total);
  return {};
}

// Read and pop differ only in command and payload; the reply to either is one envelope, printed in
// the same way.
Done print_stored(Port& port, std::uint8_t cmd, std::span<const std::uint8_t> payload) {
  auto r = transact(port, cmd, payload, cmd);
  if (!r) return r.error();
  say("{}", format_envelope(*r));
  return {};
}

Done read_on(Port& port, Words rest) {
  // rest still has the action word in front, so the index is the second word.
  if (rest.size() < 2) return fail("mbox read: missing IDX");
  auto idx = parse_u8(rest[1]);
  if (!idx) return idx.error();
  const std::uint8_t payload[] = {*idx};
  return print_stored(port, proto::CMD_MBOX_READ, payload);
}

// ---- access ----

std::optional<std::uint8_t> rule_code(std::string_view word) {
  if (word == "public") return proto::MBOX_RULE_PUBLIC;
  if (word == "admin") return proto::MBOX_RULE_ADMIN;
  if (word == "list") return proto::MBOX_RULE_LIST;
  return std::nullopt;
}

// Needs a reply of at least three bytes, which access_on checks before both calls. Byte 0 is
// skipped; write comes before read.
void print_rules(std::span<const std::uint8_t> reply) {
  say("write : {}\n", mbox_rule_name(reply[1]));
  say("read  : {}\n", mbox_rule_name(reply[2]));
}

Done access_on(Port& port, Words words) {
  const std::uint8_t get[] = {proto::NODE_OPT_MAILBOX_RULES};
  auto current = mbox_opt(port, get);
  if (!current) return current.error();
  // With fewer bytes, the reads at offsets 1 and 2 below would run off the reply.
  if (current->size() != kRulesReplyLen) return fail("mbox access: a reply of {} bytes", current->size());
  if (words.empty()) {
    print_rules(*current);
    return {};
  }
  // Starting from the node's present rules lets the user name just one of them: if the node has
  // public and admin, read=list sends public and list.
  std::uint8_t write = (*current)[1];
  std::uint8_t read = (*current)[2];
  // All words are checked before anything is sent, so one bad word leaves both rules as they were.
  // If a key is given twice, the last one counts.
  for (const std::string& w : words) {
    const auto eq = w.find('=');
    if (eq == std::string::npos) return fail("{}", kAccessUsage);
    const std::string_view key = std::string_view(w).substr(0, eq);
    // An empty value such as write= yields no code and ends in the usage text.
    const auto code = rule_code(std::string_view(w).substr(eq + 1));
    if (!code || (key != "write" && key != "read")) return fail("{}", kAccessUsage);
    (key == "write" ? write : read) = *code;
  }
  const std::uint8_t set[] = {proto::NODE_OPT_MAILBOX_RULES, write, read};
  auto r = mbox_opt(port, set);
  if (!r) return r.error();
  if (r->size() < kRulesReplyLen) return fail("mbox access: a reply of {} bytes", r->size());
  print_rules(*r);
  return {};
}

// ---- writers, readers ----

// [any byte][count][count x 16] with count at most 8, repeats taken once.
std::optional<AuthStore> parse_list(std::span<const std::uint8_t> reply) {
  if (reply.size() < 2) return std::nullopt;
  const std::size_t n = reply[1];
  // The length must match the count exactly, which keeps the slices below in bounds: two hashes
  // need 2 + 32 = 34 bytes.
  if (n > AuthStore::kCapacity || reply.size() != 2 + kHashLen * n) return std::nullopt;
  AuthStore list;
  for (std::size_t i = 0; i < n; ++i) {
    proto::Hash16 h{};
    const auto from = reply.subspan(2 + kHashLen * i, kHashLen);
    std::copy(from.begin(), from.end(), h.begin());
    list.add(h);
  }
  return list;
}

void print_list(const AuthStore& list) {
  if (list.count == 0) {
    say("(empty)\n");
    return;
  }
  for (std::size_t i = 0; i < list.count; ++i) say("{}\n", hex_encode(list.entries[i]));
}

// Replaces the node's whole list with the given one. The buffer is sized for the option id plus
// the longest wire form, and only the part in use is sent.
Done send_list(Port& port, std::uint8_t id, const AuthStore& list) {
  std::array<std::uint8_t, 1 + MailboxConfig::kListWireMax> payload{};
  payload[0] = id;
  const std::size_t n =
      MailboxConfig::list_to_wire(list, std::span(payload).subspan<1, MailboxConfig::kListWireMax>());
  auto r = mbox_opt(port, std::span(payload).first(1 + n));
  if (!r) return r.error();
  // A node that answers something else has still been sent the list.
  print_list(parse_list(*r).value_or(list));
  return {};
}

// Reads the list before looking at the action, so even clear needs a valid list reply first.
// Concurrent changes made between this read and the later write are overwritten.
Done list_on(Port& port, std::uint8_t id, Words words) {
  const std::uint8_t get[] = {id};
  auto reply = mbox_opt(port, get);
  if (!reply) return reply.error();
  // parse_list ignores the first byte, so the option id is compared here; otherwise the readers
  // list could pass for the writers list.
  auto list = !reply->empty() && (*reply)[0] == id ? parse_list(*reply) : std::nullopt;
  if (!list) return fail("mbox: a list of {} bytes", reply->size());

  const std::string_view action = word_at(words, 0);
  if (words.empty()) {
    print_list(*list);
    return {};
  }
  // Clearing has no operation of its own: it sends an empty list.
  if (words.size() == 1 && action == "clear") return send_list(port, id, AuthStore{});
  if (words.size() == 2 && (action == "add" || action == "del")) {
    auto hash = parse_dest_hash(words[1]);
    if (!hash) return hash.error();
    if (action == "add") {
      // Only a full list stops the command. Any other result goes on to send the list and print
      // what the node holds.
      if (list->add(*hash) == AuthStore::AddResult::Full) return fail("mbox: the list holds 8 at most");
      return send_list(port, id, *list);
    }
    // The hash was not in the list, so nothing needs sending; the list just read is shown instead.
    if (!list->remove(*hash)) {
      print_list(*list);
      return {};
    }
    return send_list(port, id, *list);
  }
  return fail("{}", kListUsage);
}

}  // namespace

std::string_view mbox_rule_name(std::uint8_t rule) {
  switch (rule) {
    case proto::MBOX_RULE_PUBLIC: return "public";
    case proto::MBOX_RULE_ADMIN: return "admin";
    case proto::MBOX_RULE_LIST: return "list";
    default: return "?";
  }
}

// Makes the request through Link itself so that the error's kind and code can be examined before
// being put into words.
Res<Bytes> mbox_opt(Port& port, std::span<const std::uint8_t> payload) {
  Link link(port);
  auto r = link.request(proto::CMD_NODE_OPT, payload, proto::CMD_NODE_OPT, reply_timeout_ms());
  if (r) return std::move(*r);
  const orvane_hostlink::Error& e = r.error();
  // A one-byte payload carries just the option id, so refusing its value means the node does not
  // know the option. With a longer payload the same code could concern the values, and the general
  // wording is used.
  if (e.kind == orvane_hostlink::Error::Kind::Refused && e.code == proto::REFUSE_BAD_VALUE &&
      payload.size() == 1) {
    return fail("mbox: this build has no mailbox rules");
  }
  return Failure{worded(e)};
}

// Never fails: whatever cannot be parsed becomes part of the returned text as a hex dump.
std::string format_envelope(std::span<const std::uint8_t> bytes) {
  const auto env = vesk::split_envelope(bytes);
  if (!env) return fmt::format("(malformed envelope: {}) hex dump:\n{}\n", env.error(), hex_encode(bytes));
  std::string out =
      fmt::format("dest    : {}\nsrc     : {}\n", hex_encode(env->destination), hex_encode(env->source));
  // The addresses were already parsed, so a bad payload costs just the lower half of the output
  // and dest and src are still shown.
  const auto p = vesk::parse_payload(env->payload);
  if (!p) {
    out += fmt::format("payload : <malformed: {}>\nhex     : {}\n", p.error(), hex_encode(env->payload));
    return out;
  }
  const bool no_clock = p->timestamp == 0;  // either sign
  out += fmt::format("time    : {}{}\n", shortest(p->timestamp),
                     no_clock ? "  (0 — sender has no epoch clock)" : "");
  out += fmt::format("title   : {}\n", node_text(p->title));
  out += fmt::format("content : {}\n", node_text(p->content));
  return out;
}

// read_on gets the words with the action in front, the list and access handlers get those after
// it. The empty test matters because subspan(1) on an empty span is undefined.
Done mbox_on(Port& port, Words rest) {
  const std::string_view action = word_at(rest, 0);
  const Words after = rest.empty() ? rest : rest.subspan(1);
  if (action == "count") return count_on(port);
  if (action == "read") return read_on(port, rest);
  if (action == "pop") return print_stored(port, proto::CMD_MBOX_POP, {});
  if (action == "access") return access_on(port, after);
  if (action == "writers") return list_on(port, proto::NODE_OPT_WRITERS, after);
  if (action == "readers") return list_on(port, proto::NODE_OPT_READERS, after);
  return fail("mbox: unknown action '{}' (want count | read <idx> | pop | access | writers | readers)",
              action);
}

Done cmd_mbox(const std::string& port, Words rest) {
  if (rest.empty()) return fail("mbox: missing action (count | read <idx> | pop)");
  return with_port(port, [rest](Port& p) { return mbox_on(p, rest); });
}

}  // namespace qvcfg
