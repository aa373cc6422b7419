#pragma once

// The resource transfer engine: one block of data too large for a link
// packet, moved over an established link in parts.
//
// The engine has no thread and no timer. Its owner keeps at most one
// ResourceSender and one SegmentedReceiver, builds a ResourceIo for the
// link for every call, and after each call reads the io's flags and the
// transfer's state:
// - sender: create + advertise to start; handle_request / handle_proof /
//   handle_cancel for contexts 3, 5 and 7; watchdog once a pass; finished()
//   says when to drop it (Complete, Rejected, or Failed with fail_reason()).
// - receiver: SegmentedReceiver::accept for an advertisement (context 2),
//   is_continuation / continue_with for the next segment's; receive_part,
//   receive_hashmap_update and receive_cancel for contexts 1, 4 and 6;
//   watchdog once a pass while Transferring. Once Assembled: take_stream,
//   decrypt it when flags() has kFlagEncrypted, then finish_segment. A
//   receiver that is Failed or Corrupt is finished.

#include "orvane_resource/config.hpp"
#include "orvane_resource/error.hpp"
#include "orvane_resource/io.hpp"
#include "orvane_resource/receiver.hpp"
#include "orvane_resource/sender.hpp"
#include "orvane_resource/wire.hpp"
