// What arrives on a link: the request's signalling, a proof, the RTT and
// identify plaintexts, a request, and tokens under a fixed key.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz_input.hpp"
#include "orvane_crypto/hmac.hpp"
#include "orvane_link/handshake.hpp"
#include "orvane_link/request.hpp"
#include "orvane_link/token.hpp"

// The first byte picks the parser and the rest is its input. Most results are dropped, since
// reaching the end without a crash is the test; two cases also abort when a result lies outside
// its buffer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ol = orvane_link;
  orvane_fuzz::Input in(data, size);
  const std::uint8_t which = in.byte();
  const std::span<const std::uint8_t> body = in.rest();
  static const std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                    12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                    23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  // Taken from the front of the same bytes the parser gets; a short body leaves the tail zero.
  ol::LinkId id{};
  for (std::size_t i = 0; i < id.size() && i < body.size(); ++i) id[i] = body[i];
  switch (which % 7) {
    case 0: (void)ol::parse_request_signalling(body); break;
    case 1: {
      std::array<std::uint8_t, 64> key{};
      key[40] = 9;
      (void)ol::verify_link_proof(id, key, body);
      break;
    }
    case 2: {
      auto r = ol::parse_rtt_payload(body);
      // Only a value that parsed is passed on.
      if (r.ok()) (void)ol::peer_rtt_ms(r.value());
      break;
    }
    case 3: (void)ol::verify_link_identify(body, id); break;
    case 4: {
      auto r = orvane_link::request::parse_request(body);
      // The request's data must be a view into `body`, so both its ends are compared with the
      // body's.
      if (r && r->data &&
          (r->data->data() < body.data() || r->data->data() + r->data->size() > body.data() + body.size()))
        std::abort();
      break;
    }
    case 5:
    case 6: {
      std::array<std::uint8_t, 600> out{};
      // Remainder 5 uses the whole 32-byte key, 6 its first 16 bytes.
      const std::span<const std::uint8_t> k = which % 7 == 5 ? std::span<const std::uint8_t>(kKey)
                                                             : std::span<const std::uint8_t>(kKey).first(16);
      // A token whose MAC holds, so the cipher and the padding are reached.
      std::array<std::uint8_t, 600> token{};
      // Leaves room for the 32-byte MAC, so bodies over 568 bytes are skipped.
      if (body.size() + 32 > token.size()) break;
      std::copy(body.begin(), body.end(), token.begin());
      // Computed with the same `k` that is passed for both keys below; otherwise decryption would
      // stop at the MAC.
      const auto mac = orvane_crypto::hmac_sha256(k, body);
      std::copy(mac.begin(), mac.end(), token.begin() + static_cast<std::ptrdiff_t>(body.size()));
      auto n = ol::token_decrypt(k, k, std::span<const std::uint8_t>(token.data(), body.size() + 32), out);
      if (n.ok() && n.value() > out.size()) std::abort();
      break;
    }
  }
  return 0;
}
