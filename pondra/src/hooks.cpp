#include "hooks.hpp"

namespace pondra {

// TEMPORARY until the radio library and the hardware layer land.
void report_host_activity(int) {}
void wake_engine() {}

}  // namespace pondra
