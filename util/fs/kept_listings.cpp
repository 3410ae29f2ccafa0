#include "util/fs/kept_listings.h"

void KeptListings::keep(const Identity& id, Listing listing) {
  const size_t entries = listing.entries.size();
  if (entries > room_) return;
  // A directory kept twice (met again through a mount of it) keeps its first listing.
  if (kept_.emplace(id, std::move(listing)).second) room_ -= entries;
}

bool KeptListings::take(const Identity& id, Listing& listing) {
  auto it = kept_.find(id);
  if (it == kept_.end()) return false;
  listing = std::move(it->second);
  kept_.erase(it);
  return true;
}
