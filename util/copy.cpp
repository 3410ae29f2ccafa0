#include "util/copy.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "util/bytes.h"
#include "util/dirs.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/path.h"

namespace {

// The process's file-creation mask, read once per Copy.
mode_t g_mask = 022;

constexpr mode_t kModeBits = 07777;

// What is known of the directory that is to hold a destination entry.
enum class Parent {
  unknown,  // to be made, with every missing directory above it
  exists,   // made or found by this run
  fresh,    // made by this run just now, so nothing is in it yet
};

Error copy(const std::string& src, const std::string& dest, const FileStatus& info, Parent parent);

Error logged(Error err) {
  if (err) logHandle.line("err:", err);
  return err;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A name for a temporary entry in the same directory as path, so that a rename can replace path
// atomically. The directory is the text before the last "/", not a cleaned one: cleaning could
// step over a link and name another directory.
std::string tempBeside(const std::string& path, unsigned attempt) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".refitter-%ld-%u", static_cast<long>(::getpid()), attempt);
  return name + suffix;
}

// Makes an entry at dest with make(path) -> errno. An entry that is not a directory already there
// (a link is not followed) is replaced atomically: the new one is made under a temporary name
// beside it and renamed over it. Returns 0 or the errno of the failure.
template <class Make>
int placeEntry(const std::string& dest, Make make) {
  int err = make(dest);
  if (err != EEXIST) return err;
  struct stat st;
  if (::lstat(dest.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return EEXIST;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::string temp = tempBeside(dest, attempt);
    err = make(temp);
    if (err == EEXIST) continue;
    if (err != 0) return err;
    if (::rename(temp.c_str(), dest.c_str()) != 0) {
      err = errno;
      ::unlink(temp.c_str());
      return err;
    }
    return 0;
  }
  return EEXIST;
}

// ---- files ---------------------------------------------------------------------------------

// Gives out the mode, unless current shows it has it, and writes the bytes of in into it. inSt is
// the status of in; dest names out in messages.
Error fill(int in, const std::string& src, const struct stat& inSt, int out, const std::string& dest,
           mode_t mode, mode_t current) {
  if (current != mode && ::fchmod(out, mode) != 0) return logged(sysError("chmod", dest, errno));
  if (auto err = copyBytes(in, src, inSt, out, dest)) return err;
  // Writing drops set-user-ID and set-group-ID for an unprivileged writer: apply them once more.
  if ((mode & (S_ISUID | S_ISGID)) != 0 && ::fchmod(out, mode) != 0)
    return logged(sysError("chmod", dest, errno));
  return {};
}

// Opens src for reading and, when st is given, takes its status. Non-blocking, so that an entry
// swapped for a named pipe since the listing can't hang the run.
Error openSource(const std::string& src, UniqueFd& in, struct stat* st = nullptr) {
  in = openFd(src.c_str(), O_RDONLY | O_NONBLOCK);
  if (!in) return logged(sysError("open", src, errno));
  if (st && ::fstat(in.get(), st) != 0) return logged(sysError("open", src, errno));
  return {};
}

// Rewrites the open destination out with the bytes of src. The destination is truncated only once
// it is known not to be the source itself: a file copied onto itself (by another path, a hard link
// or a link) would otherwise be emptied.
Error rewrite(const std::string& src, const std::string& dest, int out, const FileStatus& info) {
  UniqueFd in;
  struct stat inSt, outSt;
  if (auto err = openSource(src, in, &inSt)) return err;
  if (::fstat(out, &outSt) != 0) return logged(sysError("open", dest, errno));
  if (sameFile(inSt, outSt)) return logged(pathError("open", dest, "destination is the source file"));
  // An empty file is left alone: on ext4, truncating a file to nothing makes its close flush it.
  if (outSt.st_size != 0 && ::ftruncate(out, 0) != 0) return logged(sysError("open", dest, errno));
  return fill(in.get(), src, inSt, out, dest, info.mode & kModeBits, outSt.st_mode & kModeBits);
}

// The destination is a running program ("text file busy"): write a new file beside the one that
// would have been rewritten (a link's target) and rename it over that, so the program keeps its
// old file.
Error replaceBusy(const std::string& src, const std::string& dest, const FileStatus& info) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(dest.c_str(), nullptr), &std::free);
  if (!real) return logged(sysError("open", dest, ETXTBSY));
  const std::string target = real.get();

  UniqueFd in;
  struct stat inSt, outSt;
  if (auto err = openSource(src, in, &inSt)) return err;
  if (::stat(target.c_str(), &outSt) == 0 && sameFile(inSt, outSt))
    return logged(pathError("open", dest, "destination is the source file"));

  std::string temp;
  UniqueFd out;
  for (unsigned attempt = 0; attempt < 100 && !out; ++attempt) {
    temp = tempBeside(target, attempt);
    out = openFd(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!out && errno != EEXIST) break;
  }
  if (!out) return logged(sysError("open", dest, errno));

  Error err = fill(in.get(), src, inSt, out.get(), dest, info.mode & kModeBits, 0600);
  if (!err && ::rename(temp.c_str(), target.c_str()) != 0) err = logged(sysError("rename", dest, errno));
  if (err) ::unlink(temp.c_str());
  return err;
}

// Copies the regular file src to dest. In a directory made just now nothing can be in the way:
// the file is created with its mode, and needs neither truncating nor a look for the source.
Error writeFile(const std::string& src, const std::string& dest, const FileStatus& info, bool fresh) {
  const mode_t mode = info.mode & kModeBits;
  if (fresh) {
    if (UniqueFd out = openFd(dest.c_str(), O_RDWR | O_CREAT | O_EXCL, mode & 0777)) {
      UniqueFd in;
      if (auto err = openSource(src, in)) return err;
      return fill(in.get(), src, info.sys, out.get(), dest, mode, mode & 0777 & ~g_mask);
    }
    if (errno != EEXIST) return logged(sysError("open", dest, errno));
  }
  UniqueFd out = openFd(dest.c_str(), O_RDWR | O_CREAT, 0666);
  if (!out) return errno == ETXTBSY ? replaceBusy(src, dest, info) : logged(sysError("open", dest, errno));
  return rewrite(src, dest, out.get(), info);
}

// Named pipes, sockets and devices are made anew, never opened: opening a pipe for reading waits
// for a writer that may never come.
Error ncopy(const std::string& dest, const FileStatus& info) {
  const mode_t mode = info.mode & kModeBits;
  int err = placeEntry(dest, [&](const std::string& path) {
    if (::mknod(path.c_str(), (info.mode & S_IFMT) | mode, info.sys.st_rdev) != 0) return errno;
    // The node gets exactly the source's bits, as a copied file does, not those left by the mask.
    if (::chmod(path.c_str(), mode) != 0) {
      int chmodErr = errno;
      ::unlink(path.c_str());
      return chmodErr;
    }
    return 0;
  });
  if (err != 0) return logged(sysError("mknod", dest, err));
  return {};
}

Error fcopy(const std::string& src, const std::string& dest, const FileStatus& info, Parent parent) {
  std::vector<std::string> made;
  if (parent == Parent::unknown) {
    if (auto err = makeDirs(dirPath(dest), 0777, g_mask, made)) return err;
  }
  Error err = S_ISREG(info.mode) ? writeFile(src, dest, info, parent == Parent::fresh) : ncopy(dest, info);
  Error settled = settleDirs(made, 0777, g_mask);
  return err ? err : logged(settled);
}

// ---- links ---------------------------------------------------------------------------------

Error lcopy(const std::string& src, const std::string& dest, const FileStatus&) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
    if (n < 0) return logged(sysError("readlink", src, errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  int err = placeEntry(dest, [&](const std::string& path) {
    return ::symlink(target.c_str(), path.c_str()) == 0 ? 0 : errno;
  });
  if (err != 0) return linkError(target, dest, err);
  return {};
}

// ---- directories ---------------------------------------------------------------------------

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The entries of srcdir but "." and "..", and the order of their names in bytes. An entry that
// is gone before its status is taken is left out.
Error listDir(const std::string& srcdir, std::vector<FileStatus>& entries, std::vector<uint32_t>& order) {
  UniqueFd fd = openFd(srcdir.c_str(), O_RDONLY | O_DIRECTORY);
  if (!fd) return logged(sysError("open", srcdir, errno));
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) return logged(sysError("open", srcdir, errno));
  fd.release();

  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return logged(sysError("readdir", srcdir, errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return logged(sysError("lstat", srcdir + "/" + entry->d_name, errno));
    }
    entries.push_back(fileStatus(std::string(name), st));
  }
  // Sort indices, not the records: a wide directory's records are megabytes to move around.
  // std::string compares as unsigned bytes.
  order.resize(entries.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return entries[a].name < entries[b].name; });
  return {};
}

Error copyEntries(const std::string& srcdir, const std::string& destdir, Parent inside) {
  std::vector<FileStatus> entries;
  std::vector<uint32_t> order;
  if (auto err = listDir(srcdir, entries, order)) return err;
  for (uint32_t i : order) {
    const FileStatus& entry = entries[i];
    logHandle.line("Copy ", srcdir + "/" + entry.name, " -> " + destdir + "/" + entry.name);
    if (auto err = copy(joinPath(srcdir, entry.name), joinPath(destdir, entry.name), entry, inside))
      return logged(err);
  }
  return {};
}

Error dcopy(const std::string& srcdir, const std::string& destdir, const FileStatus& info, Parent parent) {
  std::vector<std::string> made;
  Error err = makeDirs(destdir, info.mode & kModeBits, g_mask, made, parent != Parent::unknown);
  const Parent inside = !made.empty() && made.back() == destdir ? Parent::fresh : Parent::exists;
  if (!err) err = copyEntries(srcdir, destdir, inside);
  // Directories made here were kept writable while they were filled; now they get their mode,
  // also when filling them failed.
  Error settled = settleDirs(made, info.mode & kModeBits, g_mask);
  return err ? err : logged(settled);
}

Error copy(const std::string& src, const std::string& dest, const FileStatus& info, Parent parent) {
  if (S_ISLNK(info.mode)) {
    logHandle.line("copyType:lcopy");
    return lcopy(src, dest, info);
  }
  if (S_ISDIR(info.mode)) {
    logHandle.line("copyType:dcopy");
    return dcopy(src, dest, info, parent);
  }
  logHandle.line("copyType:fcopy");
  return fcopy(src, dest, info, parent);
}

// ---- the top ------------------------------------------------------------------------------

// Splits the last element off path as written, without cleaning: "a/b//" gives "a" and "b".
std::pair<std::string, std::string> splitLast(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  std::string name = path.substr(start, end - start);
  size_t headEnd = start;
  while (headEnd > 1 && path[headEnd - 1] == '/') --headEnd;
  return {headEnd == 0 ? std::string(".") : path.substr(0, headEnd), name};
}

// Where path lands on disk: its longest existing prefix with every link resolved, then the rest,
// which the copy will create. Empty when that cannot be told.
std::string realLocation(std::string path) {
  for (int round = 0; round < 8; ++round) {
    std::string head = path;
    std::string rest;
    std::unique_ptr<char, decltype(&std::free)> real(nullptr, &std::free);
    for (;;) {
      real.reset(::realpath(head.c_str(), nullptr));
      if (real) break;
      if (errno != ENOENT || head == "." || head == "/") return {};
      auto [parent, name] = splitLast(head);
      if (!rest.empty()) name.append("/").append(rest);
      rest = std::move(name);
      head = std::move(parent);
    }
    std::string located = rest.empty() ? std::string(real.get()) : cleanPath(std::string(real.get()) + "/" + rest);
    // A ".." among the elements still to be made may step back into existing ones; look again.
    if (rest.find("..") == std::string::npos) return located;
    path = located;
  }
  return {};
}

// A directory copied onto itself or into itself would recurse without end.
Error refuseSelfCopy(const std::string& src, const std::string& dest) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(src.c_str(), nullptr), &std::free);
  if (!real) return {};
  const std::string source = real.get();
  const std::string target = realLocation(dest);
  if (target.empty()) return {};
  if (target == source) return pathError("copy", dest, "destination is the source directory");
  if (source == "/" || target.starts_with(source + "/"))
    return pathError("copy", dest, "destination is inside the source directory");
  return {};
}

void appendEscaped(std::string& out, std::string_view text) {
  out.push_back('"');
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
  std::string text(10, '-');
  switch (mode & S_IFMT) {
    case S_IFDIR: text[0] = 'd'; break;
    case S_IFLNK: text[0] = 'l'; break;
    case S_IFIFO: text[0] = 'p'; break;
    case S_IFSOCK: text[0] = 's'; break;
    case S_IFCHR: text[0] = 'c'; break;
    case S_IFBLK: text[0] = 'b'; break;
    default: break;
  }
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i)
    if (mode & (0400 >> i)) text[1 + i] = rwx[i];
  auto special = [&](int at, mode_t bit, char set, char unsetExec) {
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
  std::snprintf(buf, sizeof buf, "%s.%09ld %s", date, static_cast<long>(ts.tv_nsec), zone);
  return buf;
}

}  // namespace

FileStatus fileStatus(std::string name, const struct stat& st) {
  return FileStatus{std::move(name), static_cast<std::int64_t>(st.st_size), st.st_mode, st.st_mtim, st};
}

std::string statusDump(const FileStatus& info) {
  const struct stat& s = info.sys;
  std::string out = "{name:";
  appendEscaped(out, info.name);
  char buf[512];
  std::snprintf(buf, sizeof buf,
                " size:%lld mode:%s modTime:%s sys:{dev:%llu ino:%llu nlink:%llu mode:0%o uid:%u gid:%u "
                "rdev:%llu size:%lld blksize:%ld blocks:%lld atime:%lld.%09ld mtime:%lld.%09ld "
                "ctime:%lld.%09ld}}",
                static_cast<long long>(info.size), modeText(info.mode).c_str(), timeText(info.modTime).c_str(),
                static_cast<unsigned long long>(s.st_dev), static_cast<unsigned long long>(s.st_ino),
                static_cast<unsigned long long>(s.st_nlink), static_cast<unsigned>(s.st_mode),
                static_cast<unsigned>(s.st_uid), static_cast<unsigned>(s.st_gid),
                static_cast<unsigned long long>(s.st_rdev), static_cast<long long>(s.st_size),
                static_cast<long>(s.st_blksize), static_cast<long long>(s.st_blocks),
                static_cast<long long>(s.st_atim.tv_sec), static_cast<long>(s.st_atim.tv_nsec),
                static_cast<long long>(s.st_mtim.tv_sec), static_cast<long>(s.st_mtim.tv_nsec),
                static_cast<long long>(s.st_ctim.tv_sec), static_cast<long>(s.st_ctim.tv_nsec));
  out.append(buf);
  return out;
}

Error Copy(const std::string& src, const std::string& dest) {
  g_mask = ::umask(0);
  ::umask(g_mask);

  struct stat st;
  const bool found = ::lstat(src.c_str(), &st) == 0;
  const int statErr = errno;
  std::optional<FileStatus> info;
  if (found) info = fileStatus(std::string(baseName(src)), st);
  logHandle.line("srcInfo:", info ? statusDump(*info) : std::string("<nil>"));
  logHandle.line("src:", src);
  logHandle.line("app:", dest);
  if (!info) return logged(sysError("lstat", src, statErr));
  if (S_ISDIR(info->mode)) {
    if (auto err = refuseSelfCopy(src, dest)) return logged(err);
  }
  return copy(src, dest, *info, Parent::unknown);
}
