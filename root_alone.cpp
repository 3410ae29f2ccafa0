#include "root_alone.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <deque>
#include <vector>

#include "util/base/error.h"
#include "util/base/fd.h"
#include "util/base/path.h"

// Whether nobody but root may change the directory or file of status st: root's, and writable by
// neither its group nor others. A sticky directory is no exception: others may move root's files
// into it, and a root run makes files whose bytes the staging user chose.
bool rootsAlone(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string rootAloneRefusal(const std::string& path, mode_t kind, std::string& resolved,
                             int& missing) {
  std::string whole = path;
  if (whole.empty() || whole.front() != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return "the working directory can't be resolved";
    whole = std::string(cwd) + "/" + whole;
  }
  std::deque<std::string> todo;
  prependElements(todo, whole);
  std::vector<std::string> names;  // the path reached, from the root
  UniqueFd at = openFd("/", O_PATH | O_DIRECTORY);
  int links = 0;
  while (!todo.empty()) {
    const std::string element = std::move(todo.front());
    todo.pop_front();
    struct stat dir;
    if (!at || ::fstat(at.get(), &dir) != 0) return errnoText(errno);
    if (!rootsAlone(dir)) return "a directory on its path may be changed by others than root";
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      at = openFdAt(at.get(), "..", O_PATH | O_DIRECTORY);
      if (!names.empty()) names.pop_back();
      continue;
    }
    struct stat st;
    if (::fstatat(at.get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      missing = errno;
      return errnoText(errno);
    }
    if (S_ISLNK(st.st_mode)) {
      // A link in a directory of root's alone is root's choice.
      if (++links > 40) return errnoText(ELOOP);
      char target[4096];
      const ssize_t n = ::readlinkat(at.get(), element.c_str(), target, sizeof target);
      if (n <= 0 || n >= static_cast<ssize_t>(sizeof target))
        return "a link on its path can't be read";
      const std::string text(target, static_cast<size_t>(n));
      if (text.front() == '/') {
        at = openFd("/", O_PATH | O_DIRECTORY);
        names.clear();
      }
      prependElements(todo, text);
      continue;
    }
    names.push_back(element);
    if (todo.empty()) {
      if ((st.st_mode & S_IFMT) != kind)
        return kind == S_IFDIR ? errnoText(ENOTDIR) : "not a regular file";
      if (!rootsAlone(st))
        return kind == S_IFDIR ? "not a directory of root's alone" : "not a file of root's alone";
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      missing = ENOTDIR;
      return errnoText(ENOTDIR);
    }
    at = openFdAt(at.get(), element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  }
  resolved.clear();
  for (const auto& name : names) resolved.append("/").append(name);
  return resolved.empty() ? "not a regular file" : "";
}
