#pragma once
// The tree copy: lays a file, a link or a directory with everything below it over a destination.

#include <string>

#include "util/base/error.h"
#include "util/fs/status.h"

/// What the caller asks of a copy beyond its two paths.
struct CopyAsk {
  /// A minisign public key file: the source must be a release whose manifest it signed.
  std::string keyFile;
  /// The key is one the administrator's policy names: a release's files get the set-ID bits its
  /// manifest lists, whoever staged them. Without it, a listed bit that the set-ID rule would take
  /// away fails the run.
  bool setIdAsListed = false;
};

/// What a copy did beyond its failure, for the run's outcome.
struct CopyReport {
  /// The application was changed: something renamed into place, made or given a mode.
  bool changed = false;
  /// The application is wholly as it was or wholly updated. False where a failure left it partly
  /// updated, with a journal for the next run to finish it.
  bool whole = true;
  /// What a cut run's journal made this run do (recover.h's Recovery::what).
  std::string recovered = "none";
  /// The staged tree was a release whose signature a key checked: every byte is its publisher's.
  bool verified = false;
  /// A root run's source, judged once opened: nobody but root could have staged any of what the
  /// run read (follow.h's StagedBy, from "/" down and through every directory and file read).
  bool sourceRootsAlone = false;
  /// Otherwise who could have: "uid N" (the first such owner) or "any user"; empty where the source
  /// was not judged.
  std::string stagedBy;
};

/// Copies src over dest, logging each step; stops at the first failure and returns it. Every
/// change is staged beside its target and committed by renames once all is staged and on disk: a
/// failure leaves dest as it was, and a journal lets the next run finish one that was cut off.
/// Below the two paths, every entry is reached from its parent directory's descriptor, never by
/// path text.
///
/// A source directory with a release manifest at its top is a release (util/copy/release.h): each
/// entry is checked against the manifest as it is staged, what the installed release had and this
/// one has not is removed, and with ask.keyFile the manifest must be signed by that key.
[[nodiscard]] Error Copy(const std::string& src, const std::string& dest, const CopyAsk& ask,
                         CopyReport& report);
[[nodiscard]] Error Copy(const std::string& src, const std::string& dest);
