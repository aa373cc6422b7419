#pragma once

// What the node serves on its links: the request routes and their handlers,
// the index page and the status page. The page and the routes are the
// part's own; what it reads of links, peers, paths and interfaces it asks
// of the core through its port.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "orvane_link/link_table.hpp"
#include "orvane_node/host_request.hpp"
#include "orvane_node/identity_lists.hpp"
#include "orvane_node/interfaces.hpp"
#include "orvane_node/link_tables.hpp"
#include "orvane_node/node_name.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node/path_table.hpp"
#include "orvane_node/peer_tables.hpp"
#include "orvane_node/platform.hpp"
#include "orvane_node/radio_phy.hpp"
#include "orvane_node/services.hpp"
#include "orvane_node/status_vars.hpp"
#include "orvane_node/tables.hpp"
#include "orvane_node/transfers.hpp"

namespace orvane_msgpack {
class Decoder;
}

namespace orvane_node {

// The state of the rest of the node that the pages read, and the few
// things they have it do: answer on a link, start a transfer, count.
class PagesPort {
 public:
  virtual const orvane_link::LinkTable& links() const = 0;
  virtual const IdentityList& auth_keys() const = 0;
  virtual const IdentityList& mgmt_acl() const = 0;
  virtual const IdentityTable& identities() const = 0;
  virtual const SignalTable& signals() const = 0;
  virtual const LinkSignals& link_signals() const = 0;
  virtual const PathTable& paths() const = 0;
  virtual const Interfaces& ifaces() const = 0;
  virtual RadioPhy* radio_of(Radios radios, std::uint64_t iface) const = 0;
  virtual const OwnIdentity& identity() const = 0;
  virtual const Transfers& transfers() const = 0;
  virtual std::span<const std::uint8_t> node_name_bytes() const = 0;
  virtual NodeVars status_vars(std::uint8_t mode, const Hash16* link) = 0;
  virtual bool send_link_response(Radios radios, std::uint64_t iface, const Hash16& link_id,
                                  std::span<const std::uint8_t> plaintext, std::string_view label) = 0;
  virtual ResourceStart start_resource(Radios radios, const Hash16& link_id,
                                       std::span<const std::uint8_t> plaintext,
                                       const std::optional<Hash16>& request_id) = 0;
  virtual void count_request_served() = 0;

 protected:
  ~PagesPort() = default;
};

class Pages : private NodePart<PagesPort> {
 public:
  using NodePart::NodePart;

  // Boot steps: the stored page, else the generated one; the fixed routes.
  void boot_page();
  void boot_routes();

  // The request routes as boot sets them, until the next boot.
  const RouteTable& routes() const { return routes_; }
  std::span<const std::uint8_t> page_get() const { return page_.bytes(); }
  bool page_is_default() const { return page_.is_default(); }
  // The generated page: ">", the name and the fixed text; marked default.
  void make_default_page();
  // False when the store refused the page; the old one stays then.
  bool page_set(std::span<const std::uint8_t> bytes);
  // A host command of the pages; it answers the host itself.
  void host_command(const HostRequest& r);

  // A parsed request on a live link: routed, counted and answered. packet
  // is the request's packet as received, which names the request.
  void serve_request(Radios radios, std::uint64_t iface, std::span<const std::uint8_t> packet,
                     const Hash16& link_id, std::span<const std::uint8_t> plaintext, const Hash16& path_hash);
  void serve_get(Radios radios, std::uint64_t iface, const Hash16& link_id, const Hash16& request_id,
                 std::span<const std::uint8_t> plaintext);

  // A response too large for one packet leaves as a resource; its buffer
  // keeps kResourcePrefix bytes of room for the random prefix.
  static constexpr std::size_t kResourcePrefix = 4;
  static constexpr std::size_t kResponseResourceBuf = 2100;

 private:
  void pages_cmd(std::span<const std::uint8_t> payload);

  static constexpr std::uint8_t kNoRoute = 255;
  struct RouteMatch {
    std::uint8_t kind = kNoRoute;
    std::uint8_t slot = 0;
  };

  // The handler for a path, or kNoRoute when none matches or the route
  // refuses the link.
  RouteMatch route_find(const Hash16& path_hash, const Hash16& link_id) const;
  bool route_live(std::uint8_t access, std::uint8_t kind, const Hash16& link_id) const;
  void serve_page(Radios radios, std::uint64_t iface, const Hash16& link_id, const Hash16& request_id,
                  std::span<const std::uint8_t> plaintext);
  void serve_page_slot(std::uint8_t slot);
  void serve_mgmt_status(Radios radios, std::uint64_t iface, const Hash16& link_id, const Hash16& request_id,
                         std::span<const std::uint8_t> plaintext, std::uint64_t now);
  void serve_mgmt_path(Radios radios, std::uint64_t iface, const Hash16& link_id, const Hash16& request_id,
                       std::span<const std::uint8_t> plaintext);
  void serve_status_page(Radios radios, std::uint64_t iface, const Hash16& link_id, const Hash16& request_id);
  void serve_radio(Radios radios, std::uint64_t iface, const Hash16& link_id, const Hash16& request_id,
                   std::uint64_t now);
  // In one packet when it fits, else as a resource.
  void serve_page_bytes(Radios radios, std::uint64_t iface, const Hash16& link_id, const Hash16& request_id,
                        std::span<const std::uint8_t> bytes, std::string_view name);
  void serve_get_list(Radios radios, std::uint64_t iface, const Hash16& link_id, const Hash16& request_id);
  // The 21-byte [request id, code]; the send's result.
  bool reply_get_error(Radios radios, std::uint64_t iface, const Hash16& link_id, const Hash16& request_id,
                       std::uint8_t code);
  // response holds kResourcePrefix bytes of room, then the encoded
  // [request id, data]. True when the transfer started; on false the
  // caller reports the page as not served.
  bool send_response_resource(Radios radios, std::uint64_t iface, const Hash16& link_id,
                              const Hash16& request_id, std::span<std::uint8_t> response,
                              std::string_view name);

  RouteTable routes_;
  NodePage page_;
};

// Up to 32 ids of 32 bytes from an array (others passed over); a value
// that is no array is skipped and gives 0.
std::size_t read_tid_array(orvane_msgpack::Decoder& d, std::span<Hash32, 32> out);
// Skips one nil, unsigned integer or float64; leaves anything else.
void read_get_limit_bytes(orvane_msgpack::Decoder& d);

}  // namespace orvane_node
