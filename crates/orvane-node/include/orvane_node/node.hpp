#pragma once

// The whole state of one node, built in place by Node::init_in and driven
// by Node::poll. The record is large (well over 100 KiB): it lives on the
// heap and is never copied or put on a stack.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "orvane_announce/announce.hpp"
#include "orvane_core/result.hpp"
#include "orvane_hdlc/kiss.hpp"
#include "orvane_node/announces.hpp"
#include "orvane_node/duty_gate.hpp"
#include "orvane_node/host_link.hpp"
#include "orvane_node/interfaces.hpp"
#include "orvane_node/keyring.hpp"
#include "orvane_node/links.hpp"
#include "orvane_node/mailroom.hpp"
#include "orvane_node/messaging.hpp"
#include "orvane_node/neighbourhood.hpp"
#include "orvane_node/node_counters.hpp"
#include "orvane_node/pages.hpp"
#include "orvane_node/platform.hpp"
#include "orvane_node/rx_frame.hpp"
#include "orvane_node/services.hpp"
#include "orvane_node/settings.hpp"
#include "orvane_node/tables.hpp"
#include "orvane_node/transfer_desk.hpp"
#include "orvane_node/transport.hpp"
#include "orvane_node/tx_gate.hpp"
#include "orvane_node/wall_clock.hpp"
#include "orvane_tarvik_proto/lora_config.hpp"
#include "orvane_tarvik_proto/records.hpp"

namespace orvane_node {

inline constexpr std::size_t kIfaces = 4;
static_assert(RebroadcastOrder::kIfaces == kIfaces);

class Node final : private NodeServices,
                   private PagesPort,
                   private LinksPort,
                   private DutyGatePort,
                   private SettingsPort,
                   private MailroomPort,
                   private TransportPort,
                   private TransferDeskPort,
                   private MessagingPort,
                   private AnnouncesPort,
                   private NeighbourhoodPort,
                   private KeyringPort {
  // First in the record, so it outlives every other part of the node.
  std::unique_ptr<Platform> platform_;

 public:
  // Builds the node in `memory` (uninitialised, at least sizeof(Node) bytes,
  // aligned for Node) and answers it. On failure the platform is dropped
  // and the memory holds no node. The board names the interfaces.
  static orvane_core::Result<Node*, NodeError> init_in(void* memory, std::unique_ptr<Platform> platform,
                                                       std::span<const BoardIface> board = kBoardIfaces);

  // A node on the heap: allocates, then init_in.
  static orvane_core::Result<std::unique_ptr<Node>, NodeError> create(
      std::unique_ptr<Platform> platform, std::span<const BoardIface> board = kBoardIfaces);

  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Platform& platform() { return *platform_; }

  // ---- the service pass ----

  // One pass over everything that is due. At most 256 host bytes a call.
  void poll(Radios radios, std::span<const std::uint8_t> host_bytes);

  // The earliest node time at which a pass could act (send a frame, log,
  // write the store or answer the host) when nothing reaches the node from
  // the host or a radio before it; none when one may act at any time: an
  // announce burst, a held message or a deferred frame is owed, or a
  // transfer or a stamp job runs. airtime_may_grow: a radio may record
  // airtime of its own between passes, which the duty ledger then saves.
  std::optional<std::uint64_t> next_work_due(std::uint64_t now, bool airtime_may_grow) const;

  // A random number below n from 16 random bits; 0 for n = 0 or when the
  // random source fails.
  std::uint64_t rand_below(std::uint64_t n) override;

  // ---- gated transmit ----

  bool tx_gated_from(Radios radios, std::uint64_t iface, FrameKind kind, std::span<const std::uint8_t> packet,
                     bool from_host) override;
  TxGate gate_for(std::uint64_t iface, std::uint32_t window_cap, std::uint16_t neighbours) override;
  void attach_deferral() { duty_gate_.attach_deferral(); }

  // ---- wall clock and node settings ----

  std::uint64_t unix_now() override;
  std::uint64_t set_clock(std::uint64_t epoch_s);
  bool persist_clock() { return settings_.persist_clock(); }
  // The settings record and, when it holds airtime or replaces a stored
  // one, the duty ledger; true when the settings were saved. The periodic
  // save and a host reset both go through here.
  bool persist_with_ledger();

  // ---- host replies ----

  // The largest payload a reply carries; its buffer holds it fully escaped.
  static constexpr std::size_t kHostReplyMax = orvane_hdlc::HostDeframer::kMaxData;

  // Frames one reply and sends it. A status frame (CMD_MSG_SEND) is logged,
  // and not sent while bit 0 of quiet is set.
  void host_reply(bool answering, std::uint32_t quiet, std::uint8_t cmd,
                  std::span<const std::uint8_t> payload) override;
  // The same with the node's own flags.
  void host_reply(std::uint8_t cmd, std::span<const std::uint8_t> payload) override;
  // C0 90 code C0.
  void host_refuse(std::uint8_t code) override;

  // ---- statistics ----

  orvane_tarvik_proto::NodeStatsBlob stats_blob();
  BatteryNow battery_now() const;

  // ---- served by other parts of the node ----

  void dispatch_radio_frame(Radios radios, const RxFrame& frame);
  void handle_host_kiss(Radios radios, std::uint64_t iface, std::uint8_t cmd,
                        std::span<const std::uint8_t> payload);
  std::uint64_t close_links_on_iface(std::uint64_t iface) { return links_.close_links_on_iface(iface); }
  // Refusal code on failure.
  orvane_core::Status<std::uint8_t> lora_apply(Radios radios, std::uint64_t iface,
                                               const orvane_tarvik_proto::LoRaConfig& old_cfg,
                                               const orvane_tarvik_proto::LoRaConfig& new_cfg);

  // ---- interface settings (host) ----

  // Each takes the interface the dispatcher gave and answers the host itself.
  void lora_param(Radios radios, std::uint64_t iface, std::uint8_t cmd,
                  std::span<const std::uint8_t> payload);
  void dect_param(Radios radios, std::uint64_t iface, std::uint8_t cmd,
                  std::span<const std::uint8_t> payload);
  void ble_param(Radios radios, std::uint64_t iface, std::uint8_t cmd, std::span<const std::uint8_t> payload);
  void iface_mode_cmd(std::uint64_t iface, std::span<const std::uint8_t> payload);
  void tcp_config_cmd(std::uint64_t iface, std::span<const std::uint8_t> payload);
  void radio_opt(Radios radios, std::uint64_t iface, std::span<const std::uint8_t> payload);
  void greet_cmd(std::span<const std::uint8_t> payload);
  void conf_save(std::uint64_t iface);
  // Kept in the node settings and stored at once; answers whether it was.
  bool set_frame_gap(Radios radios, bool on);

  // ---- network roles, duty gate, heard log, paths (host) ----

  // Each setter answers whether the node settings reached the store.
  bool set_transport_enabled(bool on) { return settings_.set_transport_enabled(on); }
  bool set_propagation_enabled(bool on) { return settings_.set_propagation_enabled(on); }
  // 0 = the default interval. A failed save puts the old interval back.
  bool set_announce_interval_ms(std::uint32_t ms) { return settings_.set_announce_interval_ms(ms); }
  bool set_probe_enabled(bool on) { return settings_.set_probe_enabled(on); }
  // Enforcement reaches the interfaces, the gate and the settings record.
  bool set_duty_enforced(bool on) override;
  void clear_heard_log() { neighbourhood_.clear_heard_log(); }
  // The path-table command; answers the host itself.
  void host_paths(Radios radios, std::span<const std::uint8_t> payload);

  // ---- node options, name and pages (host) ----

  // Each writes the store first; a refused write leaves the rules, name,
  // page or status page as they were.
  // Switching the page node on queues an announce burst. The new value
  // stays even when the settings could not be saved (answers false then).
  bool set_page_node_enabled(bool on) { return settings_.set_page_node_enabled(on); }
  bool set_mailbox_rules(const MailboxRules& rules) override { return mailroom_.set_mailbox_rules(rules); }
  orvane_core::Status<std::uint8_t> set_node_name(std::span<const std::uint8_t> name);
  std::span<const std::uint8_t> node_name_bytes() const override { return settings_.node_name_bytes(); }
  bool page_set(std::span<const std::uint8_t> bytes) { return pages_.page_set(bytes); }
  orvane_core::Status<std::uint8_t> set_status_page(std::uint8_t mode, std::optional<std::uint8_t> access);
  // Keeps the new value also when the settings could not be saved.
  void set_ble_enabled(Radios radios, bool on) { settings_.set_ble_enabled(radios, on); }

  // One host command as the pass hands it: what the node sends the host
  // meanwhile is its answer.
  void host_command(Radios radios, std::uint8_t cmd, std::span<const std::uint8_t> payload);
  // Another host took the door: a half frame of the last one is dropped.
  void new_host() { host_link_.new_host(); }
  void set_transfer_limit(std::uint32_t bytes) { transfer_desk_.set_transfer_limit(bytes); }

  // ---- steps a test or a simulation drives itself ----

  void send_announce(Radios radios, std::uint8_t kind, std::optional<std::uint64_t> only_iface,
                     std::uint8_t context) override;
  std::uint8_t announce_now() override { return announces_.announce_now(); }
  void schedule_boot_announce() { announces_.schedule_boot_announce(); }
  std::uint64_t rebroadcast_window_ms(std::uint64_t iface, std::uint32_t airtime_ms);
  void handle_beacon(Radios radios, const RxFrame& frame) { announces_.handle_beacon(radios, frame); }
  void relay_stand_downs(const RxFrame& frame, const orvane_announce::AnnounceFields& announce) override;
  MailResult take_mail(std::span<const std::uint8_t> envelope) { return mailroom_.take_mail(envelope); }
  bool accept_opportunistic_vesk(std::span<const std::uint8_t> data);
  std::optional<DueAnswer> take_due_mailbox_answer(Radios radios);
  void send_mailbox_answer(Radios radios, const Hash16& destination, std::span<const std::uint8_t> text,
                           double timestamp);
  std::optional<bool> take_resource_mail(std::span<const std::uint8_t> data) override;
  void greeting_proof(const Hash16& link_id, std::span<const std::uint8_t> data);
  void send_link_close(Radios radios, const Hash16& link_id) override;
  bool send_link_response(Radios radios, std::uint64_t iface, const Hash16& link_id,
                          std::span<const std::uint8_t> plaintext, std::string_view label) override;
  std::optional<Hash32> send_plain_to_dest(Radios radios, const Hash16& destination,
                                           std::span<const std::uint8_t> data) override;
  void serve_get(Radios radios, std::uint64_t iface, const Hash16& link_id, const Hash16& request_id,
                 std::span<const std::uint8_t> plaintext);
  // The node's state as page variables, for a status mode and the
  // requesting link (none when there is no requester).
  NodeVars status_vars(std::uint8_t mode, const Hash16* link) override;
  ResourceStart start_resource(Radios radios, const Hash16& link_id, std::span<const std::uint8_t> plaintext,
                               const std::optional<Hash16>& request_id) override;
  void host_vesk_send(Radios radios, std::uint64_t iface, std::span<const std::uint8_t> payload);
  void vesk_send_now(Radios radios, std::uint64_t iface, const Hash16& destination,
                     std::span<const std::uint8_t> content, double timestamp,
                     const std::optional<Hash32>& stamp) override;
  std::optional<std::size_t> identity_encrypt(std::span<const std::uint8_t, 64> public_key,
                                              const std::optional<Hash32>& ratchet,
                                              std::span<const std::uint8_t> plaintext,
                                              std::span<std::uint8_t> out);
  // Runs the stamp search a step further, when one runs.
  void step_stamp_work() { messaging_.step_stamp_work(); }
  bool send_path_request_on(Radios radios, const Hash16& destination, std::optional<std::uint64_t> except,
                            std::uint64_t now) override;
  bool path_request_recent(const Hash16& destination, std::uint64_t now) const override;
  bool next_hop_mode_allows(std::uint64_t iface, const Hash16& destination,
                            std::span<const std::uint8_t> blocked_modes);
  void hop_watch_add(Radios radios, std::uint64_t iface, FrameKind kind,
                     std::span<const std::uint8_t> frame) override;
  void forget_failed_link(const Hash16& destination) { transport_.forget_failed_link(destination); }
  void set_relay_policy(const RelayPolicy& policy) { transport_.set_relay_policy(policy); }

  // ---- the parts and the tables read from outside ----

  const Links& links_part() const { return links_; }
  const Transport& transport() const { return transport_; }
  const Announces& announces() const { return announces_; }
  const Messaging& messaging() const { return messaging_; }
  const Mailroom& mailroom() const { return mailroom_; }
  const Neighbourhood& neighbourhood() const { return neighbourhood_; }
  const Keyring& keyring() const { return keyring_; }
  // The request routes and the pages they serve.
  const Pages& pages() const { return pages_; }
  // The deferral slots, the ledger's saves and the gate's suspension.
  const DutyGate& duty_gate() const { return duty_gate_; }

  const RelayPolicy& relay_policy() const override { return transport_.relay_policy(); }
  const PathTable& paths() const override { return announces_.paths(); }
  const RecentPathRequests& recent_path_requests() const override;
  const orvane_link::LinkTable& links() const override { return links_.links(); }
  const LinkIfaceBindings& link_ifaces() const override { return links_.link_ifaces(); }
  const IdentityTable& identities() const override { return announces_.identities(); }
  // Neighbours and the signals heard from them.
  const NeighbourTable& neighbours() const override { return neighbourhood_.neighbours(); }
  const SignalTable& signals() const override { return neighbourhood_.signals(); }
  const LinkSignals& link_signals() const override { return neighbourhood_.link_signals(); }
  const HostLink& host_link() const override { return host_link_; }
  const Transfers& transfers() const override { return transfer_desk_.transfers(); }
  const GreetSlots& greet_slots() const override { return mailroom_.greet_slots(); }
  const GreetedList& greeted() const override { return mailroom_.greeted(); }
  const Interfaces& ifaces() const override { return ifaces_; }
  // The radio behind an interface in use, from the radios lent to a pass.
  RadioPhy* radio_of(Radios radios, std::uint64_t iface = 0) const override;
  const NodeSettings& settings() const override { return settings_.settings(); }
  std::uint32_t window_cap_ms() const override { return duty_gate_.window_cap_ms(); }
  const DeferralPair* deferral() const override { return duty_gate_.deferral(); }
  const OwnIdentity& identity() const override { return keyring_.identity(); }
  const OwnDestinations& destinations() const override { return keyring_.identity().destinations(); }
  bool page_is_default() const override { return pages_.page_is_default(); }
  const IdentityList& auth_keys() const override { return settings_.auth_keys(); }
  const IdentityList& mgmt_acl() const override { return settings_.mgmt_acl(); }
  const MailboxRules& mailbox_rules() const override { return mailroom_.mailbox_rules(); }
  const WallClock& wall_clock() const override { return clock_; }
  std::uint32_t boot_number() const { return boot_number_; }
  // Boot found no store for the settings: the pass saves nothing.
  bool persist_unavailable() const { return persist_unavailable_; }
  bool first_pass_done() const { return first_pass_done_; }
  const NodeCounters& counters() const { return counters_; }
  // The node time of the next battery sweep.
  std::uint64_t next_battery_ms() const { return next_battery_ms_; }

 private:
  // ---- what the parts ask of each other through the core ----

  void remember_own_link_packet(std::span<const std::uint8_t> packet) override;
  void send_greeting(Radios radios, std::uint64_t iface, std::size_t slot) override;
  void queue_rebroadcast(Radios radios, const RxFrame& frame, const orvane_announce::AnnounceFields& announce,
                         const PathUpdate& update) override;
  void open_neighbour_link(Radios radios, std::uint64_t iface, const Hash16& destination,
                           const Hash16& identity_hash, std::uint8_t h) override;
  void open_greeting_link(Radios radios, std::uint64_t iface, const Hash16& destination,
                          const Hash16& identity_hash, std::uint8_t h) override;
  std::optional<OutboundLr> build_and_send_lr(Radios radios, std::uint64_t iface,
                                              const Hash16& destination) override;
  void lr_sent_remove(const Hash16& key) override { links_.lr_sent_remove(key); }
  void size_establishment(Radios radios, std::uint64_t iface, const Hash16& link_id, std::uint8_t hops,
                          LinkRole role) override;
  void set_link_iface(const Hash16& link_id, std::uint64_t iface) override;
  bool link_room() const override { return links_.link_room(); }
  void make_link_room() override { links_.make_link_room(); }
  std::optional<LinkKeys> link_keys(const Hash16& link_id) const override;
  void serve_request(Radios radios, const RxFrame& frame, const Hash16& link_id,
                     std::span<const std::uint8_t> plaintext, const Hash16& path_hash);
  orvane_core::Result<PackedMessage, VeskStatus> vesk_pack(const Hash16& destination,
                                                           std::span<const std::uint8_t> content,
                                                           double timestamp,
                                                           const std::optional<Hash32>& stamp,
                                                           std::span<std::uint8_t> out) override;
  void direct_on_active(Radios radios, const Hash16& link_id) override;
  void direct_link_gone(Radios radios, const Hash16& link_id) override;
  // A request on a link found its route.
  void count_request_served() override;
  // What the messages ask of tables they do not own.
  void drop_path(const Hash16& destination) override { announces_.drop_path(destination); }
  orvane_core::Status<orvane_link::LinkTableError> insert_pending_link(
      const Hash16& link_id, const Hash16& peer, std::span<const std::uint8_t, 64> secrets,
      std::uint64_t now) override;
  // What transport asks of the paths, the interfaces, the announce
  // schedule and the counters.
  void refresh_path(const Hash16& destination, std::uint64_t now, std::uint8_t iface_mode) override;
  void mark_path_unresponsive(const Hash16& destination) override;
  void hold_cap_until(std::uint64_t iface, std::uint64_t until) override;
  void restart_announce_turns() override;
  void count_forwarded_packet() override;
  void count_relayed_announce() override;
  void count_path_request() override;
  void set_window_cap_ms(std::uint32_t ms) override { duty_gate_.set_window_cap_ms(ms); }
  // For the mailbox: frees a link's slot, and keeps the host from hearing
  // of the answers it sends.
  void close_link(const Hash16& link_id) override { links_.close(link_id); }
  void set_host_quiet(bool on) override { host_link_.set_quiet(on); }
  // What the links ask of the greeting and the counters.
  void greeting_link_opened(const Hash16& link_id, const Hash16& destination, const Hash16& identity_hash,
                            std::uint64_t now) override;
  void greeting_link_dropped(const Hash16& link_id, const Hash16& peer) override;
  void count_link_accepted() override;
  void announce_interval_changed(std::uint32_t interval_ticks) override;
  // What the announces ask of the keys, the neighbourhood and the counters.
  std::optional<orvane_announce::RatchetKey> announced_ratchet(std::uint64_t now,
                                                               std::uint64_t wall_s) override;
  void note_announcer(const Hash16& identity_hash, const RxFrame& frame, std::uint64_t now) override;
  void count_announce_received() override;
  std::uint32_t count_announce_seen() override;
  void count_announce_sent() override;
  void count_announce_skipped() override;
  void make_default_page() override { pages_.make_default_page(); }
  bool boot_burst_out() const override { return announces_.boot_burst_out(); }
  void deliver_resource(std::span<const std::uint8_t> data) override;
  // What the direct delivery does with the outbound transfer.
  void carry_direct() override { transfer_desk_.carry_direct(); }
  void direct_ended() override { transfer_desk_.direct_ended(); }
  void drop_direct_sender() override { transfer_desk_.drop_direct_sender(); }
  OutboundTransfer::Taken take_outbound() override { return transfer_desk_.take_outbound(); }
  // For the transfers: a part request answered already stays unsent.
  void release_deferred(std::size_t i) override { duty_gate_.release_deferred(i); }
  void end_direct_sender(Radios radios, VeskStatus status = VeskStatus::NotSent) override;
  void end_direct_sender(Radios radios, const orvane_resource::ResourceSender& tx) override;
  std::size_t resource_iface_payload(Radios radios) const override;

  // ---- the parts, in the order they are built ----

  Transport transport_;
  Announces announces_;
  Links links_;
  Neighbourhood neighbourhood_;
  HostLink host_link_;
  TransferDesk transfer_desk_;
  static_assert(Interfaces::kMax == kIfaces);
  Interfaces ifaces_;
  DutyGate duty_gate_;
  Settings settings_;
  Keyring keyring_;
  // The mailbox and the greetings.
  Mailroom mailroom_;
  Pages pages_;
  Messaging messaging_;

  // ---- clock, persistence and counters ----

  WallClock clock_;
  std::uint32_t boot_number_ = 0;
  bool persist_unavailable_ = false;
  bool first_pass_done_ = false;
  NodeCounters counters_{};
  BatteryTrack battery_{};
  std::uint64_t next_battery_ms_ = 0;

  Node(std::unique_ptr<Platform> platform, std::span<const BoardIface> board);

  // Boot, in its order; false only when the identity cannot be had.
  bool boot();
  void boot_lora_config();
  std::optional<std::uint64_t> boot_node_config();
  void boot_counter();

  // ---- the local dispatch ----

  void dispatch_local(Radios radios, const RxFrame& frame);
  // A link request, and a single packet for one of the node's
  // destinations, opened and proved.
  void take_own_link_request(Radios radios, const RxFrame& frame, std::span<const std::uint8_t> bytes);
  void take_single_packet(Radios radios, const RxFrame& frame, std::span<const std::uint8_t> bytes);
  // Link packets handed over by the local dispatch.
  void take_link_frame(Radios radios, const RxFrame& frame);
  void take_link_data(Radios radios, const RxFrame& frame, const Hash16& link_id,
                      std::span<const std::uint8_t> data);
  // A message delivered over the link: to the mailbox, proved when taken.
  void take_link_mail(Radios radios, const RxFrame& frame, const Hash16& link_id,
                      std::span<const std::uint8_t> envelope);
  void take_resource_frame(Radios radios, const RxFrame& frame, const Hash16& link_id, std::uint8_t ctx,
                           std::span<const std::uint8_t> data);
  void take_link_request_packet(Radios radios, const RxFrame& frame, const Hash16& link_id,
                                std::span<const std::uint8_t> data);

  // When a timed section of the pass acts next, by that section's own rule;
  // none while it has nothing pending.
  std::optional<std::uint64_t> persist_due(std::uint64_t now, bool airtime_may_grow) const;
  std::optional<std::uint64_t> battery_due() const;
  std::optional<std::uint64_t> message_timers_due(std::uint64_t now) const;

  // Sections of the pass the core keeps.
  void pass_first(Radios radios);
  void pass_edges(RadioPhy& radio);
  void pass_receive(Radios radios, RadioPhy& radio);
  void pass_persist();
  void pass_battery(Radios radios);
  void pass_host_bytes(Radios radios, std::span<const std::uint8_t> host_bytes);
};

}  // namespace orvane_node
