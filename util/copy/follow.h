#pragma once
// Following a link in the destination, only across safe transitions.

#include <sys/stat.h>
#include <string>
#include <vector>

#include "util/base/error.h"
#include "util/base/fd.h"
#include "util/fs/status.h"

/// Where the chain of links that starts at the link name in dir ends. Every link on the way must
/// sit in a directory owned by root, by the user the program runs as, or by the owner of the
/// chain's end: whoever owns a directory can swap its links at will, so only those owners may point
/// the run elsewhere. A directory that its group or others may write is refused, unless it is
/// sticky and the link's own owner passes the same test. On success end is the directory that holds
/// the end, endName its name in it ("." for end itself) and st its status, never a link's. Failures
/// read "open shown: reason".
[[nodiscard]] Error followLink(int dir, const std::string& name, const std::string& shown,
                               UniqueFd& end, std::string& endName, struct stat& st);

/// The safe-transition rule for one link on the way, of status link in a directory of status
/// holder, for a run as the user self: the reason it is not followed, or null when it may be, with
/// the owners who must then own the chain's end added to mustOwnEnd.
const char* linkRefusal(const struct stat& holder, const struct stat& link, uid_t self,
                        std::vector<uid_t>& mustOwnEnd);

/// The reason a chain whose end has status end is not followed, given the owners that its links
/// required (linkRefusal); null when every one of them owns the end.
const char* endRefusal(const struct stat& end, const std::vector<uid_t>& mustOwnEnd);

/// Who, beside root and the user the run is, could have put a staged entry where it is: the
/// owners of the staged directories on its way and its own, or anyone, where one of those its group
/// or others may write (an entry its group or others may write, for a file). The staged tree
/// decides what lands in the application anyway; where a destination link leads out of it, those
/// users must own the end: a link that an earlier run made of one of their staged trees is
/// root's, and would otherwise take their next tree wherever it led.
struct StagedBy {
  std::vector<uid_t> owners;
  bool anyone = false;

  /// Adds what the status st of a staged directory on the way, or of the entry, tells.
  void add(const struct stat& st, uid_t self);
  void add(const StagedBy& other);
  /// Adds who could have moved a directory into its parent: whoever may write a directory may
  /// rename it, and a parent that others may write takes it from anyone, sticky or not (a run's
  /// copy of a user's tree, root's but writable by them, put into /var/tmp, would pass for
  /// root's). dirShared, parentShared: whether group or others may write each.
  void addMoved(bool dirShared, bool parentShared) {
    anyone = anyone || (dirShared && parentShared);
  }
  bool nobody() const { return !anyone && owners.empty(); }
};

/// Who could have staged the directory dir, going up by ".." to "/": the staged tree is only as
/// much root's as the path that leads to it. A run's own copy of a user's tree is root's, and a
/// user who may rename beside it may make it the next staged tree. Where the way up can't be
/// taken, anyone.
StagedBy stagedAbove(int dir, uid_t self);

/// The reason the end of a followed destination link may not take what by staged: null where by
/// is nobody, where the end lies at or below the destination's top (of identity top; none where
/// its inode is 0), the end being the directory at or that holds it, or where everyone in by owns
/// the end, of status end, and, for a file, which is replaced in its directory, endHolder too.
const char* stagedRefusal(const StagedBy& by, int at, const Identity& top, const struct stat& end,
                          const struct stat* endHolder = nullptr);
