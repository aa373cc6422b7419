/*
 * Turns the transfer's error and reason enums into fixed names for text output. The switches have
 * no default case, so a compiler can warn when an enumerator is added without a name, and the
 * return after each switch covers a value outside the enum. The returned views point at string
 * literals, so they stay valid for the whole run.
 */
#include "orvane_resource/error.hpp"

namespace orvane_resource {

std::string_view debug_name(ResourceError e) {
  switch (e) {
    case ResourceError::Truncated: return "Truncated";
    case ResourceError::BufferTooSmall: return "BufferTooSmall";
    case ResourceError::HashMismatch: return "HashMismatch";
    case ResourceError::TooLarge: return "TooLarge";
    case ResourceError::PartOutOfRange: return "PartOutOfRange";
    case ResourceError::InvalidState: return "InvalidState";
  }
  return "Truncated";
}

std::string_view debug_name(SenderError e) {
  switch (e) {
    case SenderError::TooLarge: return "TooLarge";
    case SenderError::Empty: return "Empty";
    case SenderError::HashmapCollision: return "HashmapCollision";
  }
  return "TooLarge";
}

std::string_view debug_name(AcceptError::Kind k) {
  switch (k) {
    case AcceptError::Kind::BadAdvertisement: return "BadAdvertisement";
    case AcceptError::Kind::MultiSegment: return "MultiSegment";
    case AcceptError::Kind::TooLarge: return "TooLarge";
    case AcceptError::Kind::Empty: return "Empty";
    case AcceptError::Kind::SduMismatch: return "SduMismatch";
    case AcceptError::Kind::BadHashmap: return "BadHashmap";
  }
  return "BadAdvertisement";
}

std::string_view debug_name(FailReason r) {
  switch (r) {
    case FailReason::Timeout: return "Timeout";
    case FailReason::RemoteCancelled: return "RemoteCancelled";
    case FailReason::SendFailed: return "SendFailed";
    case FailReason::Sequencing: return "Sequencing";
  }
  return "Timeout";
}

std::string_view debug_name(FinalizeError e) {
  switch (e) {
    case FinalizeError::InvalidState: return "InvalidState";
    case FinalizeError::Corrupt: return "Corrupt";
    case FinalizeError::SendFailed: return "SendFailed";
    case FinalizeError::Refused: return "Refused";
  }
  return "InvalidState";
}

// The parse error is added for BadAdvertisement alone, where it says why parsing failed: a cut-off
// advertisement reads "BadAdvertisement(Truncated)", while an oversized one reads just "TooLarge".
std::string debug_text(const AcceptError& e) {
  std::string s(debug_name(e.kind));
  if (e.kind == AcceptError::Kind::BadAdvertisement) {
    s += '(';
    s += debug_name(e.parse);
    s += ')';
  }
  return s;
}

}  // namespace orvane_resource
