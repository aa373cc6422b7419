// Requests on a link to a real pondra node: the test's host opens the link
// through node A's door and asks node B for its pages and management
// answers, before and after it identifies as a listed manager.

#include <array>
#include <cstring>
#include <random>
#include <string>

#include "host_link.hpp"
#include "host_resource.hpp"
#include "node_store.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_resource/resource.hpp"
#include "orvane_tarvik_proto/lora_config.hpp"
#include "station.hpp"

namespace orvane_e2e {
namespace {

using namespace host_link;

class Pages : public PondraTest {
 protected:
  void start(Station& s, std::int32_t id) {
    s.dir = node_dir(fmt::format("n{}", id));
    Options o = node(id, s.dir);
    fast_socket_node(o, s.dir);
    s.proc = &start_node(o);
    connect_modem(s);
    read_identity(s);
  }

  static bool host_cmd(Station& s, std::uint8_t cmd, const Bytes& data) {
    const auto r = s.modem->door().request(cmd, data);
    return r && r->cmd == cmd;
  }

  // The response's data (after the request id), or none by the deadline.
  static std::optional<Bytes> ask(Station& via, const HostLink& l, std::string_view path,
                                  const Bytes& data = {}, Millis deadline = kWait) {
    if (!via.modem->send(l.encrypted(0x09, request_for(path, data)))) return std::nullopt;
    const auto p = via.modem->next(on_link(l.id, 0x0A), deadline);
    if (!p) return std::nullopt;
    const auto s = seen(*p);
    Bytes plain(s->data.size());
    const auto n = ol::token_decrypt(l.accepted->hmac_key(), l.accepted->enc_key(), s->data, plain);
    if (!n.ok() || *n < 19 || plain[0] != 0x92 || plain[1] != 0xC4 || plain[2] != 0x10) return std::nullopt;
    return Bytes(plain.begin() + 19, plain.begin() + static_cast<std::ptrdiff_t>(*n));
  }
};

TEST_F(Pages, ManagementAndPagesOverAHostLink) {
  // A table from the start, so that the nodes read it again when it changes.
  ether_.set_links("1 2 120\n");
  Station a, b;
  start(b, 2);
  start(a, 1);
  ASSERT_FALSE(HasFailure());

  const auto me = host_identity();
  Bytes add = {1};
  add.insert(add.end(), me.hash().begin(), me.hash().end());
  ASSERT_TRUE(host_cmd(b, tp::CMD_MGMT_ACL, add)) << b.proc->transcript();
  const std::string page = "> on {{fw}}";
  ASSERT_TRUE(host_cmd(b, tp::CMD_PAGE_SET, Bytes(page.begin(), page.end())));
  ASSERT_TRUE(host_cmd(b, tp::CMD_STATUS_PAGE, {1, 0}));  // safe, private

  HostLink l = HostLink::to(b.node_dest, 1);
  ASSERT_TRUE(open_link(*a.modem, l, b.public_key)) << b.proc->transcript();
  ASSERT_TRUE(b.proc->wait_for("[link] ACTIVE (responder)")) << b.proc->transcript();

  // Before the host identifies, the managed routes and the private status
  // page are not there for it; the open page is.
  const Bytes no_links = {0x91, 0xC2};
  ASSERT_TRUE(a.modem->send(l.encrypted(0x09, request_for("/status", no_links))));
  EXPECT_TRUE(b.proc->wait_for("[link] request for unknown/inactive path " + hex4(path_of("/status")) +
                               " — ignoring"))
      << b.proc->transcript();
  ASSERT_TRUE(a.modem->send(l.encrypted(0x09, request_for("/page/status.tvn"))));
  EXPECT_TRUE(b.proc->wait_for("[link] request for unknown/inactive path " +
                               hex4(path_of("/page/status.tvn")) + " — ignoring"));
  const auto index = ask(a, l, "/page/index.tvn");
  ASSERT_TRUE(index) << b.proc->transcript();
  const std::string rendered = "> on 0.1";
  Bytes want = {0xC4, static_cast<std::uint8_t>(rendered.size())};
  want.insert(want.end(), rendered.begin(), rendered.end());
  EXPECT_EQ(*index, want);

  // Identified as a listed manager, the host is served.
  Bytes ident(me.public_key().begin(), me.public_key().end());
  Bytes signed_part(l.id.begin(), l.id.end());
  signed_part.insert(signed_part.end(), ident.begin(), ident.end());
  const auto sig = me.signer().sign(signed_part);
  ident.insert(ident.end(), sig->begin(), sig->end());
  ASSERT_TRUE(a.modem->send(l.encrypted(0xFB, ident)));
  ASSERT_TRUE(b.proc->wait_for("[auth] link link_id=" + hex4(l.id) + " identified fp=" + hex4(me.hash())))
      << b.proc->transcript();
  const Bytes with_links = {0x91, 0xC3};
  const auto status = ask(a, l, "/status", with_links);
  ASSERT_TRUE(status) << b.proc->transcript();
  ASSERT_GE(status->size(), 2u);
  EXPECT_EQ((*status)[0], 0x92);  // [statistics, link count]
  EXPECT_EQ((*status)[1], 0x87);
  EXPECT_EQ(status->back(), 0x01);
  EXPECT_TRUE(b.proc->wait_for("[mgmt] /status "));

  // The status page needs more than one LoRa packet: it comes as a resource
  // on the link, which the host receives whole and proves, with some of what
  // B sends lost on the way.
  const Bytes page_request = l.encrypted(0x09, request_for("/page/status.tvn"));
  const auto request_hash = ol::qvs_packet_hash(page_request);
  ASSERT_TRUE(request_hash.ok());
  ASSERT_TRUE(a.modem->send(page_request));
  EXPECT_TRUE(b.proc->wait_for("[res] serving /page/status.tvn as a resource: ")) << b.proc->transcript();
  const auto adv = a.modem->next(on_link(l.id, ores::kCtxAdvertisement));
  ASSERT_TRUE(adv) << a.proc->transcript();
  const auto adv_plain = open_token(l, seen(*adv)->data);
  ASSERT_TRUE(adv_plain);
  {
    // An encrypted answer to this request.
    const auto parsed = ores::parse_advertisement(*adv_plain);
    ASSERT_TRUE(parsed.ok());
    ASSERT_TRUE(parsed->request_id);
    EXPECT_TRUE(std::equal(parsed->request_id->begin(), parsed->request_id->end(), request_hash->begin()));
    EXPECT_EQ(parsed->request_id->size(), 16u);
    EXPECT_NE(parsed->flags & ores::kFlagEncrypted, 0);
    EXPECT_NE(parsed->flags & ores::kFlagResponse, 0);
  }
  ether_.set_links("1 2 120\n2>1 120 drop=0.25\n");

  // Parts as large as a frame split in two carries, as B sizes them.
  HostResourceIo io(*a.modem, l);
  const Received got = receive_resource(*a.modem, l, *adv_plain, io);
  ASSERT_TRUE(got.data) << got.error << "\n" << b.proc->transcript();
  ASSERT_GT(got.parts, 1u);
  const Bytes& data = *got.data;
  ether_.set_links("1 2 120\n");

  // [request id, page]
  ASSERT_GT(data.size(), 22u);
  EXPECT_EQ(data[0], 0x92);
  EXPECT_EQ(data[1], 0xC4);
  EXPECT_EQ(data[2], 0x10);
  EXPECT_TRUE(std::equal(data.begin() + 3, data.begin() + 19, request_hash->begin()));
  ASSERT_EQ(data[19], 0xC5);  // bin 16: the page is over 255 bytes
  const std::size_t page_len = (std::size_t{data[20]} << 8) | data[21];
  ASSERT_EQ(data.size(), 22 + page_len);
  const std::string text(data.begin() + 22, data.end());
  EXPECT_EQ(text.front(), '>');
  EXPECT_NE(text.find("\nstatus page: safe, "), std::string::npos) << text;
  EXPECT_NE(text.find("| fw 0.1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nrx "), std::string::npos) << text;
  EXPECT_EQ(text.find("{{"), std::string::npos) << text;

  // B saw the proof and freed its slot: the page is served again.
  EXPECT_TRUE(b.proc->wait_for("[res] transfer complete (proof verified)")) << b.proc->transcript();
  const std::size_t mark = b.proc->line_count();
  ASSERT_TRUE(a.modem->send(l.encrypted(0x09, request_for("/page/status.tvn"))));
  EXPECT_TRUE(b.proc->wait_for("[res] serving /page/status.tvn as a resource: ", kWait, mark))
      << b.proc->transcript();
  EXPECT_EQ(b.proc->transcript().find("[res] busy"), std::string::npos) << b.proc->transcript();
  RecordProperty("resource_requests", io.requests);
}

}  // namespace
}  // namespace orvane_e2e
