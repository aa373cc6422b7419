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

namespace pondra {

// Installs the supe rendezvous into the engine loop's hooks: its state on
// the radio interface, turning it on from the chosen plan, its 1-ms steps
// and its part of the service step.
void install_rendezvous_hooks();

// Installs the poll-skip prediction: the node's timers say when its next
// pass can act.
void install_poll_skip_hooks();

}  // namespace pondra
