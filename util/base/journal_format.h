#pragma once
// The text of a run's journal: lines in, records out, and records out as lines. No I/O, and no
// input, however damaged, makes it abort: what it can't read is a failure value.
//
// A journal is written by appending lines, each ended by a newline, so that a run cut during a
// write leaves at most a last line without one; that line is not read. Text fields (paths, names)
// start with '=' and have every byte at or below a space, '%' and DEL written as %XX.
//
//   refitter journal 2
//   for =KEY                      the destination's resolved path the journal is for
//   prefix =PREFIX                the start of every temporary name the run makes
//   d INDEX INODE =PATH           a directory the run stages in: its resolved path and inode
//   n DIR =TEMP                   a temporary name about to be made in directory DIR
//   i DIR =TEMP INODE KIND        what was made under it ('d' a directory, '-' anything else)
//   l DIR OLD LENT                a directory lent its owner's bits: its mode before and after
//   c KIND DIR =TEMP =NAME NEW OLD MODE UID GID SIZE MTIME
//                                 a change to commit: 'A' add, 'R' replace (OLD the replaced
//                                 entry's inode), 'M' a mode given (MODE, octal) to NAME, the file
//                                 of inode NEW, length SIZE and modification time MTIME (in
//                                 nanoseconds) when seen; UID and GID the source's owner, for the
//                                 set-ID rule; 'X' a removal (NAME, of inode OLD, moved aside to
//                                 TEMP and removed from there), 'E' an empty directory's removal
//                                 (NAME, of inode OLD, no TEMP) once the update is on disk
//   commit COUNT                  the COUNT changes above are on disk and may be renamed into place
//   undone                        a failure after the commit line was undone, and that is on disk:
//                                 the journal is one of a run cut while staging again

#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct JournalDir {
  unsigned long long ino = 0;
  std::string path;  ///< resolved: absolute, no link, no "." or ".." on the way
};

struct JournalTemp {
  size_t dir = 0;
  std::string name;
  std::optional<unsigned long long> ino;  ///< once made and recorded
  bool isDir = false;
};

struct JournalLent {
  size_t dir = 0;
  mode_t old = 0, lent = 0;
};

struct JournalChange {
  char kind = 'A';  ///< 'A', 'R', 'M', 'X' or 'E'
  size_t dir = 0;
  std::string temp, name;
  unsigned long long staged = 0, old = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  long long size = 0, mtime = 0;  ///< for a mode: the file as it was seen
};

/// Everything one journal says.
struct JournalRecords {
  std::string key;
  std::string prefix;
  std::vector<JournalDir> dirs;
  std::vector<JournalTemp> temps;
  std::vector<JournalLent> lent;
  std::vector<JournalChange> changes;
  bool committed = false;  ///< the commit line was written, after all its changes, and not undone
};

/// The journal's first lines: its head, the key and the prefix.
std::string journalHead(std::string_view key, std::string_view prefix);
std::string journalDirLine(size_t index, unsigned long long ino, std::string_view path);
std::string journalTempLine(size_t dir, std::string_view temp);
std::string journalMadeLine(size_t dir, std::string_view temp, unsigned long long ino, bool isDir);
std::string journalLentLine(size_t dir, mode_t old, mode_t lent);
std::string journalChangeLine(const JournalChange& change);
std::string journalCommitLine(size_t count);
std::string journalUndoneLine();

/// The records of text, or nullopt with why set to what is wrong. Every index names a directory
/// listed before it, every name is a single entry (never "", "." or ".."), every temporary name
/// starts with the prefix, which starts with ".refitter-stage-", and every path is resolved.
std::optional<JournalRecords> parseJournal(std::string_view text, std::string& why);

/// Whether name is one entry of a directory: not empty, not "." or "..", and without '/' or NUL.
bool isOneName(std::string_view name);

/// Whether path is absolute and resolved: "/" alone, or "/" and single names joined by "/".
bool isResolvedPath(std::string_view path);

/// The names the program keeps for itself in a destination directory: a source entry named so is
/// never installed.
bool isReservedName(std::string_view name);
