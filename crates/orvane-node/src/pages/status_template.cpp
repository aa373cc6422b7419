// The built-in status page, filled from the node's status variables.

#include "orvane_node/status_vars.hpp"

namespace orvane_node {

namespace {

// Keeps the text of the status page as one string literal with {{name}} places, and hands out a
// view of it to be filled. The plain names are those NodeVars::get answers, and the {{#each}}
// tables are those NodeVars::rows counts. The line break of an optional line stands inside its
// {{#if}}, so a dropped line leaves no gap: with battery_mv at 0 the battery text is empty and
// counts as false. The names heard, paths and links serve twice, as numbers in the links line and
// as tables further down.
constexpr std::string_view kStatusPage =
    ">{{name}}\n"
    "status page: {{status_mode}}, {{status_access}} | up {{uptime}} | boot {{boots}} ({{reset_reason}})\n"
    "transport {{transport}} | propagation {{pn}} | board {{board}} | fw {{fw}}\n"
    "{{#if battery}}battery {{battery}}\n{{/if}}"
    "\n"
    ">>{{iface}} ({{iface_mode}})\n"
    "rx {{rx_bytes}} B | tx {{tx_bytes}} B\n"
    "airtime {{duty_used}} of {{duty_budget}} over {{duty_window_s}} s\n"
    "{{#if duty_unenforced}}DUTY GATE OFF: over by {{duty_overrun_ms}} ms in {{duty_overrun_events}} "
    "transmissions\n{{/if}}"
    "announces: {{announces_tx}} sent, {{announces_rx}} received, {{announces_skipped}} skipped, every "
    "{{announce_interval_s}} s\n"
    "transmissions: {{tx_deferred}} deferred, {{tx_dropped}} dropped\n"
    "links {{links}}/{{links_cap}} ({{links_accepted}} accepted) | paths {{paths}}/{{paths_cap}} | heard "
    "{{heard}}\n"
    "requests: {{path_requests}} path, {{link_requests}} link, {{requests_served}} served\n"
    "{{#if transport}}relayed {{relayed_announces}} announces, forwarded {{forwarded_packets}} "
    "packets\n{{/if}}"
    "mailbox {{mailbox}} | pages {{pages}} | store {{store_used}}/{{store_cap}} B\n"
    "log {{log_buffered}} B buffered, {{log_dropped}} B dropped\n"
    "{{#if full}}"
    "\n"
    ">>full mode:\n"
    "{{#if status_private}}management ACL readers only\n{{/if}}"
    "{{#unless status_private}}anyone who fetches this page sees this node's neighbourhood\n{{/unless}}"
    "you: {{remote_identity}}{{#if remote_allowed}} (admin){{/if}}\n"
    "identity {{identity}}\n"
    "node {{dest_node}}\n"
    "vesk {{dest_vesk}}\n"
    "velder {{dest_velder}}\n"
    "{{#if pn}}propagation {{dest_prop}}\n{{/if}}"
    "{{#if mgmt}}management {{dest_mgmt}}\n{{/if}}"
    "probe {{dest_probe}}\n"
    ">>heard\n"
    "{{#each heard}}{{identity}} {{rssi}} dBm {{snr}} dB {{age}} s ago\n{{/each}}"
    ">>paths\n"
    "{{#each paths}}{{dest}} {{hops}} hops via {{via}} on {{iface}} {{age}} s ago\n{{/each}}"
    ">>links\n"
    "{{#each links}}{{id}} {{identity}} {{age}} s idle\n{{/each}}"
    "{{/if}}";

}  // namespace

// The view points into static storage, so it stays valid for the whole run and the caller has
// nothing to free.
std::string_view status_page_template() { return kStatusPage; }

}  // namespace orvane_node
