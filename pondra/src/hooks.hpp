#pragma once

// What the door and the platform tell the rest of the process: host activity
// for the radio library, and the wake-up of the engine loop.

namespace pondra {

// 1: host bytes have just arrived; 0: a reply to a host command goes out.
void report_host_activity(int active);

// One byte on the wake-up pipe, ending an event-driven wait; a full or
// missing pipe is ignored.
void wake_engine();

}  // namespace pondra
