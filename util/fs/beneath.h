#pragma once
// Reaching one entry of a directory from the directory's descriptor: the kernel looks up that one
// name in that directory and nothing else, and never follows a link there.

#include <sys/types.h>
#include <string>

#include "util/base/fd.h"

/// Opens the entry name (one path element) of the directory dir, close-on-exec. A link at name is
/// refused with ELOOP, a name that would leave dir (with "/" or "..") with EXDEV. Empty on failure,
/// errno tells why.
UniqueFd openBeneath(int dir, const char* name, int flags, mode_t mode = 0);

/// openBeneath where the kernel lacks openat2: the same refusals for a name of one element, by
/// openat with O_NOFOLLOW. What openBeneath falls back to; callable alone so that it can be tried.
UniqueFd openOneBeneath(int dir, const char* name, int flags, mode_t mode = 0);

/// openBeneath for a directory: for reading, or, where its mode lets the run search it but not
/// read it, as a handle (O_PATH) that serves for reaching its entries all the same.
UniqueFd openDirBeneath(int dir, const char* name);

/// O_NOATIME where the run may ask it for the file of status st (its owner, or root), else 0:
/// reading must not dirty what the copy only looks at.
int noAtimeFor(const struct stat& st);

/// Reads the target text of the link name in dir. False on failure, errno tells why.
bool readLinkAt(int dir, const char* name, std::string& target);

/// Gives the entry open as the handle fd (O_PATH, so a node or a file opened without touching its
/// contents) mode, through /proc: a name swapped meanwhile gets nothing. 0 or an errno.
int chmodHandle(int fd, mode_t mode);
