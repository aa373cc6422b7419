/*
 * Turns a VeskError into a string literal spelling its enumerator; a value outside the listed
 * cases comes out as Truncated.
 */
#include "orvane_vesk/error.hpp"

namespace orvane_vesk {

std::string_view debug_name(VeskError e) {
  // Without a default label, compilers can warn about an enumerator that has no case.
  switch (e) {
    case VeskError::Truncated: return "Truncated";
    case VeskError::BufferTooSmall: return "BufferTooSmall";
    case VeskError::SignatureInvalid: return "SignatureInvalid";
    case VeskError::StampInvalid: return "StampInvalid";
    case VeskError::StampCostNotMet: return "StampCostNotMet";
    case VeskError::CryptoBackend: return "CryptoBackend";
  }
  return "Truncated";
}

}  // namespace orvane_vesk
