/*
 * Turns identity errors into text, adding the number only for CryptoBackend.
 */
#include "orvane_id/error.hpp"

namespace orvane_id {

std::string_view debug_name(IdError::Kind kind) {
  switch (kind) {
    case IdError::Kind::StoreReadFailed: return "StoreReadFailed";
    case IdError::Kind::StoreWriteFailed: return "StoreWriteFailed";
    case IdError::Kind::RandomFailed: return "RandomFailed";
    case IdError::Kind::VerifyFailed: return "VerifyFailed";
    case IdError::Kind::BadLength: return "BadLength";
    case IdError::Kind::CryptoBackend: return "CryptoBackend";
  }
  // Reached only by a value outside the enumerators, which a cast from an integer can produce.
  return "CryptoBackend";
}

std::string debug_text(const IdError& e) {
  if (e.kind == IdError::Kind::CryptoBackend) return fmt::format("CryptoBackend({})", e.code);
  return std::string(debug_name(e.kind));
}

}  // namespace orvane_id
