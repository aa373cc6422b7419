/*
 * Reads and writes the packet header, in its one-address and two-address forms, and names the
 * errors of doing so. Decoding copies the addresses out but leaves the payload as a view of the
 * input; encoding checks everything first, then writes flags, hops, addresses, context and payload
 * in that order. Both take the layout from HeaderFlags, so the offsets agree.
 */
#include "orvane_packet/header.hpp"

#include <cstring>

namespace orvane_packet {

std::string_view debug_name(HeaderError e) {
  switch (e) {
    case HeaderError::Short: return "Short";
    case HeaderError::BufferTooSmall: return "BufferTooSmall";
    case HeaderError::MissingTransportId: return "MissingTransportId";
  }
  return "?";
}

// The two buffer errors stay apart in text: buffer_too_small() gives "BufferTooSmall",
// of_header(BufferTooSmall) gives "Header(BufferTooSmall)".
std::string debug_text(const BuilderError& e) {
  if (e.kind == BuilderError::Kind::BufferTooSmall) return "BufferTooSmall";
  return fmt::format("Header({})", debug_name(e.header));
}

orvane_core::Result<Header, HeaderError> Header::decode(std::span<const std::uint8_t> bytes) {
  // Too short is the one way a peek fails.
  const auto peek = peek_header(bytes);
  if (!peek) return HeaderError::Short;
  const HeaderFlags& f = peek->flags;
  Header h;
  h.high_flag = f.high_flag;
  h.header_type = f.header_type;
  h.context_flag = f.context_flag;
  h.transport_type = f.transport_type;
  h.destination_type = f.destination_type;
  h.packet_type = f.packet_type;
  h.hops = bytes[1];
  std::size_t pos = 2;
  // The transport id sits before the destination, which moves from offset 2 to 18. The peek has
  // already proved that all these bytes exist.
  if (h.header_type) {
    Hash16 tid;
    std::memcpy(tid.data(), bytes.data() + pos, kHashLen);
    h.transport_id = tid;
    pos += kHashLen;
  }
  std::memcpy(h.destination_hash.data(), bytes.data() + pos, kHashLen);
  h.context = peek->context;
  h.payload = bytes.subspan(f.header_len());
  return h;
}

orvane_core::Result<std::size_t, BuilderError> encode_packet(const Header& header,
                                                             std::span<const std::uint8_t> payload,
                                                             std::span<std::uint8_t> out) {
  // Only the low bit counts: a header_type of 2 encodes as the one-address form.
  const std::uint8_t two = header.header_type & 1;
  const HeaderFlags shape{.header_type = two};
  const std::size_t need = shape.header_len() + payload.size();
  // Both refusals come before the first write, so a failed encode leaves out as it was.
  if (out.size() < need) return BuilderError::buffer_too_small();
  if (two && !header.transport_id) return BuilderError::of_header(HeaderError::MissingTransportId);
  // Each field is masked to its width so an out-of-range value cannot spill
  // into its neighbours.
  out[0] = static_cast<std::uint8_t>((header.high_flag & 1) << 7 | two << 6 | (header.context_flag & 1) << 5 |
                                     (header.transport_type & 1) << 4 | (header.destination_type & 3) << 2 |
                                     (header.packet_type & 3));
  out[1] = header.hops;
  if (two) std::memcpy(out.data() + 2, header.transport_id->data(), kHashLen);
  std::size_t pos = shape.destination_at();
  std::memcpy(out.data() + pos, header.destination_hash.data(), kHashLen);
  pos += kHashLen;
  out[pos++] = header.context;
  // memmove, since the payload may overlap its destination: a packet decoded from this same buffer
  // and rewritten with one address moves its payload from 35 down to 19.
  if (!payload.empty()) std::memmove(out.data() + pos, payload.data(), payload.size());
  return need;
}

}  // namespace orvane_packet
