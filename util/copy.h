#pragma once
// The tree copy: lays a file, a link or a directory with everything below it over a destination.

#include <string>

#include "util/base/error.h"
#include "util/fs/status.h"

/// Copies src over dest, logging each step; stops at the first failure and returns it. Every
/// change is staged beside its target and committed by renames once all is staged and on disk: a
/// failure leaves dest as it was, and a journal lets the next run finish one that was cut off.
/// Below the two paths, every entry is reached from its parent directory's descriptor, never by
/// path text.
[[nodiscard]] Error Copy(const std::string& src, const std::string& dest);
