#pragma once
// The tree copy: lays a file, a link or a directory with everything below it over a destination.

#include <string>

#include "util/base/error.h"
#include "util/fs/status.h"

/// What a copy did beyond its failure, for the run's outcome.
struct CopyReport {
  /// The application was changed: something renamed into place, made or given a mode.
  bool changed = false;
  /// The application is wholly as it was or wholly updated. False where a failure left it partly
  /// updated, with a journal for the next run to finish it.
  bool whole = true;
  /// What a cut run's journal made this run do (recover.h's Recovery::what).
  std::string recovered = "none";
};

/// Copies src over dest, logging each step; stops at the first failure and returns it. Every
/// change is staged beside its target and committed by renames once all is staged and on disk: a
/// failure leaves dest as it was, and a journal lets the next run finish one that was cut off.
/// Below the two paths, every entry is reached from its parent directory's descriptor, never by
/// path text.
///
/// A source directory with a release manifest at its top is a release (util/copy/release.h): each
/// entry is checked against the manifest as it is staged, what the installed release had and this
/// one has not is removed, and with keyFile (a minisign public key file) the manifest must be
/// signed by that key.
[[nodiscard]] Error Copy(const std::string& src, const std::string& dest,
                         const std::string& keyFile, CopyReport& report);
[[nodiscard]] Error Copy(const std::string& src, const std::string& dest);
