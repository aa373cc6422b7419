#pragma once

// Paths and announces: the path table and the identities announces bind,
// the announces the node hears and the ones it sends itself, on the bursts
// and the tick schedule that time them.

#include <cstdint>
#include <optional>
#include <span>

#include "orvane_announce/announce.hpp"
#include "orvane_node/announce_list.hpp"
#include "orvane_node/announce_schedule.hpp"
#include "orvane_node/identity_lists.hpp"
#include "orvane_node/interfaces.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node/path_table.hpp"
#include "orvane_node/peer_tables.hpp"
#include "orvane_node/platform.hpp"
#include "orvane_node/radio_phy.hpp"
#include "orvane_node/ratchets.hpp"
#include "orvane_node/relay_policy.hpp"
#include "orvane_node/rx_frame.hpp"
#include "orvane_node/services.hpp"
#include "orvane_node/tables.hpp"

namespace orvane_node {

// What the announces ask of the rest of the node.
class AnnouncesPort {
 public:
  virtual const Interfaces& ifaces() const = 0;
  virtual const OwnIdentity& identity() const = 0;
  virtual const IdentityList& mgmt_acl() const = 0;
  virtual std::span<const std::uint8_t> node_name_bytes() const = 0;
  virtual const NeighbourTable& neighbours() const = 0;
  virtual const RelayPolicy& relay_policy() const = 0;
  // The ratchet an announce carries; the set is rotated and stored when due.
  virtual std::optional<orvane_announce::RatchetKey> announced_ratchet(std::uint64_t now,
                                                                       std::uint64_t wall_s) = 0;
  virtual void relay_stand_downs(const RxFrame& frame, const orvane_announce::AnnounceFields& announce) = 0;
  virtual void queue_rebroadcast(Radios radios, const RxFrame& frame,
                                 const orvane_announce::AnnounceFields& announce,
                                 const PathUpdate& update) = 0;
  virtual void open_neighbour_link(Radios radios, std::uint64_t iface, const Hash16& destination,
                                   const Hash16& identity_hash, std::uint8_t h) = 0;
  virtual void open_greeting_link(Radios radios, std::uint64_t iface, const Hash16& destination,
                                  const Hash16& identity_hash, std::uint8_t h) = 0;
  // The announcer of a heard frame, as a neighbour, by its signal and in
  // the heard log.
  virtual void note_announcer(const Hash16& identity_hash, const RxFrame& frame, std::uint64_t now) = 0;
  virtual void count_announce_received() = 0;
  // Answers the count of announces taken so far, which wraps.
  virtual std::uint32_t count_announce_seen() = 0;
  virtual void count_announce_sent() = 0;
  virtual void count_announce_skipped() = 0;

 protected:
  ~AnnouncesPort() = default;
};

class Announces {
 public:
  // Nothing is asked of services or port until the first call.
  Announces(Platform& platform, NodeServices& services, AnnouncesPort& port)
      : platform_(platform), services_(services), port_(port) {}
  Announces(const Announces&) = delete;
  Announces& operator=(const Announces&) = delete;

  const PathTable& paths() const { return paths_; }
  // Who announced what with which key.
  const IdentityTable& identities() const { return identities_; }
  const AnnounceSchedule& schedule() const { return schedule_; }

  // ---- paths, for the steps of other parts ----

  // A path that carried traffic stays fresh.
  void refresh_path(const Hash16& destination, std::uint64_t now, std::uint8_t iface_mode) {
    paths_.refresh(destination, now, iface_mode);
  }
  void mark_path_unresponsive(const Hash16& destination) { paths_.mark_unresponsive(destination); }
  // Whether there was a path to drop.
  bool drop_path(const Hash16& destination) { return paths_.drop(destination); }

  // ---- intake ----

  void handle_beacon(Radios radios, const RxFrame& frame);

  // ---- own announces ----

  // Builds, signs and sends one announce of an own destination kind (0..5).
  // only_iface restricts it to one interface (a path response); context is
  // 0 for a broadcast, 0x0B for a path response.
  void send_announce(Radios radios, std::uint8_t kind, std::optional<std::uint64_t> only_iface,
                     std::uint8_t context);
  // Queues a burst over the rotation's destinations; answers how many.
  std::uint8_t announce_now();
  // Sets the boot burst at an offset that differs from node to node.
  void schedule_boot_announce();
  // The destinations of the schedule's rotation, as the settings stand.
  AnnounceList announce_list() const;

  // ---- the schedule, as boot, the interfaces and the settings move it ----

  // The tick count starts at the node's own phase.
  void start_ticks(std::uint32_t phase) { schedule_.start_ticks(phase); }
  // An interface came up: the count and the rotation start afresh.
  void restart_schedule() { schedule_.restart(); }
  // A retune announces on the new channel at `at`.
  void plan_channel_burst(std::uint64_t at) { schedule_.plan_channel_burst(at); }
  // The interval announces count their rotation afresh.
  void restart_announce_turns() { schedule_.restart_turns(); }
  // The interval announces' count keeps its place in a new interval.
  void announce_interval_changed(std::uint32_t interval_ticks) { schedule_.interval_changed(interval_ticks); }
  bool boot_burst_out() const { return schedule_.boot_burst_out(); }

  // ---- the service pass ----

  // When the bursts and the tick schedule act next, by their own rules.
  std::optional<std::uint64_t> announce_bursts_due() const;
  std::uint64_t announce_ticks_due() const;
  void pass_path_expiry() { paths_.expire(platform_.now_ms()); }
  void pass_channel_burst(Radios radios);
  void pass_boot_burst(Radios radios);
  void pass_announce_ticks(Radios radios);

 private:
  // The destination kind an interval announce of delivery mode takes: a
  // long-waiting one, the rotation's turn, else the delivery destination.
  std::uint8_t interval_kind(const AnnounceList& list, std::uint64_t now);

  Platform& platform_;
  NodeServices& services_;
  AnnouncesPort& port_;

  PathTable paths_;
  IdentityTable identities_;
  AnnounceSchedule schedule_;
};

}  // namespace orvane_node
