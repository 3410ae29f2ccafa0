#pragma once
// A stop asked for by a signal (SIGINT, SIGTERM): the run ends at the next safe point.

#include "util/base/error.h"

/// Catches SIGINT and SIGTERM from now on; a caught one is remembered, not acted on at once.
void watchStopSignals();

/// The failure that ends the run when a stop signal has arrived ("stopped by SIGTERM"); absent
/// otherwise. Cheap enough to ask before every entry and every chunk of a file.
[[nodiscard]] Error stopRequested();
