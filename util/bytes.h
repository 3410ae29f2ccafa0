#pragma once
// Moving the bytes of one open file into another.

#include <string>
#include <sys/stat.h>

#include "util/error.h"

/// Copies all of in, from its start to its end, into out (empty, at offset 0), streaming: an
/// in-kernel copy where the system offers one, else a read/write loop. inSt is the status of in
/// taken when it was opened: holes of a sparse source stay holes, and a file that grows meanwhile
/// is copied at least up to the length it had then. Stops early when a stop signal arrives. src and dest name the
/// files in messages ("read <src>: ...", "write <dest>: ...").
[[nodiscard]] Error copyBytes(int in, const std::string& src, const struct stat& inSt, int out,
                              const std::string& dest);
