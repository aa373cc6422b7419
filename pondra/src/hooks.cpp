#include "hooks.hpp"

#include "calvor/calvor.h"
#include "pondra_hal/hal.hpp"

namespace pondra {

void report_host_activity(int active) { calvor_host_floor(active); }

void wake_engine() { pondra_hal::ATTENTION.notify(); }

}  // namespace pondra
