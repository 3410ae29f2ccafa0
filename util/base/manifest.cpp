#include "util/base/manifest.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>

namespace {

using Kind = ManifestEntry::Kind;

constexpr std::string_view kHead = "#mtree";

// The keywords read, each a bit of Fields::given; sha256 and sha256digest are one.
enum Key : unsigned { kType, kMode, kSize, kLink, kDigest, kKeys };

constexpr unsigned bit(Key key) { return 1u << key; }

// What one line, or the /set lines so far, give an entry.
struct Fields {
  unsigned given = 0;
  Kind kind = Kind::file;
  mode_t mode = 0;
  off_t size = 0;
  std::string link;
  std::array<unsigned char, 32> digest{};
};

// A fault and the line it is on: kept back until the entries before it are checked, so that the
// first fault of the text is the one told, whichever check finds it.
struct Fault {
  size_t line = 0;
  std::string reason;
};

bool isSpace(char c) { return c == ' ' || c == '\t'; }

bool isEscaped(unsigned char c) {
  return c <= ' ' || c >= 0x7f || c == '#' || c == '=' || c == '\\';
}

// A value or keyword as messages show it: quoted, and cut where a damaged line would make a
// message of thousands of bytes.
std::string quoted(std::string_view text) {
  constexpr size_t kShown = 80;
  std::string out = "\"";
  out.append(text.substr(0, kShown));
  if (text.size() > kShown) out.append("...");
  out.push_back('"');
  return out;
}

// Why text does not unescape, or nothing: the reason's start, to be followed by where ("in name").
std::optional<std::string> unescapeInto(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '\\') {
      if (!isEscaped(c)) {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (c > ' ' && c < 0x7f) return quoted(std::string_view(&text[i], 1)) + " not escaped";
      static constexpr char kHex[] = "0123456789abcdef";
      return std::string("byte 0x") + kHex[c >> 4] + kHex[c & 15] + " not escaped";
    }
    if (text.size() - i < 4) return "bad escape";
    unsigned value = 0;
    for (size_t k = 1; k <= 3; ++k) {
      const char digit = text[i + k];
      if (digit < '0' || digit > '7') return "bad escape";
      value = value * 8 + static_cast<unsigned>(digit - '0');
    }
    if (value > 0377) return "bad escape";
    out.push_back(static_cast<char>(value));
    i += 3;
  }
  return std::nullopt;
}

// The next token of rest, taken off it; empty at the end of the line.
std::string_view nextToken(std::string_view& rest) {
  size_t start = 0;
  while (start < rest.size() && isSpace(rest[start])) ++start;
  size_t end = start;
  while (end < rest.size() && !isSpace(rest[end])) ++end;
  const std::string_view token = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return token;
}

std::optional<Key> keyNamed(std::string_view name) {
  if (name == "type") return kType;
  if (name == "mode") return kMode;
  if (name == "size") return kSize;
  if (name == "link") return kLink;
  if (name == "sha256digest" || name == "sha256") return kDigest;
  return std::nullopt;
}

std::optional<Kind> kindNamed(std::string_view name) {
  for (Kind kind :
       {Kind::file, Kind::dir, Kind::link, Kind::fifo, Kind::socket, Kind::block, Kind::character})
    if (name == kindName(kind)) return kind;
  return std::nullopt;
}

// Octal digits of at most 07777.
std::optional<mode_t> readMode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<unsigned>(c - '0');
    if (value > 07777) return std::nullopt;
  }
  return static_cast<mode_t>(value);
}

// Decimal digits of a size that off_t holds.
std::optional<off_t> readSize(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr off_t kMax = std::numeric_limits<off_t>::max();
  off_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<unsigned char, 32>> readDigest(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  if (text.size() != 2 * digest.size()) return std::nullopt;
  for (size_t i = 0; i < digest.size(); ++i) {
    const int high = hexDigit(text[2 * i]), low = hexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return digest;
}

// Reads one KEY=VALUE token into fields; seen holds the keys given on the line so far. The reason
// it is refused, or nothing.
std::optional<std::string> readKeyword(std::string_view token, Fields& fields, unsigned& seen) {
  const size_t equals = token.find('=');
  const std::string_view name = token.substr(0, equals);
  const std::optional<Key> key = keyNamed(name);
  if (!key) return "unknown keyword " + quoted(name);
  if (equals == std::string_view::npos) return "no value for " + quoted(name);
  if (seen & bit(*key)) return "keyword " + quoted(name) + " given twice";
  seen |= bit(*key);
  const std::string_view value = token.substr(equals + 1);
  switch (*key) {
    case kType: {
      const std::optional<Kind> kind = kindNamed(value);
      if (!kind) return "unknown type " + quoted(value);
      fields.kind = *kind;
      break;
    }
    case kMode: {
      const std::optional<mode_t> mode = readMode(value);
      if (!mode) return "bad mode " + quoted(value);
      fields.mode = *mode;
      break;
    }
    case kSize: {
      const std::optional<off_t> size = readSize(value);
      if (!size) return "bad size " + quoted(value);
      fields.size = *size;
      break;
    }
    case kLink: {
      if (auto why = unescapeInto(value, fields.link)) return *why + " in link target";
      if (fields.link.empty()) return "empty link target";
      if (fields.link.find('\0') != std::string::npos) return "NUL byte in link target";
      break;
    }
    case kDigest: {
      const auto digest = readDigest(value);
      if (!digest) return "bad sha256 digest " + quoted(value);
      fields.digest = *digest;
      break;
    }
    case kKeys:
      break;
  }
  fields.given |= bit(*key);
  return std::nullopt;
}

// The path that name, as the manifest spells it, stands for ("" for the top), or why none.
std::optional<std::string> readName(std::string_view name, std::string& path) {
  std::string text;
  if (auto why = unescapeInto(name, text)) return *why + " in name";
  if (text.find('\0') != std::string::npos) return std::string("NUL byte in name");
  if (text == ".") {
    path.clear();
    return std::nullopt;
  }
  if (!text.starts_with("./")) return "name " + quoted(text) + " does not start with \"./\"";
  const std::string_view rest = std::string_view(text).substr(2);
  size_t start = 0;
  for (;;) {
    const size_t slash = rest.find('/', start);
    const std::string_view element = rest.substr(start, slash - start);
    if (element.empty()) return "empty element in name " + quoted(text);
    if (element == "." || element == "..")
      return quoted(element) + " element in name " + quoted(text);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (rest == kManifestName || rest == kSignatureName) return "reserved name " + quoted(text);
  path.assign(rest);
  return std::nullopt;
}

// Why the fields of an entry do not make one of its kind, or nothing.
std::optional<std::string> checkFields(const Fields& fields, std::string_view path) {
  // The messages are made only for a fault: this runs once an entry.
  const auto shown = [&] { return quoted(manifestShown(path)); };
  const auto given = [&](std::string_view what) {
    return std::string(what) + " given for " + std::string(kindName(fields.kind)) + " " + shown();
  };
  if (!(fields.given & bit(kType))) return "no type for " + shown();
  if (!(fields.given & bit(kMode))) return "no mode for " + shown();
  if (fields.kind == Kind::file) {
    if (!(fields.given & bit(kSize))) return "no size for file " + shown();
    if (!(fields.given & bit(kDigest))) return "no sha256 digest for file " + shown();
  } else {
    if (fields.given & bit(kSize)) return given("size");
    if (fields.given & bit(kDigest)) return given("sha256 digest");
  }
  if (fields.kind == Kind::link) {
    if (!(fields.given & bit(kLink))) return "no link target for link " + shown();
  } else if (fields.given & bit(kLink)) {
    return given("link target");
  }
  if (path.empty() && fields.kind != Kind::dir) return std::string("\".\" is not a directory");
  return std::nullopt;
}

// The defaults of /set under a line's own fields.
Fields merged(const Fields& defaults, const Fields& line) {
  Fields out = defaults;
  out.given |= line.given;
  if (line.given & bit(kType)) out.kind = line.kind;
  if (line.given & bit(kMode)) out.mode = line.mode;
  if (line.given & bit(kSize)) out.size = line.size;
  if (line.given & bit(kLink)) out.link = line.link;
  if (line.given & bit(kDigest)) out.digest = line.digest;
  return out;
}

bool byPathLess(const std::vector<ManifestEntry>& entries, std::uint32_t a, std::uint32_t b) {
  return entries[a].path < entries[b].path;
}

// The first of the entries whose path is path in order (indices sorted by path, equal paths in
// the manifest's order), or none.
std::optional<std::uint32_t> firstWithPath(const std::vector<ManifestEntry>& entries,
                                           const std::vector<std::uint32_t>& order,
                                           std::string_view path) {
  const auto at = std::lower_bound(
      order.begin(), order.end(), path,
      [&](std::uint32_t index, std::string_view want) { return entries[index].path < want; });
  if (at == order.end() || entries[*at].path != path) return std::nullopt;
  return *at;
}

// The checks that need the entries before one: no path twice, each parent a directory listed
// before. Puts the indices sorted by path in order, and returns the first fault. O(n log n).
std::optional<Fault> checkTree(const std::vector<ManifestEntry>& entries,
                               const std::vector<size_t>& lines,
                               std::vector<std::uint32_t>& order) {
  order.resize(entries.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return byPathLess(entries, a, b); });
  // Each entry's first entry of the same path: another one than itself makes it a duplicate.
  std::vector<std::uint32_t> first(entries.size());
  for (size_t k = 0; k < order.size(); ++k)
    first[order[k]] = k > 0 && entries[order[k]].path == entries[order[k - 1]].path
                          ? first[order[k - 1]]
                          : order[k];
  std::string_view cachedParent;
  std::optional<std::uint32_t> cached;
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    const std::string& path = entries[i].path;
    if (first[i] != i) return Fault{lines[i], "duplicate entry " + quoted(manifestShown(path))};
    if (path.empty()) continue;
    const size_t slash = path.rfind('/');
    const std::string_view parent =
        slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
    // Entries come by directory, so most have the parent of the one before.
    if (!cached || parent != cachedParent) {
      cached = firstWithPath(entries, order, parent);
      cachedParent = parent;
    }
    const std::optional<std::uint32_t> at = cached;
    if (!at || *at > i)
      return Fault{lines[i], "no directory " + quoted(manifestShown(parent)) + " listed before " +
                                 quoted(manifestShown(path))};
    if (entries[*at].kind != Kind::dir)
      return Fault{lines[i], "parent " + quoted(manifestShown(parent)) + " of " +
                                 quoted(manifestShown(path)) + " is not a directory"};
  }
  return std::nullopt;
}

// Reads the lines of text into entries, each with the line it is on, up to the first fault.
class Reader {
 public:
  Reader(std::string_view text, std::vector<ManifestEntry>& entries, std::vector<size_t>& lines)
      : text_(text), entries_(entries), lines_(lines) {}

  std::optional<Fault> run() {
    if (text_ == kHead) return Fault{1, "last line has no newline"};
    if (!text_.starts_with(kHead) || text_[kHead.size()] != '\n')
      return Fault{1, "first line is not " + quoted(kHead)};
    pos_ = kHead.size() + 1;
    lineNo_ = 1;
    while (pos_ < text_.size()) {
      const size_t first = lineNo_ + 1;
      std::string_view line;
      if (auto why = nextLine(line)) return Fault{first, std::move(*why)};
      if (auto why = readLine(line, first)) return Fault{first, std::move(*why)};
    }
    if (entries_.empty()) return Fault{lineNo_, "no \".\" entry"};
    return std::nullopt;
  }

 private:
  // The next line into line, continuations joined: a backslash before the newline is taken out
  // with it, as mtree readers do.
  std::optional<std::string> nextLine(std::string_view& line) {
    const size_t start = pos_;
    bool continued = false;
    joined_.clear();
    for (;;) {
      const size_t newline = text_.find('\n', pos_);
      if (newline == std::string_view::npos) return std::string("last line has no newline");
      ++lineNo_;
      if (newline + 1 - start > kManifestMaxLine)
        return "line longer than " + std::to_string(kManifestMaxLine) + " bytes";
      const std::string_view physical = text_.substr(pos_, newline - pos_);
      pos_ = newline + 1;
      if (physical.empty() || physical.back() != '\\') {
        if (!continued) {
          line = physical;
        } else {
          joined_.append(physical);
          line = joined_;
        }
        return std::nullopt;
      }
      // Readers agree that a comment goes on at the next line, but a reader of the text would
      // not see that the line below is no entry.
      if (!continued && isComment(physical)) return std::string("comment goes on at the next line");
      if (pos_ == text_.size()) return std::string("last line goes on past the end");
      joined_.append(physical.substr(0, physical.size() - 1));
      continued = true;
    }
  }

  static bool isComment(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && isSpace(line[i])) ++i;
    return i < line.size() && line[i] == '#';
  }

  std::optional<std::string> readLine(std::string_view line, size_t lineNo) {
    if (isComment(line)) return std::nullopt;
    const std::string_view head = nextToken(line);
    if (head.empty()) return std::nullopt;  // a blank line
    if (head == "/set") return readSet(line);
    if (head == "/unset") return readUnset(line);
    return readEntry(head, line, lineNo);
  }

  std::optional<std::string> readSet(std::string_view rest) {
    Fields set;
    unsigned seen = 0;
    for (std::string_view token = nextToken(rest); !token.empty(); token = nextToken(rest))
      if (auto why = readKeyword(token, set, seen)) return why;
    defaults_ = merged(defaults_, set);
    return std::nullopt;
  }

  std::optional<std::string> readUnset(std::string_view rest) {
    unsigned seen = 0;
    for (std::string_view token = nextToken(rest); !token.empty(); token = nextToken(rest)) {
      const std::optional<Key> key = keyNamed(token);
      if (!key && token != "all") return "bad /unset keyword " + quoted(token);
      const unsigned bits = key ? bit(*key) : bit(kKeys) - 1;
      if (seen & bits) return "keyword " + quoted(token) + " given twice";
      seen |= bits;
      defaults_.given &= ~bits;
    }
    return std::nullopt;
  }

  std::optional<std::string> readEntry(std::string_view name, std::string_view rest,
                                       size_t lineNo) {
    ManifestEntry entry;
    if (auto why = readName(name, entry.path)) return why;
    Fields own;
    unsigned seen = 0;
    for (std::string_view token = nextToken(rest); !token.empty(); token = nextToken(rest))
      if (auto why = readKeyword(token, own, seen)) return why;
    Fields fields = merged(defaults_, own);
    if (auto why = checkFields(fields, entry.path)) return why;
    if (entries_.empty() && !entry.path.empty())
      return "first entry " + quoted(manifestShown(entry.path)) + " is not \".\"";
    if (entries_.size() == kManifestMaxEntries)
      return "more than " + std::to_string(kManifestMaxEntries) + " entries";
    entry.kind = fields.kind;
    entry.mode = fields.mode;
    if (entry.kind == Kind::file) {
      entry.size = fields.size;
      entry.sha256 = fields.digest;
    }
    if (entry.kind == Kind::link) entry.link = std::move(fields.link);
    entries_.push_back(std::move(entry));
    lines_.push_back(lineNo);
    return std::nullopt;
  }

  std::string_view text_;
  std::vector<ManifestEntry>& entries_;
  std::vector<size_t>& lines_;
  size_t pos_ = 0;
  size_t lineNo_ = 0;  // the last line read
  std::string joined_;
  Fields defaults_;
};

}  // namespace

std::string_view kindName(ManifestEntry::Kind kind) {
  switch (kind) {
    case Kind::file:
      return "file";
    case Kind::dir:
      return "dir";
    case Kind::link:
      return "link";
    case Kind::fifo:
      return "fifo";
    case Kind::socket:
      return "socket";
    case Kind::block:
      return "block";
    case Kind::character:
      return "char";
  }
  return "?";
}

std::string manifestShown(std::string_view path) {
  if (path.empty()) return ".";
  std::string out = "./";
  out.append(path);
  return out;
}

std::string escapeMtree(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (!isEscaped(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    const char code[] = {'\\', static_cast<char>('0' + (c >> 6)),
                         static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7))};
    out.append(code, sizeof code);
  }
  return out;
}

bool unescapeMtree(std::string_view text, std::string& out) { return !unescapeInto(text, out); }

const ManifestEntry* Manifest::find(std::string_view path) const {
  const std::optional<std::uint32_t> at = firstWithPath(entries_, byPath_, path);
  return at ? &entries_[*at] : nullptr;
}

Error parseManifest(std::string_view text, std::string_view shown, Manifest& out) {
  std::vector<ManifestEntry> entries;
  std::vector<size_t> lines;
  std::optional<Fault> fault = Reader(text, entries, lines).run();
  // The entries read before a fault of the text may hold one of their own, on an earlier line.
  std::vector<std::uint32_t> order;
  if (std::optional<Fault> early = checkTree(entries, lines, order)) fault = std::move(early);
  if (fault)
    return pathError("verify", shown, "line " + std::to_string(fault->line) + ": " + fault->reason);
  out.entries_ = std::move(entries);
  out.byPath_ = std::move(order);
  return {};
}
