/*
 * Writes and reads the record kept with an installed release, and takes a release number from a
 * trusted comment. releaseRecordText writes the head, the number line, an "i" line per identity in
 * the map's path order, then the manifest text unchanged. parseReleaseRecord reads the header
 * lines back until "manifest" and requires exactly one number line. It then parses the rest with
 * parseManifest and refuses identities that name no file entry. readNumber and wordsOf give the
 * strict numbers and splitting both readers rely on.
 */
#include "util/base/release_record.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

constexpr std::string_view kHead = "refitter release 1";

// The decimal number word, all of it, into out; false for anything else (a sign, a space, an
// overflow, nothing).
bool readNumber(std::string_view word, unsigned long long& out) {
  // Twenty digits is the length of the largest value, so longer words, leading zeros included, are
  // refused.
  if (word.empty() || word.size() > 20) return false;
  unsigned long long value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Adding digit to ten times value stays in range only if value <= (max - digit) / 10:
    // "18446744073709551615" passes and "18446744073709551616" fails at its last digit.
    if (value > (~0ULL - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// The words of line, split at single spaces: an empty word (two spaces, a space at an end) is kept,
// so that the line is refused.
std::vector<std::string_view> wordsOf(std::string_view line) {
  std::vector<std::string_view> words;
  for (size_t at = 0;;) {
    const size_t space = line.find(' ', at);
    // Past the last space, space - at is clamped by substr to the rest; "" gives one empty word,
    // so words[0] always exists.
    words.push_back(line.substr(at, space - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  return words;
}

}  // namespace

std::string releaseRecordText(const ReleaseRecord& record) {
  std::string text(kHead);
  text.append("\nnumber ");
  text.append(record.number ? std::to_string(*record.number) : std::string("-"));
  text.push_back('\n');
  for (const auto& [path, id] : record.identities) {
    text.append("i ")
        .append(std::to_string(static_cast<unsigned long long>(id.ino)))
        .append(" ")
        .append(std::to_string(id.ctime))
        .append(" ")
        .append(std::to_string(static_cast<long long>(id.size)))
        .append(" ")
        .append(escapeMtree(manifestShown(path)))
        .append("\n");
  }
  text.append("manifest\n");
  text.append(record.manifestText);
  return text;
}

Error parseReleaseRecord(std::string_view text, std::string_view shown, ReleaseRecord& out) {
  ReleaseRecord record;
  auto bad = [&](std::string_view why) { return pathError("verify", shown, why); };
  size_t at = 0;
  size_t lineNo = 0;
  bool numbered = false;
  for (;;) {
    const size_t end = text.find('\n', at);
    // Header lines need their newline, so a text without a "manifest" line ends here.
    if (end == std::string_view::npos) return bad("the record is cut short");
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++lineNo;
    if (lineNo == 1) {
      if (line != kHead) return bad("not a release record of this program");
      continue;
    }
    if (line == "manifest") break;
    const std::vector<std::string_view> words = wordsOf(line);
    // A second number line matches neither case and is an unreadable line.
    if (words[0] == "number" && words.size() == 2 && !numbered) {
      numbered = true;
      unsigned long long n = 0;
      if (words[1] == "-") continue;
      // Bounded to the largest long long so that the cast keeps the value.
      if (!readNumber(words[1], n) || n > 0x7fffffffffffffffULL)
        return bad("unreadable release number");
      record.number = static_cast<long long>(n);
      continue;
    }
    if (words[0] == "i" && words.size() == 5) {
      unsigned long long ino = 0, ctime = 0, size = 0;
      std::string name;
      if (!readNumber(words[1], ino) || !readNumber(words[2], ctime) ||
          !readNumber(words[3], size) || ctime > 0x7fffffffffffffffULL ||
          size > 0x7fffffffffffffffULL || !unescapeMtree(words[4], name) || !name.starts_with("./"))
        return bad("unreadable identity at line " + std::to_string(lineNo));
      InstalledIdentity id{static_cast<ino_t>(ino), static_cast<long long>(ctime),
                           static_cast<off_t>(size)};
      // Keyed on the unescaped name less its "./"; a repeated name fails here.
      if (!record.identities.emplace(name.substr(2), id).second)
        return bad("two identities for one file at line " + std::to_string(lineNo));
      continue;
    }
    return bad("unreadable line " + std::to_string(lineNo));
  }
  if (!numbered) return bad("the record has no release number line");
  // Everything after the "manifest" line, which may be empty.
  record.manifestText = std::string(text.substr(at));
  if (auto err = parseManifest(record.manifestText, shown, record.manifest)) return err;
  // An identity names a file of the manifest, or it is not the record of that manifest.
  for (const auto& [path, id] : record.identities) {
    const ManifestEntry* entry = record.manifest.find(path);
    if (!entry || entry->kind != ManifestEntry::Kind::file)
      return bad("an identity for what the manifest has no file of");
  }
  out = std::move(record);
  return {};
}

std::optional<long long> releaseNumberOf(std::string_view comment) {
  std::optional<long long> found;
  size_t at = 0;
  while (at < comment.size()) {
    const size_t end = comment.find_first_of(" \t", at);
    const std::string_view word = comment.substr(at, end - at);
    at = end == std::string_view::npos ? comment.size() : end + 1;
    if (!word.starts_with("release=")) continue;
    unsigned long long n = 0;
    // A second release= word, or one whose value is not a plain number ("release=", "release=-1"),
    // gives no number at all rather than being skipped.
    if (found || !readNumber(word.substr(8), n) || n > 0x7fffffffffffffffULL) return std::nullopt;
    found = static_cast<long long>(n);
  }
  return found;
}
