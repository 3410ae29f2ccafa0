#pragma once
// What one tree copy knows beyond the level it is at.

#include <sys/types.h>
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/base/error.h"
#include "util/base/fd.h"
#include "util/base/hash_queue.h"
#include "util/copy/follow.h"
#include "util/copy/transaction.h"
#include "util/fs/identities.h"
#include "util/fs/kept_listings.h"

struct Release;

/// A directory of the run's user's own that was lent its owner's write and search bits.
struct LentDir {
  UniqueFd fd;
  mode_t mode;  ///< the mode it gets back
  std::string shown;
};

struct CopyRun {
  /// The caller's file-creation mask: the copy runs under 0 and applies it itself.
  mode_t mask = 022;
  /// Every directory of the source tree, known before anything is written.
  Identities sourceDirs;
  /// The source directories the walk has entered.
  Identities entered;
  /// Source listings that the room check took, for the walk to use instead of listing again.
  KeptListings listings;
  /// The room check of a tree copy, waiting for the first change the walk stages: an update that
  /// changes nothing never needs it.
  struct PendingRoom {
    UniqueFd src, dest;  ///< the two tops
    std::string shown;   ///< the destination, for the message
  } room;
  /// A directory on each filesystem written to, for the final sync.
  std::vector<std::pair<dev_t, UniqueFd>> toSync;
  /// What the run has staged, to commit or to roll back.
  Transaction stage;
  /// Directories lent their owner's bits, in the order lent.
  std::vector<LentDir> lent;
  /// The release the staged tree is, where it has a manifest (release.h).
  std::unique_ptr<Release> release;
  /// The digest that the file being placed must have: its bytes are hashed as they are read.
  const std::array<unsigned char, 32>* expect = nullptr;
  /// The digests of small files, checked beside the walk; the verdict comes before the commit.
  HashQueue hashes;
  /// The destination's top directory (for a file, the directory that holds it), once open.
  Identity destTop{};
  /// Who could have staged the source's top (for a file, the directory that holds it), as a root
  /// run judges the destination's links by it (follow.h); none for other runs.
  StagedBy sourceStagedBy;
  /// Those, and who could have made the way to the destination's top: who owns a directory there
  /// may move what a root run made inside it, links included. What the top level of the walk
  /// starts from.
  StagedBy topStagedBy;
  /// Who, beside root, could have put what the run installs where the run read it: the way to the
  /// source's top and every directory and file of the source that the walk read (a root run only).
  /// Whether a root run may then start a program as root depends on it.
  StagedBy sourceFrom;
  bool sourceJudged = false;  ///< sourceFrom was taken: the source was opened
  /// A release's files get the set-ID bits its manifest lists, whoever staged them: the caller
  /// vouches for the key that signed it (place.cpp).
  bool setIdAsListed = false;
  /// The run's state directory, once the destination is taken (state_dir.h).
  const struct StateDir* state = nullptr;
};

/// Notes that the run writes to the filesystem dev, which holds the open file or directory fd. A
/// handle that can't be read (O_PATH) can't serve the sync and is passed over.
void noteWritten(CopyRun& run, int fd, dev_t dev);

/// Whether the filesystem dev is noted for the sync.
bool isNoted(const CopyRun& run, dev_t dev);

/// Puts everything the run wrote on disk, one filesystem at a time. Failures read
/// "sync shown: reason".
[[nodiscard]] Error syncWritten(CopyRun& run, const std::string& shown);

/// Runs the pending room check, once, before the first change is staged: "copy D: not enough
/// room: ..." (room.h) when the update does not fit, logged.
[[nodiscard]] Error checkRoomFirst(CopyRun& run);

/// Gives every lent directory its mode back, the last lent first. Returns the first failure,
/// "chmod shown: reason", after trying them all.
[[nodiscard]] Error giveBackLent(CopyRun& run);
