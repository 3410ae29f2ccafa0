#pragma once
// The set-ID rule: which set-user-ID and set-group-ID bits a copy may keep.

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
