#pragma once
// Listings of directories taken ahead of the walk and kept for it, so that a tree looked over
// before it is copied has each entry's status taken once.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "util/fs/identities.h"
#include "util/fs/status.h"

/// One directory's entries with their status, and the order of their names in bytes.
struct Listing {
  std::vector<FileStatus> entries;
  std::vector<std::uint32_t> order;
};

/// Listings by the identity of the directory they were taken of. Bounded: past a number of
/// entries in all, a listing is not kept, and whoever wants it lists the directory again.
class KeptListings {
 public:
  explicit KeptListings(size_t maxEntries = 100000) : room_(maxEntries) {}

  /// Keeps the listing of the directory id, if there is room for its entries.
  void keep(const Identity& id, Listing listing);

  /// Moves the listing kept for id into listing and forgets it; false where none was kept.
  bool take(const Identity& id, Listing& listing);

 private:
  std::unordered_map<Identity, Listing, IdentityHash> kept_;
  size_t room_;
};
