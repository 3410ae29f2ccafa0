/*
 * Turns a run's journal records into text lines and parses those lines back. Each line builder
 * writes a tag and then space-separated fields: text through putText with '=' and %XX escapes,
 * counts and inodes in decimal, modes in octal. parseJournal splits the text at newlines and
 * checks the head, key and prefix lines. It reads each tagged line through a Fields reader and
 * checks the cross-references: a directory index must name a d line read earlier, an i line must
 * find its n line through an index of temporary names, and only "undone" may follow "commit".
 */
#include "util/base/journal_format.h"

#include <cstdio>
#include <unordered_map>

namespace {

// parseJournal refuses a first line that differs from this in any byte.
constexpr std::string_view kHead = "refitter journal 2";
// The prefix line must start with this and be longer than it, so every accepted temporary name
// starts with it too.
constexpr std::string_view kStagePrefix = ".refitter-stage-";

void putText(std::string& out, std::string_view text) {
  out.append(" =");
  for (unsigned char c : text) {
    // Escaping spaces and control bytes keeps a field free of spaces and newlines, which the field
    // and line splitting rely on; for example "a b" becomes "=a%20b".
    if (c <= ' ' || c == '%' || c == 0x7f) {
      char code[4];
      // Four bytes hold '%', two hex digits and the terminating NUL.
      std::snprintf(code, sizeof code, "%%%02x", c);
      out.append(code);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

void putNumber(std::string& out, unsigned long long n) {
  out.push_back(' ');
  out.append(std::to_string(n));
}

void putOctal(std::string& out, unsigned long long n) {
  char text[32];
  // No leading zero is written, so 0755 becomes " 755"; the parser reads it back with number(8).
  std::snprintf(text, sizeof text, " %llo", n);
  out.append(text);
}

// Serves every base; number() refuses a digit at or above its base, so 'a' in a decimal field or
// '8' in an octal one fails.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one line's fields in order; any field that is not there, or not of its form, makes the
// whole line unreadable (ok false).
class Fields {
 public:
  explicit Fields(std::string_view line) : rest_(line) {}

  bool ok() const { return ok_; }
  // Requires every field consumed as well, so a line with extra fields is unreadable.
  bool done() const { return ok_ && rest_.empty(); }

  std::string text() {
    std::string out;
    const std::string_view field = next();
    // An empty text field is "=" alone and yields "", which callers needing a name then refuse.
    if (!ok_ || field.empty() || field.front() != '=') return fail(), out;
    for (size_t i = 1; i < field.size(); ++i) {
      if (field[i] != '%') {
        out.push_back(field[i]);
        continue;
      }
      // A '%' needs two characters after it: for "=a%2", i is 2 and i + 2 equals the size 4, so
      // the field fails.
      if (i + 2 >= field.size()) return fail(), std::string();
      const int high = hexDigit(field[i + 1]);
      const int low = hexDigit(field[i + 2]);
      if (high < 0 || low < 0) return fail(), std::string();
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
    return out;
  }

  unsigned long long number(int base = 10) {
    const std::string_view field = next();
    // 2^64 - 1 takes 22 octal digits, so any longer field is refused before it is read.
    if (!ok_ || field.empty() || field.size() > 22) return fail(), 0;
    unsigned long long n = 0;
    for (char c : field) {
      const int digit = hexDigit(c);
      if (digit < 0 || digit >= base) return fail(), 0;
      const unsigned long long before = n;
      n = n * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
      // Without a wrap, dividing back gives before, since digit < base; after a wrap n is below
      // before * base, so the quotient comes out smaller.
      if (n / static_cast<unsigned>(base) != before) return fail(), 0;  // overflow
    }
    return n;
  }

  std::string_view word() { return next(); }

 private:
  // Each field must follow exactly one space: two spaces give an empty field, and asking past the
  // end of the line fails.
  std::string_view next() {
    if (!ok_) return {};
    if (rest_.empty() || rest_.front() != ' ') return fail(), std::string_view();
    rest_.remove_prefix(1);
    const size_t end = rest_.find(' ');
    const std::string_view field = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end);
    return field;
  }
  void fail() { ok_ = false; }

  std::string_view rest_;
  bool ok_ = true;
};

}  // namespace

bool isOneName(std::string_view name) {
  // The two-character view makes the search cover NUL as well as '/'.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool isResolvedPath(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path.front() != '/') return false;
  // A trailing slash or "//" yields an empty component that isOneName refuses: for "/a/", after
  // "a" at becomes 3, and substr(3, 0) is "".
  for (size_t at = 1; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (!isOneName(path.substr(at, end - at))) return false;
    at = end + 1;
  }
  return true;
}

bool isReservedName(std::string_view name) {
  // A release's manifest and signature, and the record of what a release installed, too: one
  // installed by a plain copy could be taken for the program's own.
  return name.starts_with(kStagePrefix) || name.starts_with(".refitter-journal") ||
         name.starts_with(".refitter-manifest") || name.starts_with(".refitter-release");
}

// These are the three lines parseJournal requires first, in this order.
std::string journalHead(std::string_view key, std::string_view prefix) {
  std::string out(kHead);
  out.append("\nfor");
  putText(out, key);
  out.append("\nprefix");
  putText(out, prefix);
  out.push_back('\n');
  return out;
}

// index must equal the number of d lines written before, since the parser takes them only as 0, 1,
// 2 in order.
std::string journalDirLine(size_t index, unsigned long long ino, std::string_view path) {
  std::string out = "d";
  putNumber(out, index);
  putNumber(out, ino);
  putText(out, path);
  out.push_back('\n');
  return out;
}

std::string journalTempLine(size_t dir, std::string_view temp) {
  std::string out = "n";
  putNumber(out, dir);
  putText(out, temp);
  out.push_back('\n');
  return out;
}

// The parser takes this line only after an n line with the same directory and name, and only once
// for that name.
std::string journalMadeLine(size_t dir, std::string_view temp, unsigned long long ino, bool isDir) {
  std::string out = "i";
  putNumber(out, dir);
  putText(out, temp);
  putNumber(out, ino);
  out.append(isDir ? " d\n" : " -\n");
  return out;
}

std::string journalLentLine(size_t dir, mode_t old, mode_t lent) {
  std::string out = "l";
  putNumber(out, dir);
  putOctal(out, old);
  putOctal(out, lent);
  out.push_back('\n');
  return out;
}

// Fields go in the order the 'c' branch of parseJournal reads them. Size and mtime are written
// unsigned and read back only up to the largest long long.
std::string journalChangeLine(const JournalChange& change) {
  std::string out = "c ";
  out.push_back(change.kind);
  putNumber(out, change.dir);
  putText(out, change.temp);
  putText(out, change.name);
  putNumber(out, change.staged);
  putNumber(out, change.old);
  putOctal(out, change.mode);
  putNumber(out, change.uid);
  putNumber(out, change.gid);
  putNumber(out, static_cast<unsigned long long>(change.size));
  putNumber(out, static_cast<unsigned long long>(change.mtime));
  out.push_back('\n');
  return out;
}

// The parser compares the count with the c lines read, so "commit 3" after two changes is refused.
std::string journalCommitLine(size_t count) { return "commit " + std::to_string(count) + "\n"; }

std::string journalUndoneLine() { return "undone\n"; }

std::optional<JournalRecords> parseJournal(std::string_view text, std::string& why) {
  JournalRecords records;
  size_t lineNo = 0;
  auto bad = [&](std::string_view what) {
    why = "line " + std::to_string(lineNo) + ": " + std::string(what);
    return std::nullopt;
  };
  bool commitSeen = false, undoneSeen = false;
  // Each temporary name of a run is new (a counter makes them), so one noted twice is no
  // journal of this program's; the index keeps reading a journal of many entries linear.
  std::unordered_map<std::string, size_t> tempAt;
  // The key joins index and name, so the same name in directories 0 and 1 ("0/T", "1/T") counts as
  // two entries.
  auto tempKey = [](size_t dir, const std::string& name) {
    return std::to_string(dir) + '/' + name;
  };
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // A last line without its newline is one a cut ended while it was written: never read.
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    ++lineNo;
    if (lineNo == 1) {
      if (line != kHead) return bad("not a journal of this program");
      continue;
    }
    if (undoneSeen) return bad("a line after the undo");
    // Only one "undone" may follow the commit; it clears committed, and any line after it fails at
    // the check above.
    if (commitSeen) {
      if (line != "undone") return bad("a line after the commit");
      undoneSeen = true;
      records.committed = false;
      continue;
    }
    const size_t space = line.find(' ');
    const std::string_view tag = line.substr(0, space);
    // Fields gets the line from the first space on, so next() checks each field's leading space; a
    // tag alone gets an empty view, and any field asked of it fails.
    Fields fields(space == std::string_view::npos ? std::string_view() : line.substr(space));
    if (lineNo == 2 || lineNo == 3) {
      if (tag != (lineNo == 2 ? "for" : "prefix")) return bad("no key and prefix");
      std::string value = fields.text();
      if (!fields.done()) return bad("unreadable field");
      if (lineNo == 2) {
        if (!isResolvedPath(value)) return bad("key is not a resolved path");
        records.key = std::move(value);
      } else {
        // The prefix must be a single name that is longer than kStagePrefix.
        if (!value.starts_with(kStagePrefix) || value.size() == kStagePrefix.size() ||
            !isOneName(value))
          return bad("not a prefix of this program");
        records.prefix = std::move(value);
      }
      continue;
    }
    // Only directories from earlier d lines count, so a line naming index 2 before the third d
    // line fails.
    auto dirIndex = [&]() -> std::optional<size_t> {
      const unsigned long long index = fields.number();
      if (!fields.ok() || index >= records.dirs.size()) return std::nullopt;
      return static_cast<size_t>(index);
    };
    auto tempName = [&]() -> std::optional<std::string> {
      std::string name = fields.text();
      if (!fields.ok() || !isOneName(name) || !name.starts_with(records.prefix))
        return std::nullopt;
      return name;
    };
    if (tag == "d") {
      const unsigned long long index = fields.number();
      const unsigned long long ino = fields.number();
      std::string path = fields.text();
      if (!fields.done() || index != records.dirs.size() || !isResolvedPath(path))
        return bad("unreadable directory");
      records.dirs.push_back({ino, std::move(path)});
    } else if (tag == "n") {
      const auto dir = dirIndex();
      // When the directory fails, the name is not read, and the empty result fails the line.
      const auto temp = dir ? tempName() : std::nullopt;
      if (!temp || !fields.done()) return bad("unreadable temporary name");
      if (!tempAt.emplace(tempKey(*dir, *temp), records.temps.size()).second)
        return bad("a temporary name noted twice");
      records.temps.push_back({*dir, *temp, std::nullopt, false});
    } else if (tag == "i") {
      const auto dir = dirIndex();
      const auto temp = dir ? tempName() : std::nullopt;
      const unsigned long long ino = fields.number();
      const std::string_view kind = fields.word();
      if (!temp || !fields.done() || (kind != "d" && kind != "-"))
        return bad("unreadable entry made");
      const auto known = tempAt.find(tempKey(*dir, *temp));
      JournalTemp* named = known == tempAt.end() ? nullptr : &records.temps[known->second];
      // An ino already set means an i line came before for this name.
      if (!named || named->ino) return bad("an entry made under no name noted first");
      named->ino = ino;
      named->isDir = kind == "d";
    } else if (tag == "l") {
      const auto dir = dirIndex();
      const unsigned long long old = fields.number(8);
      const unsigned long long lent = fields.number(8);
      // Only mode bits up to 07777 are accepted: permissions plus set-ID and sticky bits.
      if (!dir || !fields.done() || old > 07777 || lent > 07777) return bad("unreadable lent mode");
      records.lent.push_back({*dir, static_cast<mode_t>(old), static_cast<mode_t>(lent)});
    } else if (tag == "c") {
      const std::string_view kind = fields.word();
      JournalChange change;
      const auto dir = dirIndex();
      change.temp = fields.text();
      change.name = fields.text();
      change.staged = fields.number();
      change.old = fields.number();
      const unsigned long long mode = fields.number(8);
      const unsigned long long uid = fields.number();
      const unsigned long long gid = fields.number();
      const unsigned long long size = fields.number();
      const unsigned long long mtime = fields.number();
      // Each value is range-checked before it is narrowed: size and mtime up to the largest long
      // long, uid and gid to 32 bits, mode to 07777.
      if (!dir || !fields.done() || size > 0x7fffffffffffffffull || mtime > 0x7fffffffffffffffull ||
          (kind != "A" && kind != "R" && kind != "M" && kind != "X" && kind != "E") ||
          mode > 07777 || uid > 0xffffffffull || gid > 0xffffffffull || !isOneName(change.name))
        return bad("unreadable change");
      // kind is one of the five one-letter words checked above, so front() is its only character.
      change.kind = kind.front();
      // A mode change or a directory's removal names no temporary entry; a rename's must be one
      // of the run's.
      if (change.kind == 'M' || change.kind == 'E'
              ? !change.temp.empty()
              : !isOneName(change.temp) || !change.temp.starts_with(records.prefix))
        return bad("unreadable change");
      change.dir = *dir;
      change.mode = static_cast<mode_t>(mode);
      change.uid = static_cast<uid_t>(uid);
      change.gid = static_cast<gid_t>(gid);
      change.size = static_cast<long long>(size);
      change.mtime = static_cast<long long>(mtime);
      records.changes.push_back(std::move(change));
    } else if (tag == "commit") {
      const unsigned long long count = fields.number();
      if (!fields.done() || count != records.changes.size()) return bad("unreadable commit");
      // A further line is then taken only if it is "undone".
      commitSeen = records.committed = true;
    } else {
      return bad("unknown line");
    }
  }
  // The text is refused without head, key and prefix lines, even if each line read was valid; text
  // with no complete line reports "empty".
  if (lineNo < 3) {
    why = lineNo == 0 ? "empty" : "no key and prefix";
    return std::nullopt;
  }
  return records;
}
