#pragma once
// A release's manifest: the text that lists every entry of a staged tree, read into entries. No
// I/O, and no input, however damaged, makes it abort or work beyond a bound: what it can't read is
// a failure value.
//
// The text is the mtree(5) form that bsdtar writes for
//
//   bsdtar --format=mtree --options='!all,type,mode,link,size,sha256' -cf MANIFEST -C TREE .
//
//   #mtree                                          the first line, always
//   . mode=755 type=dir                             the top, first of all entries
//   ./a mode=644 type=file size=3 sha256digest=HEX  a file: its size and its SHA-256 (64 hex)
//   ./l mode=777 type=link link=sub\040dir          a link and its target
//   ./sub\040dir mode=755 type=dir                  a directory, listed before what it holds
//
// and what mtree readers also take: comment and blank lines, "/set KEY=VALUE..." (defaults for
// the entries after it), "/unset KEY..." and "/unset all", the keyword sha256 for sha256digest,
// a line that ends in a backslash going on at the next one. Names and link targets are written
// with every byte that is not printable ASCII, and the space, "#", "=" and the backslash, as a
// backslash and three octal digits (escapeMtree); a name is split into elements once unescaped,
// so "\057" separates them as "/" does.
//
// Everything else is refused, so that no two readers can see different trees in one manifest: an
// unknown keyword, one given twice on a line, a value not of its form, a name not of the form
// "./a/b" (no empty, "." or ".." element, no NUL byte), a name listed twice, an entry whose
// parent is not a directory listed before it, a kind without what it needs (a type and a mode;
// for a file its size and digest, for a link its target) or with what it has not (a size, a
// digest or a target on any other kind), the program's own names at the top, a comment that
// goes on at the next line, a line or a manifest beyond its bound, and a text whose last line has
// no newline (a manifest cut short could otherwise read as a shorter link target).

#include <sys/types.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/base/error.h"

/// The names that the program reserves at the top of a staged tree: the manifest, and its
/// signature.
inline constexpr char kManifestName[] = ".refitter-manifest";
inline constexpr char kSignatureName[] = ".refitter-manifest.minisig";

/// The most entries one manifest may list, and the most bytes one of its lines may take,
/// continuations included. A path of the kernel's longest (4096 bytes) takes at most four times
/// that once escaped, and so does a link target.
inline constexpr size_t kManifestMaxEntries = 1'000'000;
inline constexpr size_t kManifestMaxLine = 256 * 1024;

struct ManifestEntry {
  enum class Kind { file, dir, link, fifo, socket, block, character };
  std::string path;  ///< relative to the top, unescaped, elements joined by '/'; "" for "."
  Kind kind = Kind::file;
  mode_t mode = 0;                         ///< the 07777 bits
  off_t size = 0;                          ///< files only
  std::string link;                        ///< links only, unescaped
  std::array<unsigned char, 32> sha256{};  ///< files only
};

class Manifest;

/// Reads text, a manifest that messages call shown (the path it was read from), into out. A
/// failure reads "verify SHOWN: line N: reason", N the line (the first of a continued one) where
/// the first fault is; out is then left as it was.
[[nodiscard]] Error parseManifest(std::string_view text, std::string_view shown, Manifest& out);

/// A manifest's entries, each path once, a directory before what it holds.
class Manifest {
 public:
  /// The entry of path (as ManifestEntry::path), or none. O(log n).
  const ManifestEntry* find(std::string_view path) const;
  /// In the manifest's order: "." first, each directory before its entries.
  const std::vector<ManifestEntry>& entries() const { return entries_; }

 private:
  friend Error parseManifest(std::string_view text, std::string_view shown, Manifest& out);
  std::vector<ManifestEntry> entries_;
  std::vector<std::uint32_t> byPath_;  // indices into entries_, sorted by path
};

/// The type keyword's value for kind: "file", "dir", "link", "fifo", "socket", "block", "char".
std::string_view kindName(ManifestEntry::Kind kind);

/// An entry's path as messages show it, the way the manifest names it before escaping: "." for
/// the top, "./a/b" for "a/b".
std::string manifestShown(std::string_view path);

/// text as bsdtar writes names and link targets: every byte that is not printable ASCII, and the
/// space, "#", "=" and the backslash, as a backslash and three octal digits ("a b" gives
/// "a\040b").
std::string escapeMtree(std::string_view text);

/// The bytes that text, written as escapeMtree writes, stands for, put in out. False, out
/// unspecified, for a text that escapeMtree could not have written: a backslash not followed by
/// three octal digits of at most 0377, or a byte that it escapes standing as it is. An escape of
/// a byte that needs none ("\141" for "a") is read.
[[nodiscard]] bool unescapeMtree(std::string_view text, std::string& out);
