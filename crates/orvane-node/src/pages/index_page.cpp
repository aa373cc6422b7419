// The index page: loaded at boot, generated from the node name when none
// is stored, replaced by the host; and the host's page commands.

#include <array>
#include <cstring>

#include "orvane_core/bytes.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/pages.hpp"
#include "orvane_tarvik_proto/commands.hpp"

namespace orvane_node {

namespace tp = orvane_tarvik_proto;

namespace {

// Keeps the index page in memory and in the key-value store, and answers the host's commands on
// it. At boot a valid stored record wins, otherwise a page is generated; a host update is saved
// first and shown afterwards. The record is a two-byte big-endian length followed by the page
// bytes.
constexpr std::uint8_t kSlotsList = 0;
constexpr std::uint8_t kSlotsBegin = 1;
constexpr std::uint8_t kSlotsChunk = 2;
constexpr std::uint8_t kSlotsCommit = 3;
constexpr std::uint8_t kSlotsClear = 4;

}  // namespace

void Pages::boot_page() {
  std::array<std::uint8_t, 258> rec{};
  // A missing record, or one too short for its length field, falls through to the default without
  // a warning. A record of 00 05 and five bytes has *len 7 and passes, since 5 + 2 <= 7; with four
  // bytes it would be rejected.
  if (const auto len = loaded_len(platform_.kv_load(KvKey{KvKind::Page, 0}, rec)); len && *len >= 2) {
    const std::size_t l = orvane_core::load_be16(rec.data());
    if (l >= 1 && l <= kPageMax && l + 2 <= *len &&
        page_.set(std::span<const std::uint8_t>(rec.data() + 2, l))) {
      orvane_log::info("[page] boot {}B (nvs)", l);
      return;
    }
    orvane_log::warn("[page] stored page invalid — default");
  }
  // The generated page is not saved, so the next boot without a record builds it again from the
  // node name of that time.
  make_default_page();
  orvane_log::info("[page] boot {}B (default, carries the node name)", page_.bytes().size());
}

void Pages::make_default_page() { page_.make_default(port_.node_name_bytes()); }

bool Pages::page_set(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kPageMax) return false;
  std::array<std::uint8_t, kPageStoredMax> rec{};
  orvane_core::store_be16(rec.data(), static_cast<std::uint16_t>(bytes.size()));
  std::memcpy(rec.data() + 2, bytes.data(), bytes.size());
  // Saving comes before page_.set(), so after a failed save the node still serves the old page.
  if (!platform_.kv_save(KvKey{KvKind::Page, 0}, std::span<const std::uint8_t>(rec.data(), 2 + bytes.size()))
           .ok()) {
    orvane_log::warn("[page] set save failed — reverted");
    return false;
  }
  page_.set(bytes);
  orvane_log::info("[page] set {}B", bytes.size());
  return true;
}

void Pages::host_command(const HostRequest& r) {
  switch (r.cmd) {
    case tp::CMD_PAGE_GET: return services_.host_reply(r.cmd, page_get());
    case tp::CMD_PAGE_SET: {
      // Empty pages are turned away here because page_set() checks only the upper limit, while
      // boot_page() rejects a stored length of 0.
      if (r.payload.empty() || r.payload.size() > kPageMax)
        return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
      if (!page_set(r.payload)) return services_.host_refuse(tp::REFUSE_STORE_FAILED);
      std::array<std::uint8_t, 2> len{};
      orvane_core::store_be16(len.data(), static_cast<std::uint16_t>(r.payload.size()));
      return services_.host_reply(r.cmd, len);
    }
    case tp::CMD_PAGE_SLOTS: return pages_cmd(r.payload);
    default: return;
  }
}

void Pages::pages_cmd(std::span<const std::uint8_t> payload) {
  // This build keeps no pages beside the index page: a list finds none and
  // every change is one the store cannot take.
  if (payload.empty()) return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
  switch (payload[0]) {
    case kSlotsList: {
      orvane_log::info("[page] store holds {} page(s)", 0);
      const std::uint8_t none[] = {0x00};
      return services_.host_reply(tp::CMD_PAGE_SLOTS, none);
    }
    case kSlotsBegin:
    case kSlotsChunk:
      // The length is judged first: begin and chunk need at least two bytes after the subcommand,
      // commit and clear at least one.
      return services_.host_refuse(payload.size() > 2 ? tp::REFUSE_STORE_FAILED : tp::REFUSE_BAD_LENGTH);
    case kSlotsCommit:
    case kSlotsClear:
      return services_.host_refuse(payload.size() > 1 ? tp::REFUSE_STORE_FAILED : tp::REFUSE_BAD_LENGTH);
    default: return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
  }
}

}  // namespace orvane_node
