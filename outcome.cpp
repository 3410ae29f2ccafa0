#include "outcome.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "util/base/fd.h"
#include "util/base/log.h"
#include "util/base/path.h"
#include "util/copy/entry_states.h"
#include "util/copy/top.h"
#include "util/fs/rename.h"

namespace {

bool isPlain(const std::string& value) {
  if (value.empty()) return false;
  for (unsigned char c : value)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// As os-release(5) and a shell read it: double quotes, and a backslash before ", \, $ and `.
std::string quoted(const std::string& value) {
  if (isPlain(value)) return value;
  std::string out = "\"";
  for (char c : escapeControls(value)) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string utcText(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void put(std::string& text, const char* key, const std::string& value) {
  text.append(key).append("=").append(quoted(value)).append("\n");
}

// Makes a temporary file beside name in dir, under a name nobody can guess ahead (a process id
// can be read by anyone, and a name planted there would keep the outcome from being written).
UniqueFd makeTemp(int dir, const std::string& name, std::string& temp) {
  for (int tries = 0; tries < 16; ++tries) {
    unsigned char bytes[8];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    temp = "." + name + ".refitter-";
    for (unsigned char b : bytes) temp.append({kHex[b >> 4], kHex[b & 15]});
    UniqueFd fd = openFdAt(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd || errno != EEXIST) return fd;
  }
  return {};
}

// Renames temp over name in dir, unless that would take another user's entry from a sticky
// directory others may write: 0 or an errno, EPERM for that.
int putInPlace(int dir, const std::string& temp, const std::string& name) {
  struct stat dirSt;
  if (::fstat(dir, &dirSt) != 0) return errno;
  const bool shared = renamesRefusedIn(dirSt);
  for (int tries = 0; tries < 8; ++tries) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return errno;
      // Nothing there: nothing may be replaced that turns up meanwhile.
      const int err = renameNew(dir, temp.c_str(), name.c_str());
      if (err != EEXIST) return err;
      continue;
    }
    if (S_ISDIR(st.st_mode)) return EISDIR;
    // A device, a pipe or a socket there is somebody's on purpose (-status /dev/null): left be.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return ENODEV;
    // In such a directory only the entry's owner may move it, and it stays the run's until the
    // rename, whoever else writes there.
    if (shared && st.st_uid != ::geteuid()) return EPERM;
    return ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0 ? 0 : errno;
  }
  return EAGAIN;
}

}  // namespace

std::string outcomeText(const Outcome& o) {
  std::string text;
  put(text, "result", o.result);
  put(text, "status", std::to_string(o.status));
  text.append("message=").append(o.message.empty() ? "\"\"" : quoted(o.message)).append("\n");
  put(text, "src", o.src);
  put(text, "app", o.app);
  put(text, "started", utcText(o.started));
  put(text, "ended", utcText(o.ended));
  put(text, "pid", std::to_string(o.pid));
  put(text, "recovered", o.recovered);
  put(text, "log", o.log);
  return text;
}

Error writeOutcome(const std::string& path, const std::string& text) {
  const auto [parentPath, name] = splitLast(path);
  if (name.empty() || name == "." || name == "..") return sysError("open", path, EISDIR);
  UniqueFd dir;
  if (auto err = openSourceParent(parentPath, dir)) return err;
  std::string temp;
  UniqueFd out = makeTemp(dir.get(), name, temp);
  if (!out) return sysError("open", joinPath(parentPath, temp), errno);
  int err = 0;
  // Readable by the application's user whoever writes it, writable by the writer alone.
  if (::fchmod(out.get(), 0644) != 0 || !writeAll(out.get(), text) || ::fsync(out.get()) != 0)
    err = errno;
  if (!err) err = out.close();
  if (!err) err = putInPlace(dir.get(), temp, name);
  if (err) {
    (void)::unlinkat(dir.get(), temp.c_str(), 0);
    if (err == EPERM)
      return pathError("rename", path,
                       "not replaced: another user's, in a sticky "
                       "directory others may write");
    if (err == ENODEV) return pathError("status", path, "not replaced: not a regular file");
    return sysError("write", path, err);
  }
  // The rename on disk: through a descriptor that can be synced (the one reached may be O_PATH).
  UniqueFd synced = openFdAt(dir.get(), ".", O_RDONLY | O_DIRECTORY);
  if (!synced || ::fsync(synced.get()) != 0) return sysError("sync", path, errno);
  return {};
}

Error writeOutcomeAs(const std::string& path, const std::string& text, const RunAs& as) {
  if (!as.refused.empty()) {
    // Never with root's rights for a user who could not be told.
    std::string_view why = as.refused;
    if (why.starts_with("not started: ")) why.remove_prefix(13);
    return pathError("status", path, "not written: " + std::string(why));
  }
  if (!as.drop) return writeOutcome(path, text);
  // The file is the invoker's to name, so it is written with the invoker's rights alone: by a
  // child that drops them before it opens anything, and tells its failure back through a pipe.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("write", path, errno);
  UniqueFd reader(fds[0]), writer(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return sysError("write", path, errno);
  if (pid == 0) {
    reader = UniqueFd();
    std::string said;
    if (const int err = dropTo(as))
      said = *sysError("write", path, err);
    else if (Error err = writeOutcome(path, text))
      said = *err;
    (void)writeAll(writer.get(), said);
    _exit(said.empty() ? 0 : 1);
  }
  writer = UniqueFd();
  std::string said;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(reader.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!said.empty()) return Error::made(said, SourceSite::current());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return pathError("write", path, "the writer as " + as.who + " did not finish");
  return {};
}
