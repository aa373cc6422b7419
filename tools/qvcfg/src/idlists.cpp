/*
 * Shows and edits two lists of 16-byte hashes kept on the node: the authorized keys and the
 * management ACL. The cmd_ functions open the port and pass it to auth_on or mgmt_on, which pick
 * an action from the first word and send one request for it. Both turn the user's hex into a hash
 * with parse_fp_arg, so either list accepts a hash or a full public key. Listing the ACL also
 * reads the status page mode, because that list decides who may read a private page.
 */
#include <algorithm>

#include "orvane_crypto/sha256.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "qvcfg/commands.hpp"
#include "qvcfg/lists.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;

namespace {

// Two digits make a byte, so the accepted forms are 16 bytes and 64 bytes.
constexpr std::size_t kFpDigits = 32;
constexpr std::size_t kKeyDigits = 128;

}  // namespace

// Takes a ready fingerprint as it is and derives one from a public key. The length is checked
// before decoding, so the error can name both accepted forms.
Res<Hash16> parse_fp_arg(std::string_view hex) {
  if (hex.size() != kFpDigits && hex.size() != kKeyDigits) {
    return fail("auth: HEX must be 32 chars (fingerprint) or 128 chars (public key), got {}", hex.size());
  }
  auto bytes = decode_hex(hex);
  if (!bytes) return bytes.error();
  Hash16 fp{};
  // Only two lengths can get here, so a result that is not 16 bytes long is the 64-byte key.
  if (bytes->size() == fp.size()) {
    std::copy(bytes->begin(), bytes->end(), fp.begin());
    return fp;
  }
  // The fingerprint is the first 16 of the 32 digest bytes. It is printed so that the user can see
  // which entry the key turned into.
  const orvane_crypto::Digest digest = orvane_crypto::sha256(*bytes);
  std::copy_n(digest.begin(), fp.size(), fp.begin());
  say("derived fp {} from 64-byte public key\n", hex_encode(fp));
  return fp;
}

// ---- auth ----

Done auth_on(Port& port, Words rest) {
  const std::string_view action = word_at(rest, 0);
  if (action == "list") {
    auto r = transact(port, proto::CMD_AUTH_LIST, {}, proto::CMD_AUTH_LIST);
    if (!r) return r.error();
    if (r->empty()) {
      say("(empty)\n");
      return {};
    }
    // The loop below slices 16 bytes at a time, so this must hold first: a 40-byte reply would
    // make the third slice run past the end.
    if (r->size() % 16 != 0) return fail("list reply not a multiple of 16 bytes (got {})", r->size());
    for (std::size_t i = 0; i < r->size(); i += 16) say("{}\n", hex_encode(std::span(*r).subspan(i, 16)));
    return {};
  }
  if (action == "add" || action == "del") {
    const bool add = action == "add";
    if (rest.size() < 2) {
      return fail("auth {}: missing HEX (32-char fp or 128-char public key)", action);
    }
    // The hex is checked before any request, so a bad argument leaves the node's list untouched.
    auto fp = parse_fp_arg(rest[1]);
    if (!fp) return fp.error();
    const std::uint8_t cmd = add ? proto::CMD_AUTH_ADD : proto::CMD_AUTH_DEL;
    auto r = transact(port, cmd, *fp, cmd);
    if (!r) return r.error();
    const std::string_view done = add ? "added" : "deleted";
    // The four-iterator form also compares lengths, so a short, long or empty echo counts as
    // different and is shown as received.
    if (std::equal(r->begin(), r->end(), fp->begin(), fp->end())) {
      say("{} {}\n", done, hex_encode(*fp));
    } else {
      say("{} (device echoed {})\n", done, hex_encode(*r));
    }
    return {};
  }
  if (action == "clear") {
    // The clear request carries a marker byte, not an empty payload.
    const std::uint8_t marker[] = {proto::CLEAR_MARKER};
    auto r = transact(port, proto::CMD_AUTH_CLEAR, marker, proto::CMD_AUTH_CLEAR);
    if (!r) return r.error();
    say("cleared all authorized keys\n");
    return {};
  }
  return fail("auth: unknown action '{}' (want list | add | del | clear)", action);
}

// A missing action is refused here, before the port is opened. cmd_mgmt has no such check because
// mgmt_on takes no action to mean list.
Done cmd_auth(const std::string& port, Words rest) {
  if (rest.empty()) return fail("auth: missing action (list | add <HEX> | del <HEX> | clear)");
  return with_port(port, [rest](Port& p) { return auth_on(p, rest); });
}

// ---- mgmt ----

namespace {

Done mgmt_list(Port& port) {
  const std::uint8_t list[] = {proto::MGMT_LIST};
  auto r = transact(port, proto::CMD_MGMT_ACL, list, proto::CMD_MGMT_ACL);
  if (!r) return r.error();
  // The first reply byte is the number of entries and the hashes follow it; an empty reply counts
  // as zero entries.
  const std::size_t count = r->empty() ? 0 : (*r)[0];
  if (count == 0) {
    say("management ACL empty — remote management is REFUSED\n");
    say("(add an identity hash to enable `qvstatus -R` / `qvpath -R`)\n");
  } else {
    say("{} identity(ies) may manage this node:\n", count);
    // A list cut short is shown as far as it goes.
    const std::span<const std::uint8_t> entries = std::span(*r).subspan(1);
    // Both limits are needed because the count and the bytes received may disagree. A count of 3
    // with 40 bytes of entries prints 16, 16 and then the remaining 8 bytes.
    for (std::size_t k = 0; k < count && 16 * k < entries.size(); ++k) {
      say("  {}\n", hex_encode(entries.subspan(16 * k, std::min<std::size_t>(16, entries.size() - 16 * k))));
    }
  }

  auto page = transact(port, proto::CMD_STATUS_PAGE, {}, proto::CMD_STATUS_PAGE);
  // The ACL has already been printed, so a failed or short answer, or a page that is off, ends the
  // command as a success without the extra line.
  if (!page || page->size() < 2 || (*page)[0] == proto::STATUS_PAGE_OFF) return {};
  const std::uint8_t level = (*page)[0];
  const bool public_page = (*page)[1] == proto::STATUS_PAGE_PUBLIC;
  std::string_view reader;
  if (public_page) {
    reader = "readable by anyone — `qvcfg statuspage <PORT> private` gates it on this list";
  } else if (count == 0) {
    reader = "readable by the identities above — none yet, so nobody";
  } else {
    reader = "readable by the identities above only";
  }
  say("status page: {} mode, {} ({})\n",
      level == proto::STATUS_PAGE_SAFE   ? "safe"
      : level == proto::STATUS_PAGE_FULL ? "full"
                                         : "?",
      public_page ? "public" : "private", reader);
  return {};
}

}  // namespace

Done mgmt_on(Port& port, Words rest) {
  const std::string_view action = word_at(rest, 0);
  if (rest.empty() || action == "list") return mgmt_list(port);
  if (action == "add" || action == "del") {
    const bool add = action == "add";
    if (rest.size() < 2) return fail("mgmt {}: want a 32-char identity hash", action);
    auto fp = parse_fp_arg(rest[1]);
    if (!fp) return fp.error();
    // One operation byte goes ahead of the 16-byte hash, since list, add, del and clear share a
    // single command code.
    Bytes payload = {add ? proto::MGMT_ADD : proto::MGMT_DEL};
    payload.insert(payload.end(), fp->begin(), fp->end());
    auto r = transact(port, proto::CMD_MGMT_ACL, payload, proto::CMD_MGMT_ACL);
    if (!r) return r.error();
    say("{} {} (ACL now {} entry(ies))\n", add ? "added" : "deleted", hex_encode(*fp),
        r->empty() ? 0 : (*r)[0]);
    if (add) say("(persisted immediately)\n");
    return {};
  }
  if (action == "clear") {
    const std::uint8_t clear[] = {proto::MGMT_CLEAR};
    auto r = transact(port, proto::CMD_MGMT_ACL, clear, proto::CMD_MGMT_ACL);
    if (!r) return r.error();
    say("management ACL cleared — remote management is REFUSED again\n");
    return {};
  }
  return fail("mgmt: unknown action '{}' (list|add|del|clear)", action);
}

Done cmd_mgmt(const std::string& port, Words rest) {
  return with_port(port, [rest](Port& p) { return mgmt_on(p, rest); });
}

}  // namespace qvcfg
