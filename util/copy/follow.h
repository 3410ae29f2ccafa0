#pragma once
// Following a link in the destination, only across safe transitions.

#include <sys/stat.h>
#include <string>
#include <vector>

#include "util/base/error.h"
#include "util/base/fd.h"

/// Where the chain of links that starts at the link name in dir ends. Every link on the way must
/// sit in a directory owned by root, by the user the program runs as, or by the owner of the
/// chain's end: whoever owns a directory can swap its links at will, so only those owners may point
/// the run elsewhere. The link's own owner must pass the same test, and a directory that its group
/// or others may write is refused unless it is sticky. On success end is the directory that holds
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
