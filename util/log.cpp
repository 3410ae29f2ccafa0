#include "util/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Logger logHandle;

namespace {

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// "YYYY/MM/DD HH:MM:SS "
std::string stampText(std::time_t t) {
  std::tm tm = localTime(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

void Logger::attach(int console, UniqueFd file) {
  std::lock_guard guard(lock_);
  console_ = console;
  file_ = std::move(file);
}

void Logger::write(const std::source_location& site, std::string_view message) {
  std::lock_guard guard(lock_);
  std::time_t now = std::time(nullptr);
  if (now != stampSecond_) {
    stamp_ = stampText(now);
    stampSecond_ = now;
  }
  const char* file = site.file_name();
  if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
  char where[32];
  std::snprintf(where, sizeof where, ":%u: ", static_cast<unsigned>(site.line()));

  std::string text;
  text.reserve(stamp_.size() + std::strlen(file) + 16 + message.size());
  text.append(stamp_).append(file).append(where).append(message).push_back('\n');
  // The file is the run's lasting record: it gets the line even when the console is gone.
  (void)writeAll(console_, text);
  if (file_) (void)writeAll(file_.get(), text);
}

std::string runLogPath(std::time_t now) {
  std::tm tm = localTime(now);
  char buf[64];
  std::snprintf(buf, sizeof buf, "/tmp/refitter_%04d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday);
  return buf;
}

Error openRunLog() {
  std::string path = runLogPath(std::time(nullptr));
  // Anyone can plant a link, a pipe or a hard link to another file at this name: follow no link,
  // never block on a pipe, and keep only a plain file that has no other name.
  UniqueFd fd = openFd(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0777);
  if (!fd) return sysError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysError("open", path, errno);
  if (!S_ISREG(st.st_mode)) return pathError("open", path, "not a regular file");
  if (st.st_nlink != 1) return sysError("open", path, EMLINK);
  logHandle.attach(STDERR_FILENO, std::move(fd));
  return {};
}

std::string logFailureLine(const std::string& message) {
  return stampText(std::time(nullptr)) + "打开日志文件失败： " + message + "\n";
}
