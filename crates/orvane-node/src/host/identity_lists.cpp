// Host commands of the identity lists: the authorized keys, the management
// list, the mailbox rules with their writers and readers, and the page-node
// switch that shares the node-option command with them.

#include <array>
#include <cstring>

#include "host/host.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_log/log.hpp"
#include "orvane_tarvik_proto/commands.hpp"

namespace orvane_node {

namespace tp = orvane_tarvik_proto;
using orvane_core::hex_prefix;

namespace {

std::optional<Hash16> hash_of(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16) return std::nullopt;
  Hash16 h;
  std::memcpy(h.data(), bytes.data(), h.size());
  return h;
}

bool save_list(Platform& p, KvKind kind, const IdentityList& list) {
  return p.kv_save(KvKey{kind, 0}, list.stored()).ok();
}

// [n × 16], or [n][n × 16] with the count in front.
std::size_t list_bytes(const IdentityList& list, std::span<std::uint8_t> out) {
  std::size_t at = 0;
  for (const Hash16& h : list.entries()) {
    std::memcpy(out.data() + at, h.data(), h.size());
    at += h.size();
  }
  return at;
}

}  // namespace

void Node::auth_add(std::span<const std::uint8_t> payload) {
  const auto h = hash_of(payload);
  if (!h) return host_refuse(tp::REFUSE_BAD_LENGTH);
  switch (auth_keys_.add(*h)) {
    case IdentityList::AddResult::AlreadyPresent:
      orvane_log::info("[auth] add fp={} already present", hex_prefix(*h));
      return host_reply(tp::CMD_AUTH_ADD, *h);
    case IdentityList::AddResult::Full: return host_refuse(tp::REFUSE_LIST_FULL);
    case IdentityList::AddResult::Added: break;
  }
  if (!save_list(*platform_, KvKind::AuthKeys, auth_keys_)) {
    auth_keys_.remove(*h);
    orvane_log::warn("[auth] add save failed — reverted");
    return host_refuse(tp::REFUSE_STORE_FAILED);
  }
  orvane_log::info("[auth] add fp={} (n={})", hex_prefix(*h), auth_keys_.count());
  host_reply(tp::CMD_AUTH_ADD, *h);
}

void Node::auth_del(std::span<const std::uint8_t> payload) {
  const auto h = hash_of(payload);
  if (!h) return host_refuse(tp::REFUSE_BAD_LENGTH);
  const IdentityList before = auth_keys_;
  if (!auth_keys_.remove(*h)) return host_refuse(tp::REFUSE_BAD_VALUE);
  if (!save_list(*platform_, KvKind::AuthKeys, auth_keys_)) {
    auth_keys_ = before;
    orvane_log::warn("[auth] del save failed — reverted");
    return host_refuse(tp::REFUSE_STORE_FAILED);
  }
  orvane_log::info("[auth] del fp={} (n={})", hex_prefix(*h), auth_keys_.count());
  host_reply(tp::CMD_AUTH_DEL, *h);
}

void Node::auth_list(std::span<const std::uint8_t>) {
  orvane_log::info("[auth] list n={}", auth_keys_.count());
  std::array<std::uint8_t, 16 * IdentityList::kCapacity> out{};
  host_reply(tp::CMD_AUTH_LIST, std::span<const std::uint8_t>(out.data(), list_bytes(auth_keys_, out)));
}

void Node::auth_clear(std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload[0] != tp::CLEAR_MARKER) {
    orvane_log::warn("[auth] clear bad magic — ignored");
    return host_refuse(tp::REFUSE_BAD_VALUE);
  }
  const IdentityList before = auth_keys_;
  auth_keys_.clear();
  if (!save_list(*platform_, KvKind::AuthKeys, auth_keys_)) {
    auth_keys_ = before;
    orvane_log::warn("[auth] clear save failed — reverted");
    return host_refuse(tp::REFUSE_STORE_FAILED);
  }
  orvane_log::info("[auth] cleared (n=0)");
  const std::uint8_t done[] = {0x00};
  host_reply(tp::CMD_AUTH_CLEAR, done);
}

void Node::mgmt_auth_cmd(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return host_refuse(tp::REFUSE_BAD_LENGTH);
  const std::uint8_t sub = payload[0];
  switch (sub) {
    case tp::MGMT_LIST: {
      if (payload.size() != 1) return host_refuse(tp::REFUSE_BAD_LENGTH);
      std::array<std::uint8_t, 1 + 16 * IdentityList::kCapacity> out{};
      out[0] = static_cast<std::uint8_t>(mgmt_acl_.count());
      const std::size_t n = list_bytes(mgmt_acl_, std::span<std::uint8_t>(out).subspan(1));
      return host_reply(tp::CMD_MGMT_ACL, std::span<const std::uint8_t>(out.data(), 1 + n));
    }
    case tp::MGMT_ADD:
    case tp::MGMT_DEL: {
      const auto h = hash_of(payload.subspan(1));
      if (!h) return host_refuse(tp::REFUSE_BAD_LENGTH);
      const IdentityList before = mgmt_acl_;
      // A hash already listed, or one not listed, still rewrites the list.
      if (sub == tp::MGMT_ADD) {
        if (mgmt_acl_.add(*h) == IdentityList::AddResult::Full) return host_refuse(tp::REFUSE_LIST_FULL);
      } else {
        mgmt_acl_.remove(*h);
      }
      if (!save_list(*platform_, KvKind::MgmtAcl, mgmt_acl_)) {
        mgmt_acl_ = before;
        orvane_log::warn("[mgmt] acl save failed — reverted");
        return host_refuse(tp::REFUSE_STORE_FAILED);
      }
      orvane_log::info("[mgmt] acl {} fp={} (n={})", sub == tp::MGMT_ADD ? "add" : "del", hex_prefix(*h),
                       mgmt_acl_.count());
      const std::uint8_t n[] = {static_cast<std::uint8_t>(mgmt_acl_.count())};
      return host_reply(tp::CMD_MGMT_ACL, n);
    }
    case tp::MGMT_CLEAR: {
      if (payload.size() != 1) return host_refuse(tp::REFUSE_BAD_LENGTH);
      if (!save_list(*platform_, KvKind::MgmtAcl, IdentityList{})) {
        orvane_log::warn("[mgmt] acl save failed — reverted");
        return host_refuse(tp::REFUSE_STORE_FAILED);
      }
      mgmt_acl_.clear();
      orvane_log::info("[mgmt] acl cleared — remote management refused");
      const std::uint8_t done[] = {0x00};
      return host_reply(tp::CMD_MGMT_ACL, done);
    }
    default: return host_refuse(tp::REFUSE_BAD_LENGTH);
  }
}

bool Node::set_page_node_enabled(bool on) {
  settings_.page_node_enabled = on;
  const bool persisted = persist_clock();
  // Queuing the burst logs it.
  const std::uint8_t queued = on ? announce_now() : 0;
  orvane_log::info("[page] Velder node {}{} ({} announces queued)", on ? "on" : "off",
                   persisted ? " (persisted)" : " (NOT persisted)", queued);
  return persisted;
}

void Node::node_opt(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return host_refuse(tp::REFUSE_BAD_LENGTH);
  const std::uint8_t id = payload[0];
  // [id][...] as a host reads it back.
  auto reply_get = [&](std::uint8_t which) {
    std::array<std::uint8_t, 2 + 16 * IdentityList::kCapacity> out{};
    out[0] = which;
    std::size_t len = 1;
    switch (which) {
      case tp::NODE_OPT_PAGE_NODE: out[len++] = settings_.page_node_enabled ? 1 : 0; break;
      case tp::NODE_OPT_MAILBOX_RULES:
        out[len++] = mailbox_rules().write_rule();
        out[len++] = mailbox_rules().read_rule();
        break;
      default: {
        const IdentityList& l =
            which == tp::NODE_OPT_WRITERS ? mailbox_rules().writers() : mailbox_rules().readers();
        out[len++] = static_cast<std::uint8_t>(l.count());
        len += list_bytes(l, std::span<std::uint8_t>(out).subspan(len));
      }
    }
    host_reply(tp::CMD_NODE_OPT, std::span<const std::uint8_t>(out.data(), len));
  };

  switch (id) {
    case tp::NODE_OPT_PAGE_NODE: {
      if (payload.size() == 1) return reply_get(id);
      if (payload.size() != 2) return host_refuse(tp::REFUSE_BAD_LENGTH);
      if (payload[1] > 1) return host_refuse(tp::REFUSE_BAD_VALUE);
      const bool on = payload[1] == 1;
      if (on != settings_.page_node_enabled && !set_page_node_enabled(on)) {
        return host_refuse(tp::REFUSE_STORE_FAILED);
      }
      return reply_get(id);
    }
    case tp::NODE_OPT_MAILBOX_RULES:
    case tp::NODE_OPT_WRITERS:
    case tp::NODE_OPT_READERS: break;
    default: return host_refuse(tp::REFUSE_BAD_VALUE);
  }

  if (payload.size() == 1) return reply_get(id);
  std::optional<MailboxRules> next;
  if (id == tp::NODE_OPT_MAILBOX_RULES) {
    if (payload.size() != 3) return host_refuse(tp::REFUSE_BAD_LENGTH);
    next = MailboxRules::make(payload[1], payload[2], mailbox_rules().writers(), mailbox_rules().readers());
    if (!next) return host_refuse(tp::REFUSE_BAD_VALUE);
  } else {
    const std::size_t n = payload[1];
    if (n > IdentityList::kCapacity || payload.size() != 2 + 16 * n)
      return host_refuse(tp::REFUSE_BAD_LENGTH);
    const auto list = IdentityList::from_hashes(payload.subspan(2));
    if (!list) return host_refuse(tp::REFUSE_BAD_LENGTH);
    next = MailboxRules::make(mailbox_rules().write_rule(), mailbox_rules().read_rule(),
                              id == tp::NODE_OPT_WRITERS ? *list : mailbox_rules().writers(),
                              id == tp::NODE_OPT_READERS ? *list : mailbox_rules().readers());
  }
  if (*next != mailbox_rules() && !set_mailbox_rules(*next)) return host_refuse(tp::REFUSE_STORE_FAILED);
  reply_get(id);
}

namespace host {

void cmd_auth_add(Node& n, const Request& r) { n.auth_add(r.payload); }
void cmd_auth_del(Node& n, const Request& r) { n.auth_del(r.payload); }
void cmd_auth_list(Node& n, const Request& r) { n.auth_list(r.payload); }
void cmd_auth_clear(Node& n, const Request& r) { n.auth_clear(r.payload); }
void cmd_mgmt_acl(Node& n, const Request& r) { n.mgmt_auth_cmd(r.payload); }
void cmd_node_opt(Node& n, const Request& r) { n.node_opt(r.payload); }

}  // namespace host

}  // namespace orvane_node
