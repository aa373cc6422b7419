#include "hooks.hpp"

#include "calvor/calvor.h"

namespace pondra {

void report_host_activity(int active) { calvor_host_floor(active); }

// TEMPORARY until the hardware layer's wake-up pipe lands.
void wake_engine() {}

}  // namespace pondra
