// Responses too large for one link packet leave as resource transfers.

#include "orvane_log/log.hpp"
#include "orvane_node/pages.hpp"

namespace orvane_node {

bool Pages::send_response_resource(Radios radios, std::uint64_t, const Hash16& link_id,
                                   const Hash16& request_id, std::span<std::uint8_t> response,
                                   std::string_view name) {
  using Failure = ResourceStart::Failure;
  if (response.size() < kResourcePrefix) return false;
  // The transfer draws its own random prefix for the room kept here.
  const auto body = response.subspan(kResourcePrefix);
  const ResourceStart r = port_.start_resource(radios, link_id, body, request_id);
  switch (r.failure) {
    case Failure::None:
      orvane_log::info("[res] serving {} as a resource: {} B in {} parts", name, body.size(), r.parts);
      return true;
    case Failure::NoLink: break;
    case Failure::Random: orvane_log::warn("[res] {} RNG failed", name); break;
    case Failure::Encrypt: orvane_log::warn("[res] {} stream encrypt failed", name); break;
    case Failure::Sender: orvane_log::warn("[res] {} sender init failed: {}", name, r.sender_error); break;
    case Failure::Advertise: orvane_log::warn("[res] {} advertisement failed", name); break;
  }
  return false;
}

}  // namespace orvane_node
