// Requests on the node's links: the route table's gate and the handlers
// behind it. Every answer is [request id, data] on the link it came on.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_link/request.hpp"
#include "orvane_log/log.hpp"
#include "orvane_msgpack/msgpack.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node/status_vars.hpp"
#include "orvane_tovan_template/template.hpp"

namespace orvane_node {

namespace mp = orvane_msgpack;
namespace tt = orvane_tovan_template;
using orvane_core::hex_prefix;

namespace {

// Answers requests that arrive over a link. serve_request() has route_find() pick a handler and
// route_live() check that it may be used, takes the request id from the packet's hash, and passes
// both ids to the handler. Page handlers meet in serve_page_bytes(), which chooses between one
// packet and a resource transfer; the other handlers encode into a fixed buffer and send a single
// link response. An unmatched path and malformed /status, /path and /get requests go unanswered,
// while /get reports a missing identity or missing access with an error code.
constexpr std::size_t kSmallAnswer = 512;
constexpr std::size_t kRadioAnswer = 96;
constexpr std::size_t kPageBuf = 2048;
constexpr std::size_t kPathRowsMax = 8;

std::uint8_t kind_byte(RouteKind k) { return static_cast<std::uint8_t>(k); }

// [request id, ...: the first two bytes of every answer's envelope.
mp::Status write_envelope(mp::Encoder& e, const Hash16& request_id) {
  // The envelope takes 19 bytes: 0x92 for a two-element array, 0xC4 0x10 for a 16-byte binary,
  // then the id. The array is still open afterwards, so the caller must write exactly one more
  // value.
  if (auto s = e.write_array_header(2); !s.ok()) return s;
  return e.write_bin(request_id);
}

// The request's data element; none when absent.
std::optional<std::span<const std::uint8_t>> request_data(std::span<const std::uint8_t> plaintext) {
  const auto req = orvane_link::request::parse_request(plaintext);
  if (!req) return std::nullopt;
  return req->data;
}

// Matches the MessagePack markers for fixstr, str 8/16/32 and bin 8/16/32, since a peer may send
// text or hashes as either type.
bool is_str_or_bin(std::uint8_t m) {
  return (m >= 0xA0 && m <= 0xBF) || m == 0xD9 || m == 0xDA || m == 0xDB || m == 0xC4 || m == 0xC5 ||
         m == 0xC6;
}

// 1500 ms gives 1.5. A float holds 24 significant bits, so above 16,777,216 ms, about 4.7 hours,
// single milliseconds start to be rounded away.
float to_f32_seconds(std::uint64_t ms) { return static_cast<float>(ms) / 1000.0f; }

// ---- /path ----

// What a one-packet /path answer spends besides its rows, at most: the link
// packet's header, the token's IV, padding and HMAC, and the envelope.
constexpr std::size_t kPathAnswerFixed = 107;
// Room for one row: its six fields with the longest interface name fit.
constexpr std::size_t kPathRowRoom = 128;

// The rows one packet of max_payload bytes holds.
std::size_t path_rows_fitting(std::size_t max_payload) {
  // The early return keeps the unsigned subtraction below from wrapping. A payload of 255 gives
  // (255 - 107) / 128 = 1 row, 363 gives 2, and from 1131 on the cap of 8 holds.
  if (max_payload < kPathAnswerFixed) return 0;
  return std::min(kPathRowsMax, (max_payload - kPathAnswerFixed) / kPathRowRoom);
}

// ["table" | "rates", destination filter or nil, hop limit or nil].
struct PathRequest {
  bool rates = false;
  // Points into the request's plaintext, which must outlive this struct.
  std::optional<std::span<const std::uint8_t>> filter;
  std::optional<std::uint64_t> hop_limit;
};

// A hop limit sent as a float: NaN and below one hop is 0, past the range the
// largest.
std::uint64_t hop_limit_of(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  // As a double the maximum rounds up to 2^64, so >= catches each value whose cast would be
  // undefined. Smaller values are truncated: 2.9 becomes 2 and 0.5 becomes 0.
  if (v >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Reads the elements strictly in order, because the decoder only moves forward. The first word is
// required; the filter and the hop limit may be nil or left off the end, and elements after the
// third are not looked at. An element of the wrong type rejects the whole request.
std::optional<PathRequest> parse_path_request(std::span<const std::uint8_t> plaintext) {
  const auto data = request_data(plaintext);
  if (!data) return std::nullopt;
  PathRequest q;
  mp::Decoder d(*data);
  const auto n = d.read_array_header();
  if (!n.ok() || *n < 1) return std::nullopt;
  const auto m = d.peek();
  if (!m || !is_str_or_bin(*m)) return std::nullopt;
  const auto word = d.read_bytes();
  if (!word.ok()) return std::nullopt;
  const std::string_view w(reinterpret_cast<const char*>(word->data()), word->size());
  if (w != "table" && w != "rates") return std::nullopt;
  q.rates = w == "rates";
  // take_nil() steps over a nil, so the decoder stands at the hop limit whether or not a filter
  // was given.
  if (*n >= 2 && !d.take_nil()) {
    const auto f = d.peek();
    if (!f || !is_str_or_bin(*f)) return std::nullopt;
    const auto b = d.read_bytes();
    if (!b.ok()) return std::nullopt;
    q.filter = *b;
  }
  if (*n >= 3 && !d.take_nil()) {
    if (d.peek() == mp::kFloat64Marker) {
      const auto f = d.read_f64();
      if (!f.ok()) return std::nullopt;
      q.hop_limit = hop_limit_of(*f);
    } else {
      const auto u = d.read_uint();
      if (!u.ok()) return std::nullopt;
      q.hop_limit = *u;
    }
  }
  return q;
}

// The rows of the table that a request asks for, as many as fit.
struct PathRows {
  std::array<const PathEntry*, kPathRowsMax> rows{};
  std::size_t count = 0;
  std::size_t omitted = 0;
};

// Takes matches in slot order until capacity is reached and counts the rest as omitted, with no
// sorting by hops or age. The rows point into the table, so they must be used before it changes.
PathRows pick_path_rows(const PathTable& paths, const PathRequest& q, std::size_t capacity) {
  PathRows picked;
  for (const PathEntry& e : paths.slots()) {
    if (e.is_free()) continue;
    // A filter that is not 16 bytes long matches no entry, which leads to an empty answer and not
    // to a rejected request. The size test also has to come first, as std::equal reads as many
    // bytes from the hash as the filter holds.
    if (q.filter && (q.filter->size() != 16 ||
                     !std::equal(q.filter->begin(), q.filter->end(), e.destination_hash.begin())))
      continue;
    // The limit is inclusive: with 2, an entry at 2 hops stays and one at 3 is skipped.
    if (q.hop_limit && *q.hop_limit < e.hops) continue;
    if (picked.count < capacity) {
      picked.rows[picked.count++] = &e;
    } else {
      ++picked.omitted;
    }
  }
  return picked;
}

bool write_path_row(mp::Encoder& e, const PathEntry& r, std::string_view interface_name) {
  // The header promises six pairs, so adding or removing a field means changing the 6 as well. A
  // failed write stops the chain, and the caller then drops the whole answer.
  return e.write_map_header(6).ok() && e.write_str("hash").ok() && e.write_bin(r.destination_hash).ok() &&
         e.write_str("timestamp").ok() && e.write_f64(to_f32_seconds(r.learned_ms)).ok() &&
         e.write_str("via").ok() && e.write_bin(r.next_hop).ok() && e.write_str("hops").ok() &&
         e.write_uint(r.hops).ok() && e.write_str("expires").ok() &&
         e.write_f64(to_f32_seconds(r.expires_ms)).ok() && e.write_str("interface").ok() &&
         e.write_str(interface_name).ok();
}

}  // namespace

// ---- the gate ----

Node::RouteMatch Node::route_find(const Hash16& path_hash, const Hash16& link_id) const {
  // Remembers the first page route for the path but keeps scanning, because a route of another
  // kind on the same path takes precedence wherever it sits. That route decides alone: if it is
  // not live the result is no route, even when a live page route was seen. A PageSlot route counts
  // as another kind here.
  std::optional<RouteSlot> page;
  for (const RouteSlot& r : routes_.slots()) {
    if (r.access == RouteSlot::kFree || r.path_hash != path_hash) continue;
    const bool page_kind =
        r.handler_kind == kind_byte(RouteKind::Page) || r.handler_kind == kind_byte(RouteKind::StatusPage);
    if (!page_kind) {
      if (route_live(r.access, r.handler_kind, link_id)) return {r.handler_kind, r.handler_slot};
      return {};
    }
    if (!page) page = r;
  }
  if (page && route_live(page->access, page->handler_kind, link_id))
    return {page->handler_kind, page->handler_slot};
  return {};
}

// Pages are switched off as a group before the access rule is looked at, so even an open page
// route is dead while the page node is disabled. An access value outside the listed ones falls to
// the final return and is denied.
bool Node::route_live(std::uint8_t access, std::uint8_t kind, const Hash16& link_id) const {
  const bool page_kind = kind == kind_byte(RouteKind::Page) || kind == kind_byte(RouteKind::PageSlot) ||
                         kind == kind_byte(RouteKind::StatusPage);
  if (page_kind && !settings().page_node_enabled) return false;
  // The link must still exist, its peer must have identified itself, and that identity must be on
  // the management list.
  const auto managed = [&] {
    const orvane_link::LinkRecord* l = links_.get(link_id);
    return l && l->identified && mgmt_acl().contains(l->identified_identity);
  };
  switch (static_cast<RouteAccess>(access)) {
    case RouteAccess::Open: return true;
    case RouteAccess::Closed: return false;
    case RouteAccess::Managed: return managed();
    case RouteAccess::StatusPageRule:
      // Mode 0 turns the status page off for managers too; otherwise the public setting opens it
      // to everyone, and without it the managed rule applies.
      if (settings().status_page_mode == 0) return false;
      return settings().status_page_public || managed();
  }
  return false;
}

void Node::serve_request(Radios radios, const RxFrame& frame, const Hash16& link_id,
                         std::span<const std::uint8_t> plaintext, const Hash16& path) {
  const RouteMatch m = route_find(path, link_id);
  if (m.kind == kNoRoute) {
    orvane_log::info("[link] request for unknown/inactive path {} — ignoring", hex_prefix(path));
    return;
  }
  // frame.len is capped to the buffer, so the span cannot run past the bytes that are there.
  const std::span<const std::uint8_t> packet =
      frame.bytes.first(std::min<std::size_t>(frame.len, frame.bytes.size()));
  const auto hash = orvane_link::qvs_packet_hash(packet);
  if (!hash.ok()) {
    orvane_log::warn("[link] request_id hash fail {} — drop", hash.error());
    return;
  }
  // The request id is the first 16 bytes of the hash over the request packet, not a field of the
  // plaintext. It is echoed in the answer's envelope.
  Hash16 id{};
  std::copy_n(hash->begin(), id.size(), id.begin());
  orvane_core::sat_inc(counters_.requests_served);
  const std::uint64_t iface = frame.iface;
  const std::uint64_t now = platform_->now_ms();
  switch (static_cast<RouteKind>(m.kind)) {
    case RouteKind::Page: serve_page(radios, iface, link_id, id, plaintext); return;
    case RouteKind::PageSlot: serve_page_slot(m.slot); return;
    case RouteKind::Get: serve_get(radios, iface, link_id, id, plaintext); return;
    case RouteKind::Status: serve_mgmt_status(radios, iface, link_id, id, plaintext, now); return;
    case RouteKind::Path: serve_mgmt_path(radios, iface, link_id, id, plaintext); return;
    case RouteKind::StatusPage: serve_status_page(radios, iface, link_id, id); return;
    case RouteKind::Radio: serve_radio(radios, iface, link_id, id, now); return;
  }
}

// ---- pages ----

void Node::serve_page(Radios radios, std::uint64_t iface, const Hash16& link_id, const Hash16& request_id,
                      std::span<const std::uint8_t> plaintext) {
  std::array<std::uint8_t, kPageBuf> page_buf{};
  const std::span<const std::uint8_t> page = page_.bytes();
  std::copy_n(page.begin(), page.size(), page_buf.begin());
  const std::span<const std::uint8_t> tmpl(page_buf.data(), page.size());

  std::span<const std::uint8_t> form;
  {
    // Only a three-element request carries a form. The first two elements are skipped, and form
    // becomes the raw remaining bytes, with the third element still encoded for FormVars to read.
    // In other cases it stays empty and the page is rendered without form values.
    mp::Decoder d(plaintext);
    const auto n = d.read_array_header();
    if (n.ok() && *n == 3 && d.skip_value_depth(1).ok() && d.skip_value_depth(1).ok())
      form = plaintext.subspan(d.pos());
  }

  const std::string_view open = "{{";
  // A page without an opening pair of braces skips rendering, so it is not subject to the template
  // output limit.
  const bool is_template = tmpl.size() >= 2 && std::search(tmpl.begin(), tmpl.end(), open.begin(), open.end(),
                                                           [](std::uint8_t a, char b) {
                                                             return a == static_cast<std::uint8_t>(b);
                                                           }) != tmpl.end();
  if (!is_template) {
    serve_page_bytes(radios, iface, link_id, request_id, tmpl, "/page/index.tvn");
    return;
  }
  const NodeVars vars = status_vars(settings().status_page_mode, &link_id);
  const FormVars with_form(vars, form);
  std::array<std::uint8_t, tt::kOutputCap> out{};
  const tt::Rendered r = tt::render_marked(tmpl, with_form, out);
  if (r.cut) orvane_log::info("[page] template output cut at {}B", r.size);
  serve_page_bytes(radios, iface, link_id, request_id, std::span<const std::uint8_t>(out.data(), r.size),
                   "/page/index.tvn");
}

// Logs and returns, so the requester gets no answer.
void Node::serve_page_slot(std::uint8_t slot) {
  orvane_log::info("[page] slot {} vanished from the store — ignoring", slot);
}

void Node::serve_status_page(Radios radios, std::uint64_t iface, const Hash16& link_id,
                             const Hash16& request_id) {
  const NodeVars vars = status_vars(settings().status_page_mode, &link_id);
  const std::string_view t = status_page_template();
  const std::span<const std::uint8_t> tmpl(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
  std::array<std::uint8_t, tt::kOutputCap> out{};
  const tt::Rendered r = tt::render_marked(tmpl, vars, out);
  if (r.cut)
    orvane_log::info("[status] page cut at {}B (mode {})", r.size,
                     status_page_mode_name(settings().status_page_mode));
  serve_page_bytes(radios, iface, link_id, request_id, std::span<const std::uint8_t>(out.data(), r.size),
                   "/page/status.tvn");
}

void Node::serve_page_bytes(Radios radios, std::uint64_t iface, const Hash16& link_id,
                            const Hash16& request_id, std::span<const std::uint8_t> bytes,
                            std::string_view name) {
  RadioPhy* radio = radio_of(radios, iface);
  const std::size_t p = radio ? radio->max_payload() : 0;
  // Usable plaintext is a whole number of 16-byte blocks less one byte. A payload of 255 gives
  // 187, rounded down to 176, so 175. Below 84 not even one block is left, and the early 0 also
  // avoids a wrapped subtraction. Without a radio p is 0, which ends in the same branch.
  const std::size_t capacity = p < 84 ? 0 : ((p - 68) & ~std::size_t{0x0F}) - 1;
  // 22 is the 19-byte envelope plus the longest header a page of this size needs, three bytes for
  // bin 16. With a capacity of 175, pages up to 153 bytes go out as one packet.
  if (capacity >= bytes.size() + 22) {
    std::array<std::uint8_t, kPageBuf + 32> buf{};
    mp::Encoder e(buf);
    if (!write_envelope(e, request_id).ok() || !e.write_bin(bytes).ok()) return;
    if (send_link_response(radios, iface, link_id, e.written(), name))
      orvane_log::info("[page] served {} {}B to link {}", name, bytes.size(), hex_prefix(link_id));
    return;
  }

  const auto started = [&] {
    // Checked before any encoding: while an outbound transfer is running the request is given up,
    // not queued, so the peer has to ask again.
    if (transfers_.outbound().busy()) {
      orvane_log::info("[res] busy — {} not served this time", name);
      return false;
    }
    const orvane_link::LinkRecord* l = links_.get(link_id);
    if (!l || !l->live()) return false;
    std::array<std::uint8_t, kResponseResourceBuf> buf{};
    // Encoding starts after kResourcePrefix bytes, because send_response_resource() cuts that many
    // off the front before it starts the transfer. The span passed on therefore has to include
    // them.
    mp::Encoder e(buf, kResourcePrefix);
    if (!write_envelope(e, request_id).ok() || !e.write_bin(bytes).ok()) {
      orvane_log::warn("[res] {} envelope encode failed", name);
      return false;
    }
    if (p < 68) {
      orvane_log::warn("[res] {} interface payload {}B too small to serve a resource", name, p);
      return false;
    }
    return send_response_resource(radios, iface, link_id, request_id,
                                  std::span<std::uint8_t>(buf).first(e.len()), name);
  };
  if (!started())
    orvane_log::warn("[page] {} is {}B, over the {}B link payload — not served", name, bytes.size(), p);
}

// ---- management ----

void Node::serve_mgmt_status(Radios radios, std::uint64_t iface, const Hash16& link_id,
                             const Hash16& request_id, std::span<const std::uint8_t> plaintext,
                             std::uint64_t now) {
  const auto data = request_data(plaintext);
  bool with_links = false;
  {
    bool ok = false;
    if (data) {
      mp::Decoder d(*data);
      const auto n = d.read_array_header();
      if (n.ok() && *n >= 1) {
        ok = true;
        const auto first = d.peek();
        // The link count is added for true (0xC3), the small integer 1 or the float 1.0. Other
        // values are still a valid request and give the answer without it.
        if (first == 0xC3 || first == 0x01) {
          with_links = true;
        } else if (first == mp::kFloat64Marker) {
          const auto f = d.read_f64();
          with_links = f.ok() && *f == 1.0;
        }
      }
    }
    if (!ok) {
      orvane_log::info("[mgmt] /status with no request data — ignoring (canon)");
      return;
    }
  }

  const Interface* f = ifaces_.slot(iface);
  // One 64-bit value carries three figures: bits 0-15 the used share, bits 16-31 the budget, and
  // bits 32-63 the window in seconds. Without an interface in the slot all three read 0.
  const std::uint64_t figures = f != nullptr ? f->duty().own_ledger().stats(now) : 0;
  const std::uint16_t used = static_cast<std::uint16_t>(figures & 0xFFFF);
  const std::uint16_t budget = static_cast<std::uint16_t>((figures >> 16) & 0xFFFF);
  const std::uint64_t window_s = figures >> 32;
  std::uint64_t link_count = 0;
  for (std::size_t i = 0; i < orvane_link::LinkTable::kSlots; ++i) {
    if (links_.used(i) && links_.slot(i).live()) ++link_count;
  }
  const std::uint64_t rxb = f != nullptr ? f->rx_bytes() : 0;
  const std::uint64_t txb = f != nullptr ? f->tx_bytes() : 0;
  const bool transport = settings().transport_enabled;

  std::array<std::uint8_t, kSmallAnswer> buf{};
  mp::Encoder e(buf);
  const auto encode = [&]() -> bool {
    const auto kv_uint = [&](std::string_view k, std::uint64_t v) {
      return e.write_str(k).ok() && e.write_uint(v).ok();
    };
    const auto kv_nil = [&](std::string_view k) { return e.write_str(k).ok() && e.write_nil().ok(); };
    if (!write_envelope(e, request_id).ok() || !e.write_array_header(with_links ? 2 : 1).ok()) return false;
    // The count must equal the keys written below: seven in the base map, and four more in
    // transport mode, namely transport_id, network_id, transport_uptime and probe_responder. The
    // nested interface map has its own count of six, with its own rxb and txb.
    if (!e.write_map_header(transport ? 11 : 7).ok()) return false;
    if (!e.write_str("interfaces").ok() || !e.write_array_header(1).ok() || !e.write_map_header(6).ok())
      return false;
    if (!e.write_str("name").ok() || !e.write_str(iface_kind_name(f != nullptr ? f->kind() : 2)).ok())
      return false;
    if (!e.write_str("status").ok() || !e.write_bool(f != nullptr && f->active()).ok()) return false;
    const std::uint8_t raw_mode = f != nullptr ? f->config().raw_mode() : 0;
    // A raw mode of 0 is reported as 1; other values go out unchanged.
    if (!kv_uint("mode", raw_mode == 0 ? 1 : raw_mode) || !kv_nil("clients")) return false;
    if (!kv_uint("rxb", rxb) || !kv_uint("txb", txb)) return false;
    if (!kv_uint("rxb", rxb) || !kv_uint("txb", txb) || !kv_uint("rxs", 0) || !kv_uint("txs", 0))
      return false;
    // used is in permille, so dividing by ten gives percent: 15 becomes 1.5.
    const double airtime = static_cast<double>(static_cast<float>(used) / 10.0f);
    if (!e.write_str("airtime_short").ok() || !e.write_f64(airtime).ok() || !kv_nil("rss")) return false;
    if (transport) {
      if (!e.write_str("transport_id").ok() || !e.write_bin(identity_.hash()).ok() || !kv_nil("network_id"))
        return false;
      // The integer division comes before the cast, so 12,999 ms is sent as 12.0.
      if (!e.write_str("transport_uptime").ok() || !e.write_f64(static_cast<double>(now / 1000)).ok())
        return false;
      if (!kv_nil("probe_responder")) return false;
    }
    return !with_links || e.write_uint(link_count).ok();
  };
  if (!encode()) {
    orvane_log::warn("[mgmt] /status encode overflow — drop");
    return;
  }
  orvane_log::info("[mgmt] /status {}B duty={}permille/{} over {}s links={}", e.len(), used, budget, window_s,
                   link_count);
  send_link_response(radios, iface, link_id, e.written(), "/status");
}

void Node::serve_mgmt_path(Radios radios, std::uint64_t iface, const Hash16& link_id,
                           const Hash16& request_id, std::span<const std::uint8_t> plaintext) {
  const auto request = parse_path_request(plaintext);
  if (!request) {
    orvane_log::info("[mgmt] /path malformed request — ignoring");
    return;
  }

  RadioPhy* radio = radio_of(radios, iface);
  // Off interface 0, or without a radio, no row fits. Matching entries then all count as omitted,
  // and the peer still receives an answer with an empty table.
  const std::size_t capacity = iface != 0 || radio == nullptr ? 0 : path_rows_fitting(radio->max_payload());
  PathRows picked;
  if (request->rates) {
    orvane_log::info("[mgmt] /path 'rates' unsupported on this node — empty table");
  } else {
    picked = pick_path_rows(paths_, *request, capacity);
    if (picked.omitted > 0)
      orvane_log::warn(
          "[mgmt] /path truncated to {} rows, {} omitted (one packet holds {} — needs a Resource)",
          picked.count, picked.omitted, capacity);
  }

  std::array<std::uint8_t, kSmallAnswer> buf{};
  mp::Encoder e(buf);
  if (!write_envelope(e, request_id).ok() ||
      !e.write_array_header(static_cast<std::uint32_t>(picked.count)).ok()) {
    orvane_log::warn("[mgmt] /path encode overflow at {} rows — drop", 0);
    return;
  }
  for (std::size_t i = 0; i < picked.count; ++i) {
    const PathEntry& r = *picked.rows[i];
    const Interface* via = ifaces_.slot(r.iface);
    const std::string_view name = via != nullptr ? iface_kind_name(via->kind()) : "TarvikInterface[lora0]";
    if (!write_path_row(e, r, name)) {
      orvane_log::warn("[mgmt] /path encode overflow at {} rows — drop", i);
      return;
    }
  }
  orvane_log::info("[mgmt] /path {} rows {}B", picked.count, e.len());
  send_link_response(radios, iface, link_id, e.written(), "/path");
}

void Node::serve_radio(Radios radios, std::uint64_t iface, const Hash16& link_id, const Hash16& request_id,
                       std::uint64_t now) {
  const LinkSignal* sig = link_signals_.find(link_id);
  // The peer's announces are kept by its identity.
  std::optional<std::int16_t> announce_snr;
  if (const orvane_link::LinkRecord* l = links_.get(link_id)) {
    const IdentityEntry* who = identities_.find(l->peer);
    // Signals are filed by identity, so the peer is first looked up among the known identities.
    // Failing that, the identity proven on the link is used, and last the peer value itself.
    const Hash16 id = who ? who->identity_hash : (l->identified ? l->identified_identity : l->peer);
    for (const SignalEntry& s : signals_.slots()) {
      if (s.used && s.identity_hash == id) announce_snr = s.snr;
    }
  }
  std::array<std::uint8_t, kRadioAnswer> buf{};
  mp::Encoder e(buf);
  const auto f64_or_nil = [&](std::optional<double> v) { return v ? e.write_f64(*v) : e.write_nil(); };
  // The four values are link RSSI, link SNR, the age of that reading in whole seconds, and
  // announce SNR. Raw RSSI counts halves and SNR quarters, so -141 is sent as -70.5 and -10 as
  // -2.5. Without a link reading the first two are nil and the age is 0, so a reader must check
  // for nil before trusting the age.
  const bool ok = write_envelope(e, request_id).ok() && e.write_array_header(4).ok() &&
                  f64_or_nil(sig ? std::optional<double>(sig->rssi * 0.5) : std::nullopt).ok() &&
                  f64_or_nil(sig ? std::optional<double>(sig->snr * 0.25) : std::nullopt).ok() &&
                  e.write_uint(sig ? orvane_core::sat_sub(now, sig->time_ms) / 1000 : 0).ok() &&
                  f64_or_nil(announce_snr ? std::optional<double>(*announce_snr * 0.25) : std::nullopt).ok();
  if (!ok) {
    orvane_log::warn("[radio] response encode fail — drop");
    return;
  }
  if (sig)
    orvane_log::info("[radio] /radio rssi={}q141 snr={}q132 on link {}", sig->rssi, sig->snr,
                     hex_prefix(link_id));
  send_link_response(radios, iface, link_id, e.written(), "/radio");
}

// ---- the message-store exchange ----

std::size_t read_tid_array(orvane_msgpack::Decoder& d, std::span<Hash32, 32> out) {
  // Returns how many ids were stored in out. Entries of the wrong type or length are stepped over,
  // not treated as errors.
  const auto m = d.peek();
  if (!m) return 0;
  const bool array = (*m >= 0x90 && *m <= 0x9F) || *m == 0xDC || *m == 0xDD;
  if (!array) {
    // Passed over; one cut short ends the request, and the answer holds no
    // messages either way.
    (void)d.skip_value_depth(1);
    return 0;
  }
  const auto n = d.read_array_header();
  if (!n.ok()) return 0;
  std::size_t stored = 0;
  for (std::uint32_t i = 0; i < *n; ++i) {
    const auto v = d.peek();
    if (!v) break;
    if (is_str_or_bin(*v)) {
      const auto b = d.read_bytes();
      if (!b.ok()) break;
      // Ids beyond the room in out are still read but not kept, which leaves the decoder at the
      // element after the array for the next read.
      if (b->size() == 32 && stored < out.size()) std::copy_n(b->begin(), 32, out[stored++].begin());
    } else if (!d.skip_value_depth(1).ok()) {
      break;
    }
  }
  return stored;
}

void read_get_limit_bytes(orvane_msgpack::Decoder& d) {
  const auto m = d.peek();
  if (!m) return;
  // The limit is not used and nothing is read after it.
  if (*m == 0xC0 || *m <= 0x7F || (*m >= 0xCC && *m <= 0xCF) || *m == mp::kFloat64Marker)
    (void)d.skip_value_depth(1);
}

// Checks identity, then the allowed keys, before it decodes anything, so a peer without access
// gets its error code even for a malformed request. After that, decoding failures in the outer
// structure are logged and dropped.
void Node::serve_get(Radios radios, std::uint64_t iface, const Hash16& link_id, const Hash16& request_id,
                     std::span<const std::uint8_t> plaintext) {
  const orvane_link::LinkRecord* l = links_.get(link_id);
  if (!l) return;
  if (!l->identified) {
    orvane_log::info("[prop] /get on un-identified link → NO_IDENTITY (0xf0)");
    reply_get_error(radios, iface, link_id, request_id, 0xF0);
    return;
  }
  const Hash16 who = l->identified_identity;
  if (!auth_keys().contains(who)) {
    orvane_log::info("[prop] /get from non-whitelisted fp {} → NO_ACCESS (0xf1)", hex_prefix(who));
    reply_get_error(radios, iface, link_id, request_id, 0xF1);
    return;
  }
  mp::Decoder d(plaintext);
  const auto n = d.read_array_header();
  if (!n.ok() || *n <= 2 || !d.skip_value_depth(1).ok() || !d.skip_value_depth(1).ok()) {
    orvane_log::warn("[prop] /get request not a 3-array — dropping");
    return;
  }
  const auto m = d.peek();
  const bool array = m && ((*m >= 0x90 && *m <= 0x9F) || *m == 0xDC || *m == 0xDD);
  if (!array) {
    orvane_log::warn("[prop] /get data element not an array — dropping");
    return;
  }
  const auto inner = d.read_array_header();
  if (!inner.ok() || *inner < 2) {
    orvane_log::warn("[prop] /get data array too short — dropping");
    return;
  }
  std::array<Hash32, 32> ids{};
  // The order follows the wire: wanted ids, held ids, then an optional limit. Each step must
  // consume its element, nil or not, or the next one would read the wrong value. Both lists land
  // in the same array, whose contents are not used afterwards.
  const bool wanted_nil = d.take_nil();
  if (!wanted_nil) read_tid_array(d, ids);
  const bool have_nil = d.take_nil();
  if (!have_nil) read_tid_array(d, ids);
  if (*inner >= 3) read_get_limit_bytes(d);

  std::array<std::uint8_t, kSmallAnswer> buf{};
  mp::Encoder e(buf);
  // Nil in both places asks for a listing; any other combination is a fetch.
  if (wanted_nil && have_nil) {
    serve_get_list(radios, iface, link_id, request_id);
    return;
  }
  // The node holds no messages to hand over.
  if (!write_envelope(e, request_id).ok() || !e.write_array_header(0).ok()) return;
  orvane_log::info("[prop] /get served {} message(s) to fp={}", 0, hex_prefix(who));
  send_link_response(radios, iface, link_id, e.written(), "/get");
}

void Node::serve_get_list(Radios radios, std::uint64_t iface, const Hash16& link_id,
                          const Hash16& request_id) {
  std::array<std::uint8_t, kSmallAnswer> buf{};
  mp::Encoder e(buf);
  if (!write_envelope(e, request_id).ok() || !e.write_array_header(0).ok()) return;
  orvane_log::info("[prop] /get listed {}/{} transient ids", 0, 0);
  send_link_response(radios, iface, link_id, e.written(), "/get");
}

bool Node::reply_get_error(Radios radios, std::uint64_t iface, const Hash16& link_id,
                           const Hash16& request_id, std::uint8_t code) {
  // The answer is laid out by hand in 21 bytes: a three-byte envelope start, the id at 3 to 18,
  // 0xCC for an 8-bit unsigned integer at 19, and the code at 20. The marker is needed because
  // codes such as 0xF0 lie above 0x7F, where a lone byte would not read as a positive integer.
  std::array<std::uint8_t, 21> answer{0x92, 0xC4, 0x10};
  std::copy(request_id.begin(), request_id.end(), answer.begin() + 3);
  answer[19] = 0xCC;
  answer[20] = code;
  return send_link_response(radios, iface, link_id, answer, "/get");
}

}  // namespace orvane_node
