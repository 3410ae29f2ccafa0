#pragma once
// What a copy may keep of its source's owner: the set-ID bits it may carry, and whose word a link
// it makes is.

#include <sys/stat.h>
#include <sys/types.h>

/// mode less the set-user-ID and set-group-ID bits that the source's owner could not have given a
/// file owned as copy is: they stay where the source's owner is root or is the copy's owner (its
/// group, for set-group-ID). A root run must not turn an ordinary user's staged file into a
/// set-user-ID root program.
mode_t grantableMode(mode_t mode, const struct stat& source, const struct stat& copy);

/// Whether the owner uid and group gid of a file could read the file of status source: a copy
/// handed to them must not give them what they could not read.
bool readableBy(const struct stat& source, uid_t uid, gid_t gid);

/// The owner a run as self gives the link it makes of the source link of status link, found in the
/// source directory of status holder: whoever chose its target, the link's own owner or else the
/// directory's (who may swap its links), where that is neither root nor self; (uid_t)-1 where the
/// link stays the run's own. A root run's link would be root's otherwise, and a link of root's in a
/// directory of root's is followed wherever it leads: an ordinary user's staged link must only
/// lead a later run where that user's own would.
uid_t linkAuthor(const struct stat& link, const struct stat& holder, uid_t self);
