/*
 * Turns link modes and link errors into short text. debug_text is the fuller form: it adds the
 * payload for the two kinds that print one and hands every other kind to debug_name. Each
 * debug_name still returns a name for a value that matches none of its cases.
 */
#include "orvane_link/error.hpp"

namespace orvane_link {

std::string_view debug_name(LinkMode mode) {
  switch (mode) {
    case LinkMode::Aes128Cbc: return "Aes128Cbc";
    case LinkMode::Aes256Cbc: return "Aes256Cbc";
  }
  // Reached only by a value outside the cases above, such as one cast from a raw number.
  return "Aes256Cbc";
}

std::string_view debug_name(LinkError::Kind kind) {
  switch (kind) {
    case LinkError::Kind::Truncated: return "Truncated";
    case LinkError::Kind::UnknownMode: return "UnknownMode";
    case LinkError::Kind::MacMismatch: return "MacMismatch";
    case LinkError::Kind::PaddingInvalid: return "PaddingInvalid";
    case LinkError::Kind::ProofInvalid: return "ProofInvalid";
    case LinkError::Kind::BufferTooSmall: return "BufferTooSmall";
    case LinkError::Kind::CryptoBackend: return "CryptoBackend";
    case LinkError::Kind::ModeRefused: return "ModeRefused";
    case LinkError::Kind::NonContributory: return "NonContributory";
  }
  return "Truncated";
}

std::string debug_text(const LinkError& e) {
  switch (e.kind) {
    case LinkError::Kind::UnknownMode: return fmt::format("UnknownMode({})", e.payload);
    case LinkError::Kind::ModeRefused:
      // Only the two defined modes can be refused; a stray value shows as its number.
      if (e.payload <= 1) {
        // The check above keeps the cast within 0 and 1, so debug_name's fallback cannot mislabel
        // a larger payload.
        return fmt::format("ModeRefused({})", debug_name(static_cast<LinkMode>(e.payload)));
      }
      return fmt::format("ModeRefused({})", e.payload);
    default: return std::string(debug_name(e.kind));
  }
}

}  // namespace orvane_link
