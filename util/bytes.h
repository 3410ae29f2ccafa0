#pragma once
// Moving the bytes of one open file into another.

#include <string>

#include "util/error.h"

/// Copies from the current offset of in to its end into out, streaming: an in-kernel copy where
/// the system offers one, else a read/write loop. src and dest name the files in messages
/// ("read <src>: ...", "write <dest>: ...").
[[nodiscard]] Error copyBytes(int in, const std::string& src, int out, const std::string& dest);
