/*
 * Hands the clearing to libsodium, whose sodium_memzero survives optimisation.
 */
#include "orvane_core/wipe.hpp"

#include <sodium.h>

namespace orvane_core {

void secure_wipe(void* p, std::size_t n) { sodium_memzero(p, n); }

}  // namespace orvane_core
