#pragma once
// Moving the bytes of one open file into another.

#include <string>

#include "util/error.h"

/// Copies all of in, from its start to its end, into out (empty, at offset 0), streaming: an
/// in-kernel copy where the system offers one, else a read/write loop. Holes of a sparse source
/// stay holes. src and dest name the files in messages ("read <src>: ...", "write <dest>: ...").
[[nodiscard]] Error copyBytes(int in, const std::string& src, int out, const std::string& dest);
