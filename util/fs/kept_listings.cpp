#include "util/fs/kept_listings.h"

#include <string>
#include <utility>

namespace {

// The bytes that the entries and the order of listing hold.
size_t weightOf(const Listing& listing) {
  size_t bytes = listing.entries.capacity() * sizeof(FileStatus);
  bytes += listing.order.capacity() * sizeof(std::uint32_t);
  // A name that does not fit inside its string has an allocation of its own.
  const size_t inPlace = std::string().capacity();
  for (const FileStatus& entry : listing.entries)
    if (entry.name.capacity() > inPlace) bytes += entry.name.capacity() + 1;
  return bytes;
}

}  // namespace

void KeptListings::keep(const Identity& id, Listing listing) {
  // Its node in the map, with the node's link and cached hash, and the bucket that points to it.
  constexpr size_t kNode = sizeof(std::pair<const Identity, Kept>) + 3 * sizeof(void*);
  const size_t weight = kNode + weightOf(listing);
  if (weight > room_) return;
  // A directory kept twice (met again through a mount of it) keeps its first listing.
  if (kept_.emplace(id, Kept{std::move(listing), weight}).second) room_ -= weight;
}

bool KeptListings::take(const Identity& id, Listing& listing) {
  auto it = kept_.find(id);
  if (it == kept_.end()) return false;
  listing = std::move(it->second.listing);
  room_ += it->second.weight;
  kept_.erase(it);
  return true;
}
