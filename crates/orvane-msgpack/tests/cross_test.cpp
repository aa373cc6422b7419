// Our bytes against an independent MessagePack implementation.
#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "orvane_core/hex.hpp"
#include "orvane_msgpack/msgpack.hpp"

using namespace orvane_msgpack;

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

// One row of the comparison table: the same value written by our encoder and by msgpack-cxx.
// `name` only labels a failure.
struct Value {
  std::string name;
  std::function<Status(Encoder&)> ours;
  std::function<void(Packer&)> theirs;
  // Reads the value back with our decoder; false when it does not match.
  std::function<bool(Decoder&)> check;
};

// Builds the table shared by all encodings under test. The lambdas run after this function has
// returned, so they capture numbers by value and larger data through shared pointers; a reference
// to a local here would dangle.
std::vector<Value> values() {
  std::vector<Value> v;
  // Each pair of neighbours sits on the two sides of a change of form: 127 and 128, 255 and 256,
  // 65535 and 65536, and the last 32-bit value with the first that needs eight bytes.
  for (std::uint64_t n :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{127}, std::uint64_t{128}, std::uint64_t{255},
        std::uint64_t{256}, std::uint64_t{65535}, std::uint64_t{65536}, std::uint64_t{4294967295u},
        std::uint64_t{4294967296u}, std::numeric_limits<std::uint64_t>::max()}) {
    v.push_back({"uint " + std::to_string(n), [n](Encoder& e) { return e.write_uint(n); },
                 [n](Packer& p) { p.pack_uint64(n); },
                 [n](Decoder& d) {
                   auto r = d.read_uint();
                   return r.ok() && *r == n;
                 }});
  }
  // 31 and 32 matter for str, which leaves its one-byte header there; bin changes form only at 256
  // and 65536.
  for (std::size_t n : {0, 1, 31, 32, 255, 256, 65535, 65536}) {
    // All lambdas of a row share this one buffer, and copying the row copies only the pointer.
    auto data = std::make_shared<std::vector<std::uint8_t>>(n);
    // The pattern repeats only after 256 bytes, so a payload shifted by a few bytes does not
    // compare equal.
    for (std::size_t i = 0; i < n; ++i) (*data)[i] = static_cast<std::uint8_t>(i * 7);
    v.push_back({"bin " + std::to_string(n), [data](Encoder& e) { return e.write_bin(*data); },
                 [data](Packer& p) {
                   p.pack_bin(static_cast<std::uint32_t>(data->size()));
                   p.pack_bin_body(reinterpret_cast<const char*>(data->data()),
                                   static_cast<std::uint32_t>(data->size()));
                 },
                 [data](Decoder& d) {
                   auto r = d.read_bytes();
                   // The form of std::equal with both ends compares the lengths too, so a
                   // truncated view fails.
                   return r.ok() && std::equal(r->begin(), r->end(), data->begin(), data->end());
                 }});
    auto text = std::make_shared<std::string>(n, 'x');
    v.push_back({"str " + std::to_string(n), [text](Encoder& e) { return e.write_str(*text); },
                 [text](Packer& p) {
                   p.pack_str(static_cast<std::uint32_t>(text->size()));
                   p.pack_str_body(text->data(), static_cast<std::uint32_t>(text->size()));
                 },
                 [text](Decoder& d) {
                   // Strings go through read_bytes because the decoder makes no difference between
                   // str and bin.
                   auto r = d.read_bytes();
                   return r.ok() && std::string(r->begin(), r->end()) == *text;
                 }});
  }
  // Only the header is written, without elements. That is enough for both packers and for our
  // header reads, which do not look past the count.
  for (std::uint32_t n : {0u, 15u, 16u, 65535u, 65536u}) {
    v.push_back({"array header " + std::to_string(n), [n](Encoder& e) { return e.write_array_header(n); },
                 [n](Packer& p) { p.pack_array(n); },
                 [n](Decoder& d) {
                   auto r = d.read_array_header();
                   return r.ok() && *r == n;
                 }});
    v.push_back({"map header " + std::to_string(n), [n](Encoder& e) { return e.write_map_header(n); },
                 [n](Packer& p) { p.pack_map(n); },
                 [n](Decoder& d) {
                   auto r = d.read_map_header();
                   return r.ok() && *r == n;
                 }});
  }
  // msgpack-cxx packs a whole-numbered double as an integer, where our float64
  // fields are always 0xcb; the table keeps to values it packs as float64.
  for (double x : {0.1, -2.5e-300, 1.5, -1e300, 1726000000.25, std::numeric_limits<double>::infinity()}) {
    v.push_back({"float64 " + std::to_string(x), [x](Encoder& e) { return e.write_f64(x); },
                 [x](Packer& p) { p.pack_double(x); },
                 [x](Decoder& d) {
                   auto r = d.read_f64();
                   // Plain == holds for infinity too but takes 0.0 and -0.0 as equal, so the sign
                   // is compared separately.
                   return r.ok() && std::signbit(*r) == std::signbit(x) && *r == x;
                 }});
  }
  v.push_back({"nil", [](Encoder& e) { return e.write_nil(); }, [](Packer& p) { p.pack_nil(); },
               [](Decoder& d) { return d.take_nil(); }});
  // The decoder has no read for bools, so the marker is checked by peeking and the value is then
  // skipped.
  v.push_back({"true", [](Encoder& e) { return e.write_bool(true); }, [](Packer& p) { p.pack_true(); },
               [](Decoder& d) { return d.peek() == std::uint8_t{0xc3} && d.skip_value_depth(0).ok(); }});
  v.push_back({"false", [](Encoder& e) { return e.write_bool(false); }, [](Packer& p) { p.pack_false(); },
               [](Decoder& d) { return d.peek() == std::uint8_t{0xc2} && d.skip_value_depth(0).ok(); }});
  // A message-like payload: [time, title, content, {"k": [1, nil]}, 32-byte stamp].
  v.push_back({"payload",
               [](Encoder& e) {
                 // The same 32 bytes as on the msgpack-cxx side below; the two lists must change
                 // together, step by step.
                 const std::vector<std::uint8_t> stamp(32, 0xab);
                 const std::uint8_t title[] = {'h', 'i'};
                 Status s = e.write_array_header(5);
                 // Each step runs only if the one before succeeded, so the status returned is that
                 // of the first failure.
                 if (s) s = e.write_f64(1726000000.5);
                 if (s) s = e.write_bin(title);
                 // Written as str while the title above is bin, so one payload carries both kinds.
                 if (s) s = e.write_str("hello over the mesh");
                 if (s) s = e.write_map_header(1);
                 if (s) s = e.write_str("k");
                 if (s) s = e.write_array_header(2);
                 if (s) s = e.write_uint(1);
                 if (s) s = e.write_nil();
                 if (s) s = e.write_bin(stamp);
                 return s;
               },
               [](Packer& p) {
                 const std::vector<char> stamp(32, static_cast<char>(0xab));
                 p.pack_array(5);
                 p.pack_double(1726000000.5);
                 p.pack_bin(2);
                 p.pack_bin_body("hi", 2);
                 p.pack(std::string("hello over the mesh"));
                 p.pack_map(1);
                 p.pack(std::string("k"));
                 p.pack_array(2);
                 p.pack_uint64(1);
                 p.pack_nil();
                 p.pack_bin(32);
                 p.pack_bin_body(stamp.data(), 32);
               },
               [](Decoder& d) { return d.skip_value_depth(0).ok() && d.at_end(); }});
  return v;
}

}  // namespace

TEST(CrossCheck, EncodedBytesMatchMsgpackCxx) {
  // Large enough for the longest row, 65536 payload bytes behind a five-byte header.
  std::vector<std::uint8_t> buf(70000);
  for (const auto& v : values()) {
    SCOPED_TRACE(v.name);
    // A new encoder starts at length 0, so each row overwrites the last one in the same buffer and
    // written() covers this row alone.
    Encoder e(buf);
    ASSERT_TRUE(v.ours(e).ok());
    msgpack::sbuffer sbuf;
    Packer p(&sbuf);
    v.theirs(p);
    const std::span<const std::uint8_t> theirs(reinterpret_cast<const std::uint8_t*>(sbuf.data()),
                                               sbuf.size());
    // Ends the test on a length difference, before two long hex texts are compared.
    ASSERT_EQ(e.len(), theirs.size());
    EXPECT_EQ(orvane_core::hex(e.written()), orvane_core::hex(theirs));

    // Decodes the bytes of the other implementation, not our own, so an error made alike in our
    // encoder and decoder cannot hide.
    Decoder d(theirs);
    EXPECT_TRUE(v.check(d));
  }
}

TEST(CrossCheck, MsgpackCxxReadsWhatWeSkip) {
  // Values msgpack-cxx builds from its own types, which our skip must walk.
  std::map<std::string, std::vector<std::uint64_t>> m = {{"a", {1, 300, 70000}}, {"bb", {}}};
  msgpack::sbuffer sbuf;
  msgpack::pack(sbuf, m);
  // Packed right behind the map, so the first read has to stop exactly at the map's last byte. The
  // strings cover both a length in the marker and, with 40 characters, a separate length byte.
  msgpack::pack(sbuf, std::vector<std::string>{"x", std::string(40, 'y')});
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(sbuf.data()), sbuf.size());
  Decoder d(bytes);
  auto first = d.read_raw_value();
  ASSERT_TRUE(first.ok());
  // Unpacking the slice on its own shows that it holds the complete map, with the empty list under
  // "bb".
  auto back = msgpack::unpack(reinterpret_cast<const char*>(first->data()), first->size());
  EXPECT_EQ(back.get().as<decltype(m)>(), m);
  // Continues where the first value ended and must use up the rest.
  ASSERT_TRUE(d.skip_value_depth(0).ok());
  EXPECT_TRUE(d.at_end());
}
