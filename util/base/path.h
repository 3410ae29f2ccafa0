#pragma once
// Lexical path handling: texts with "/" as separator, never looked up on disk.

#include <deque>
#include <string>
#include <string_view>
#include <utility>

/// The shortest lexically equal path: runs of "/" become one, "." elements go, "x/.." pairs go,
/// ".." at the start of a rooted path goes, a trailing "/" goes; an empty result is ".".
std::string cleanPath(std::string_view path);

/// dir and name with one "/" between them, cleaned; an empty dir gives the name alone.
std::string joinPath(std::string_view dir, std::string_view name);

/// The directory that holds path: its text up to the last "/", cleaned ("." when there is no "/").
std::string dirPath(std::string_view path);

/// The last element of path, trailing "/" ignored.
std::string_view baseName(std::string_view path);

/// path split into the directory that holds its last element and that element, as written:
/// "a/b" gives "a" and "b", "b" gives "." and "b", "/b" gives "/" and "b".
std::pair<std::string, std::string> splitLast(const std::string& path);

/// Puts the elements of path (split at every "/", empty ones kept) in front of those in todo, for
/// a walk that looks them up one by one and meets a link's target on the way.
void prependElements(std::deque<std::string>& todo, const std::string& path);
