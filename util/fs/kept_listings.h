#pragma once
// Listings of directories taken ahead of the walk and kept for it, so that a tree looked over
// before it is copied has each entry's status taken once, as far as a budget of memory allows.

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

/// Listings by the identity of the directory they were taken of, within a budget of bytes: a
/// listing that would take the kept ones past it is not kept, and whoever wants it lists the
/// directory again, once. A listing weighs what it holds in memory: its records and its order as
/// allocated, the names too long to sit inside their records, and its place in the map.
class KeptListings {
 public:
  /// Some twenty thousand entries of short names, against the megabyte or two that the walk
  /// itself takes: the memory of a run stays the same whatever the size of the tree.
  static constexpr size_t kBudget = size_t{8} << 20;

  explicit KeptListings(size_t budget = kBudget) : room_(budget) {}

  /// Keeps the listing of the directory id, if its weight fits what is left of the budget.
  void keep(const Identity& id, Listing listing);

  /// Moves the listing kept for id into listing and forgets it, its weight given back to the
  /// budget; false where none was kept.
  bool take(const Identity& id, Listing& listing);

 private:
  struct Kept {
    Listing listing;
    size_t weight;
  };
  std::unordered_map<Identity, Kept, IdentityHash> kept_;
  size_t room_;
};
