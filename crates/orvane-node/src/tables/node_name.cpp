/*
 * Checks and stores the node's name and the page it serves, both in fixed buffers with a separate
 * length. A new name passes a length check and then a text check before the buffer is touched, so
 * a refused name leaves the old one in place. The page is either built from the name and a stock
 * text or replaced by given bytes, and a flag records which.
 */
#include "orvane_node/node_name.hpp"

#include <algorithm>
#include <cstring>

#include "orvane_core/utf8.hpp"

namespace orvane_node {

// Steps by whole decoded characters and refuses malformed UTF-8 and the control ranges below 0x20
// and from 0x7F to 0x9F, so tabs and line breaks fail too. An empty name passes here; fault_of
// catches it by length.
bool node_name_text_ok(std::span<const std::uint8_t> name) {
  for (std::size_t i = 0; i < name.size();) {
    const orvane_core::Utf8Char c = orvane_core::decode_utf8(name.subspan(i));
    if (!c.ok() || c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F)) return false;
    i += c.len;
  }
  return true;
}

NodeName::Fault NodeName::fault_of(std::span<const std::uint8_t> name) {
  if (name.empty() || name.size() > kNodeNameMax) return Fault::Length;
  if (!node_name_text_ok(name)) return Fault::Text;
  return Fault::None;
}

bool NodeName::set(std::span<const std::uint8_t> name) {
  if (fault_of(name) != Fault::None) return false;
  bytes_.fill(0);
  std::memcpy(bytes_.data(), name.data(), name.size());
  len_ = static_cast<std::uint8_t>(name.size());
  return true;
}

void NodeName::set_default() {
  bytes_.fill(0);
  std::memcpy(bytes_.data(), kDefaultNodeName.data(), kDefaultNodeName.size());
  len_ = static_cast<std::uint8_t>(kDefaultNodeName.size());
}

void NodePage::make_default(std::span<const std::uint8_t> name) {
  // A name over the limit is cut to fit. With a 5-byte name, the marker is byte 0, the name bytes
  // 1 to 5, and the stock text starts at byte 6.
  const std::size_t n = std::min(name.size(), kNodeNameMax);
  bytes_.fill(0);
  bytes_[0] = '>';
  std::memcpy(bytes_.data() + 1, name.data(), n);
  std::memcpy(bytes_.data() + 1 + n, kDefaultPageText.data(), kDefaultPageText.size());
  len_ = static_cast<std::uint16_t>(1 + n + kDefaultPageText.size());
  is_default_ = true;
}

bool NodePage::set(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kPageMax) return false;
  bytes_.fill(0);
  std::memcpy(bytes_.data(), bytes.data(), bytes.size());
  len_ = static_cast<std::uint16_t>(bytes.size());
  is_default_ = false;
  return true;
}

}  // namespace orvane_node
