#pragma once
// Following a link in the destination, only across safe transitions.

#include <string>
#include <sys/stat.h>

#include "util/error.h"
#include "util/fd.h"

/// Where the chain of links that starts at the link name in dir ends. Every link on the way must sit
/// in a directory owned by root, by the user the program runs as, or by the owner of the chain's
/// end: whoever owns a directory can swap its links at will, so only those owners may point the run
/// elsewhere. A directory that its group or others may write is refused, unless it is sticky and
/// the link's own owner passes the same test. On success end is the directory that holds the end, endName its name in it ("." for
/// end itself) and st its status, never a link's. Failures read "open shown: reason".
[[nodiscard]] Error followLink(int dir, const std::string& name, const std::string& shown, UniqueFd& end,
                               std::string& endName, struct stat& st);
