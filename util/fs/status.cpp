/*
 * Turns a stat record into a FileStatus and renders it as one log line. statusDump quotes the name
 * with appendQuoted and shows the mode as ls-style letters through modeText. It writes the
 * modification time through timeText in local time, with nanoseconds and a zone offset. Then it
 * writes every raw stat field, each cast to a fixed type for snprintf.
 */
#include "util/fs/status.h"

#include <cstdio>
#include <string_view>

namespace {

void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  // Quotes and backslashes get a backslash, and bytes below 0x20 and 0x7f become \xNN, so "a",
  // newline, "b" prints as "a\x0ab" and stays on one line; bytes above 0x7f pass unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out.append(buf);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

std::string modeText(mode_t mode) {
  // Ten characters, a kind letter and three rwx triples, '-' where a bit is clear; a regular file
  // matches no kLetters row and keeps '-'.
  std::string text(10, '-');
  static constexpr struct {
    mode_t kind;
    char letter;
  } kLetters[] = {{S_IFDIR, 'd'},  {S_IFLNK, 'l'}, {S_IFIFO, 'p'},
                  {S_IFSOCK, 's'}, {S_IFCHR, 'c'}, {S_IFBLK, 'b'}};
  for (const auto& [kind, letter] : kLetters)
    if ((mode & S_IFMT) == kind) text[0] = letter;
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i)
    if (mode & (0400 >> i)) text[1 + i] = rwx[i];
  auto special = [&](int at, mode_t bit, char set, char unsetExec) {
    // A special bit shows lowercase over a set execute bit and uppercase over a clear one: 04755
    // gives "-rwsr-xr-x", 04644 gives "-rwSr--r--".
    if (mode & bit) text[at] = text[at] == '-' ? unsetExec : set;
  };
  special(3, S_ISUID, 's', 'S');
  special(6, S_ISGID, 's', 'S');
  special(9, S_ISVTX, 't', 'T');
  return text;
}

std::string timeText(const timespec& ts) {
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  char zone[16];
  std::strftime(zone, sizeof zone, "%z", &tm);
  char buf[128];
  // The fraction is padded to nine digits, so 5 ns prints as .000000005.
  std::snprintf(buf, sizeof buf, "%s.%09ld %s", date, static_cast<long>(ts.tv_nsec), zone);
  return buf;
}

}  // namespace

FileStatus fileStatus(std::string name, const struct stat& st) {
  return FileStatus{std::move(name), static_cast<std::int64_t>(st.st_size), st.st_mode, st.st_mtim,
                    st};
}

std::string statusDump(const FileStatus& info) {
  const struct stat& s = info.sys;
  std::string out = "{name:";
  appendQuoted(out, info.name);
  // Each field is cast to a fixed C type so it matches its format whatever width the platform's
  // stat fields have; the mode appears again in octal under sys.
  char buf[512];
  std::snprintf(
      buf, sizeof buf,
      " size:%lld mode:%s modTime:%s sys:{dev:%llu ino:%llu nlink:%llu mode:0%o uid:%u gid:%u "
      "rdev:%llu size:%lld blksize:%ld blocks:%lld atime:%lld.%09ld mtime:%lld.%09ld "
      "ctime:%lld.%09ld}}",
      static_cast<long long>(info.size), modeText(info.mode).c_str(),
      timeText(info.modTime).c_str(), static_cast<unsigned long long>(s.st_dev),
      static_cast<unsigned long long>(s.st_ino), static_cast<unsigned long long>(s.st_nlink),
      static_cast<unsigned>(s.st_mode), static_cast<unsigned>(s.st_uid),
      static_cast<unsigned>(s.st_gid), static_cast<unsigned long long>(s.st_rdev),
      static_cast<long long>(s.st_size), static_cast<long>(s.st_blksize),
      static_cast<long long>(s.st_blocks), static_cast<long long>(s.st_atim.tv_sec),
      static_cast<long>(s.st_atim.tv_nsec), static_cast<long long>(s.st_mtim.tv_sec),
      static_cast<long>(s.st_mtim.tv_nsec), static_cast<long long>(s.st_ctim.tv_sec),
      static_cast<long>(s.st_ctim.tv_nsec));
  out.append(buf);
  return out;
}
