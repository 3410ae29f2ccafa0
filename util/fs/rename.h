#pragma once
// Renames within one open directory that never replace by surprise, and where a path lies.

#include <string>

#include "util/base/fd.h"

/// rename(2) of from to to in dir that never replaces what is at to: where the filesystem can't
/// promise that, what is at to is looked at first. 0 or an errno.
int renameNew(int dir, const char* from, const char* to);

/// Swaps the entries at a and b in dir. Where the filesystem can't exchange, b is kept under the
/// name a + "-old" as a second link to it, a is renamed over b, and the kept b takes a's name: the
/// same end, one step at a time. 0 or an errno; after a failure of the last step b's old entry is
/// under a + "-old" and a's under b.
int exchangeEntries(int dir, const char* a, const char* b);

/// The name exchangeEntries keeps b under while it can't exchange.
std::string keptName(const std::string& a);

/// The path the open file or directory fd lies at now, as the kernel names it; empty, with errno
/// set, where it has none (removed, or beyond the process's root).
std::string pathOf(int fd);

/// Opens the directory at the resolved path (absolute, no link on the way) without following any
/// link, and only if it is still the directory of inode ino. Empty with errno set on failure
/// (ESTALE: another directory is there now).
UniqueFd openResolvedDir(const std::string& path, unsigned long long ino);

/// Opens the directory at the resolved path, whatever it is now, without following any link.
/// Empty with errno set on failure.
UniqueFd openResolvedPath(const std::string& path);
