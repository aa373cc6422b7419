/*
 * Runs the page, pages and statuspage commands against a node. The cmd_ functions get an open Port
 * from with_port and pass it to the _on functions, which read the words and choose the request.
 * Requests go through transact, which is given the same command number for the request and its
 * answer, and failures come back as the returned Done. A stored page goes out in a fixed order:
 * begin, chunks in file order, commit.
 */
#include "orvane_core/bytes.hpp"
#include "orvane_core/utf8.hpp"
#include "orvane_hdlc/kiss.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "qvcfg/commands.hpp"
#include "qvcfg/files.hpp"
#include "qvcfg/lists.hpp"
#include "qvcfg/text.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;

namespace {

constexpr std::string_view kPersisted = "(persisted immediately)\n";

// A slot number: decimal 0 to 255 with an optional "+".
std::optional<std::uint8_t> parse_slot(std::string_view text) {
  const auto v = parse_u64_decimal(text);
  // The range is checked before the cast, which would otherwise wrap: 300 would become slot 44.
  if (!v || *v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

}  // namespace

// ---- page ----

std::string format_page(std::span<const std::uint8_t> reply) {
  std::string text = node_text(reply);
  std::string out = fmt::format("{} bytes:\n", reply.size());
  out += text;
  if (!text.ends_with('\n')) out += '\n';
  return out;
}

// Both size limits are checked before the request, so a refused page is not sent. The answer must
// hold at least two bytes, the stored size in big-endian order: 01 2C is reported as 300 bytes.
Done page_set(Port& port, std::span<const std::uint8_t> page) {
  if (page.empty()) return fail("page set: empty page (need 1..={} bytes)", proto::PAGE_MAX);
  if (page.size() > proto::PAGE_MAX) {
    return fail("page set: {} bytes exceeds the {}-byte limit", page.size(), proto::PAGE_MAX);
  }
  auto r = transact(port, proto::CMD_PAGE_SET, page, proto::CMD_PAGE_SET);
  if (!r) return r.error();
  if (r->size() < 2) return fail("page set: ack too short");
  say("stored {} bytes\n", orvane_core::load_be16(r->data()));
  return {};
}

Done page_on(Port& port, Words rest) {
  const std::string_view action = word_at(rest, 0);
  if (action == "get") {
    auto r = transact(port, proto::CMD_PAGE_GET, {}, proto::CMD_PAGE_GET);
    if (!r) return r.error();
    say("{}", format_page(*r));
    return {};
  }
  if (action == "set") {
    if (rest.size() < 2) return fail("page set: missing FILE");
    // One byte past the limit tells an oversize file without reading it all.
    auto file = read_named_file(rest[1], proto::PAGE_MAX + 1);
    if (!file) return fail("read {}: {}", rest[1], file.error().message);
    if (file->size > proto::PAGE_MAX) {
      return fail("page set: {} bytes exceeds the {}-byte limit", file->size, proto::PAGE_MAX);
    }
    return page_set(port, file->bytes);
  }
  if (action == "set-text") {
    if (rest.size() < 2) return fail("page set-text: missing TEXT");
    // The words after the action are joined by single spaces, so spacing that the shell removed
    // between words is not kept.
    const std::string text = fmt::format("{}", fmt::join(rest.subspan(1), " "));
    return page_set(port, bytes_of(text));
  }
  return fail("page: unknown action '{}' (want get | set <FILE> | set-text <TEXT>)", action);
}

// A missing action is refused before with_port, so that mistake is reported without needing a
// node.
Done cmd_page(const std::string& port, Words rest) {
  if (rest.empty()) return fail("page: missing action (get | set <FILE> | set-text <TEXT>)");
  return with_port(port, [rest](Port& p) { return page_on(p, rest); });
}

// ---- pages ----

Done validate_page_path(std::string_view path) {
  if (!path.starts_with('/')) {
    return fail(
        "pages put: PATH must be the request path a browser asks for, starting with '/': `/page/{}` — not "
        "the file name",
        path);
  }
  // Invalid UTF-8 is replaced in a copy so that the loop can decode it; the begin request later
  // carries the path's own bytes.
  const std::string text = lossy_utf8(path);
  for (std::size_t i = 0; i < text.size();) {
    const orvane_core::Utf8Char c = orvane_core::decode_utf8(std::string_view(text).substr(i));
    // The test is on code points, not bytes. É is encoded as C3 89, and the byte 89 alone would
    // fall between 7F and 9F, but U+00C9 passes.
    if (c.cp <= 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F)) {
      return fail("pages put: PATH must not contain spaces or control characters");
    }
    i += c.len;
  }
  // The begin request carries the path after two bytes, in one frame.
  constexpr std::size_t kPathMax = orvane_hdlc::HostDeframer::kMaxData - 2;
  if (path.size() > kPathMax) {
    return fail("pages put: PATH is {} bytes, the node takes at most {}", path.size(), kPathMax);
  }
  // A path outside /page/ is still accepted; the upload goes on after the warning.
  if (!path.starts_with("/page/")) {
    note("warning: velder browsers request `/page/…` paths; `{}` will not be reachable from one\n", path);
  }
  return {};
}

namespace {

// Walks one leading byte and then records of slot, big-endian size, path length and path. For 01
// 02 01 2C 0B followed by /page/a.tvn, the record at offset 1 is slot 2 with 300 bytes; its path
// runs from offset 5 up to 16, where the next record would start.
Done pages_list(Port& port) {
  const std::uint8_t list[] = {proto::PAGE_SLOTS_LIST};
  auto r = transact(port, proto::CMD_PAGE_SLOTS, list, proto::CMD_PAGE_SLOTS);
  if (!r) return r.error();
  const Bytes& reply = *r;
  if (reply.size() <= 1) {
    say("{} page(s) stored (firmware reports no paths — update it to see them)\n",
        reply.empty() ? 0 : reply[0]);
    return {};
  }
  if (reply.size() < 5) {
    say("no pages stored\n");
    return {};
  }
  std::size_t shown = 0;
  // A round needs a full four-byte record head, so a shorter tail is ignored. The offset grows by
  // at least four each time, so an empty path cannot stall the loop.
  for (std::size_t i = 1; i + 4 <= reply.size();) {
    const std::uint8_t slot = reply[i];
    const std::uint16_t size = orvane_core::load_be16(reply.data() + i + 1);
    const std::size_t from = i + 4;
    // A path length that runs past the reply is cut at its end, which keeps the span inside the
    // buffer.
    const std::size_t end = std::min(reply.size(), from + reply[i + 3]);
    say("slot {}: {}  ({} bytes)\n", slot, node_text(std::span(reply).subspan(from, end - from)), size);
    ++shown;
    i = end;
  }
  say("({} page(s); a browser asks for `/page/index.tvn` first)\n", shown);
  return {};
}

// Arguments are checked from left to right and the file is read before the begin request, so a
// wrong word or an unreadable file sends nothing. A failed request ends the upload at once, so
// commit goes out only after the last chunk succeeded.
Done pages_put(Port& port, Words rest) {
  if (rest.size() < 2) return fail("pages put: want <SLOT> <PATH> <FILE>");
  const auto slot = parse_slot(rest[1]);
  if (!slot) return fail("pages put: SLOT must be a number");
  if (rest.size() < 3) return fail("pages put: missing <PATH>");
  const std::string& path = rest[2];
  if (auto ok = validate_page_path(path); !ok) return ok;
  if (rest.size() < 4) return fail("pages put: missing <FILE>");
  const std::string& name = rest[3];
  auto file = read_named_file(name, kPageFileMax + 1);
  if (!file) return fail("cannot read {}: {}", name, file.error().message);
  if (file->size > kPageFileMax) {
    return fail("pages put: {} is {} bytes, a stored page may have at most {}", name, file->size,
                kPageFileMax);
  }
  const Bytes& page = file->bytes;
  if (page.empty()) return fail("{} is empty", name);

  Bytes begin = {proto::PAGE_SLOTS_BEGIN, *slot};
  begin.insert(begin.end(), path.begin(), path.end());
  if (auto r = transact(port, proto::CMD_PAGE_SLOTS, begin, proto::CMD_PAGE_SLOTS); !r) return r.error();

  // Rounds up so that a short tail gets its own chunk: with a chunk limit of 200, 450 bytes make
  // (450 + 199) / 200 = 3 pieces of 200, 200 and 50 bytes.
  const std::size_t pieces = (page.size() + proto::PAGE_CHUNK_MAX - 1) / proto::PAGE_CHUNK_MAX;
  Bytes chunk;
  for (std::size_t k = 0; k < pieces; ++k) {
    const std::size_t from = k * proto::PAGE_CHUNK_MAX;
    const std::size_t len = std::min(proto::PAGE_CHUNK_MAX, page.size() - from);
    // A chunk carries no offset or index, so the pieces must be sent in file order.
    chunk.assign({proto::PAGE_SLOTS_CHUNK, *slot});
    chunk.insert(chunk.end(), page.begin() + static_cast<std::ptrdiff_t>(from),
                 page.begin() + static_cast<std::ptrdiff_t>(from + len));
    auto r = transact(port, proto::CMD_PAGE_SLOTS, chunk, proto::CMD_PAGE_SLOTS);
    if (!r) return fail("chunk {} of {} failed: {}", k + 1, pieces, r.error().message);
  }

  const std::uint8_t commit[] = {proto::PAGE_SLOTS_COMMIT, *slot};
  if (auto r = transact(port, proto::CMD_PAGE_SLOTS, commit, proto::CMD_PAGE_SLOTS); !r) return r.error();
  say("slot {}: {} <- {} ({} bytes in {} chunks)\n", *slot, path, name, page.size(), pieces);
  say("(route registered immediately — no reboot needed)\n");
  return {};
}

Done pages_clear(Port& port, Words rest) {
  if (rest.size() < 2) return fail("pages clear: want <SLOT>");
  const auto slot = parse_slot(rest[1]);
  if (!slot) return fail("pages clear: SLOT must be a number");
  const std::uint8_t clear[] = {proto::PAGE_SLOTS_CLEAR, *slot};
  if (auto r = transact(port, proto::CMD_PAGE_SLOTS, clear, proto::CMD_PAGE_SLOTS); !r) return r.error();
  say("slot {} cleared\n", *slot);
  return {};
}

}  // namespace

Done pages_on(Port& port, Words rest) {
  const std::string_view action = word_at(rest, 0);
  if (rest.empty() || action == "list") return pages_list(port);
  if (action == "put") return pages_put(port, rest);
  if (action == "clear") return pages_clear(port, rest);
  return fail("pages: unknown action '{}' (list|put|clear)", action);
}

Done cmd_pages(const std::string& port, Words rest) {
  return with_port(port, [rest](Port& p) { return pages_on(p, rest); });
}

// ---- statuspage ----

namespace {

// An empty state or an unlisted level gives a question mark, for which show_status_page prints no
// level note.
std::string_view level_word(std::span<const std::uint8_t> state) {
  if (state.empty()) return "?";
  switch (state[0]) {
    case proto::STATUS_PAGE_OFF: return "off";
    case proto::STATUS_PAGE_SAFE: return "safe";
    case proto::STATUS_PAGE_FULL: return "full";
    default: return "?";
  }
}

std::string_view access_word(std::span<const std::uint8_t> state) {
  return state.size() >= 2 && state[1] == proto::STATUS_PAGE_PUBLIC ? "public" : "private";
}

void show_status_page(std::span<const std::uint8_t> state) {
  const std::string_view level = level_word(state);
  say("status page: {}, {}\n", level, access_word(state));
  if (level == "off") {
    say("(/page/status.tvn is not served)\n");
    return;
  }
  if (level == "safe") say("(/page/status.tvn shows counters only — no hashes, no peers)\n");
  if (level == "full") say("(/page/status.tvn also shows this node's hashes, path table and links)\n");
  if (access_word(state) == "public") {
    say("(public: served to ANYONE who can fetch it)\n");
  } else {
    say("(private: served only to a reader who identified on the link and is in the management ACL — "
        "`qvcfg mgmt`)\n");
  }
}

}  // namespace

// Words may come in any order and the last of a kind wins, so "safe full" means full; "get" is
// skipped and does not cancel a write. All words are read before the first request, so an unknown
// one changes nothing.
Done statuspage_on(Port& port, Words rest) {
  std::optional<std::uint8_t> level;
  std::optional<std::uint8_t> access;
  for (const std::string& w : rest) {
    if (w == "get") continue;
    if (w == "off") {
      level = proto::STATUS_PAGE_OFF;
    } else if (w == "safe") {
      level = proto::STATUS_PAGE_SAFE;
    } else if (w == "full") {
      level = proto::STATUS_PAGE_FULL;
    } else if (w == "private") {
      access = proto::STATUS_PAGE_PRIVATE;
    } else if (w == "public") {
      access = proto::STATUS_PAGE_PUBLIC;
    } else {
      return fail("statuspage: unknown word '{}' (want get | off | safe | full | private | public)", w);
    }
  }

  // An empty payload asks for the state. A write needs it too, because level and access travel
  // together and the user may have named just one of them.
  auto current = transact(port, proto::CMD_STATUS_PAGE, {}, proto::CMD_STATUS_PAGE);
  if (!current) return current.error();
  if (!level && !access) {
    show_status_page(*current);
    return {};
  }

  // Without a level and a state to keep, 255 lets the node refuse the write.
  Bytes write = {level.value_or(current->empty() ? std::uint8_t{255} : (*current)[0])};
  // With the state at safe and private, the word "public" alone writes safe and public. If no
  // access was named and the node reported none, that byte is left out.
  if (access) {
    write.push_back(*access);
  } else if (current->size() >= 2) {
    write.push_back((*current)[1]);
  }
  auto r = transact(port, proto::CMD_STATUS_PAGE, write, proto::CMD_STATUS_PAGE);
  if (!r) return r.error();
  show_status_page(*r);
  say("{}", kPersisted);
  return {};
}

Done cmd_statuspage(const std::string& port, Words rest) {
  return with_port(port, [rest](Port& p) { return statuspage_on(p, rest); });
}

}  // namespace qvcfg
