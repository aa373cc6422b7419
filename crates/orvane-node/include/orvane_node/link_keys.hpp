#pragma once

#include "orvane_core/wipe.hpp"
#include "orvane_link/error.hpp"

namespace orvane_node {

// A live link's keys, wiped when dropped.
struct LinkKeys {
  orvane_core::Secret<32> hmac;
  orvane_core::Secret<32> enc;
  orvane_link::LinkMode mode = orvane_link::LinkMode::Aes256Cbc;
};

}  // namespace orvane_node
