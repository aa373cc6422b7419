/*
 * Derives the hashes a node is addressed by, all of them truncated SHA-256 digests. An aspect
 * string becomes a 10-byte name hash, which is hashed again with the identity hash, or alone for a
 * plain destination, into 16 bytes. Loading an identity recomputes the whole set.
 */
#include "orvane_node/own_destinations.hpp"

#include <cstring>

#include "orvane_id/hash.hpp"

namespace orvane_node {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <std::size_t N>
std::array<std::uint8_t, N> head(const orvane_id::Digest& d) {
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), d.data(), N);
  return out;
}

}  // namespace

NameHash name_hash(std::string_view aspect) { return head<10>(orvane_id::sha256_compute(bytes_of(aspect))); }

// The hashed input is the 10 name bytes, then the 16 identity bytes, 26 in all; swapping them
// gives another address.
Hash16 destination_hash(const NameHash& name, const Hash16& identity_hash) {
  std::array<std::uint8_t, 26> in{};
  std::memcpy(in.data(), name.data(), name.size());
  std::memcpy(in.data() + name.size(), identity_hash.data(), identity_hash.size());
  return head<16>(orvane_id::sha256_compute(in));
}

Hash16 plain_destination_hash(std::string_view aspect) {
  const NameHash n = name_hash(aspect);
  return head<16>(orvane_id::sha256_compute(n));
}

Hash16 path_hash(std::string_view path) { return head<16>(orvane_id::sha256_compute(bytes_of(path))); }

void OwnDestinations::compute(const Hash16& identity_hash) {
  for (std::size_t k = 0; k < kDestKinds; ++k) {
    names_[k] = name_hash(kDestAspects[k]);
    hashes_[k] = destination_hash(names_[k], identity_hash);
  }
  path_request_ = plain_destination_hash(kPathRequestAspect);
}

void OwnIdentity::load(Stored stored) {
  keys_.emplace(orvane_id::Identity::from_stored(stored));
  public_key_ = keys_->public_key();
  hash_ = keys_->hash();
  // Needs hash_ from the new keys, so it runs last.
  destinations_.compute(hash_);
}

}  // namespace orvane_node
