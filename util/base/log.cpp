#include "util/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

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

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Whether a backslash before next must be doubled: next would otherwise make it read as an escape.
bool startsEscape(unsigned char next) {
  return next == '\\' || next == 'n' || next == 't' || next == 'r' || next == 'x' ||
         isControl(next);
}

// Appends the decimal digits of value, zero-padded to width, without allocating.
char* putNumber(char* out, unsigned value, int width) {
  char digits[16];
  int n = 0;
  do digits[n++] = static_cast<char>('0' + value % 10), value /= 10;
  while (value != 0 && n < 16);
  while (n < width) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* putText(char* out, const char* end, std::string_view text) {
  const size_t n = std::min(text.size(), static_cast<size_t>(end - out));
  std::memcpy(out, text.data(), n);
  return out + n;
}

// Appends text to out with its control bytes escaped (see escapeControls).
void appendEscaped(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size() && !isControl(static_cast<unsigned char>(text[i])) && text[i] != '\\') ++i;
  out.append(text.substr(0, i));  // the common case: all of it
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out.push_back('\\');
      if (i + 1 < text.size() && startsEscape(static_cast<unsigned char>(text[i + 1])))
        out.push_back('\\');
    } else if (!isControl(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c == '\r') {
      out.append("\\r");
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      const char code[] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      out.append(code, sizeof code);
    }
  }
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

void Logger::attach(int console, UniqueFd file) {
  std::lock_guard guard(lock_);
  console_ = console;
  file_ = std::move(file);
}

void Logger::write(const SourceSite& site, std::string_view message) {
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
  // A name with a newline in it must not forge a second line.
  text.append(stamp_).append(file).append(where);
  appendEscaped(text, message);
  text.push_back('\n');
  if (holdNext_) {
    holdNext_ = false;
    held_ = std::move(text);
    return;
  }
  if (!held_.empty()) {
    text.insert(0, held_);
    held_.clear();
  }
  if (batchNext_) {
    batchNext_ = false;
    const auto now = std::chrono::steady_clock::now();
    if (batch_.empty()) batchStart_ = now;
    batch_ += text;
    if (batch_.size() < 32768 && now - batchStart_ < std::chrono::milliseconds(100)) return;
    text.clear();
  }
  if (!batch_.empty()) {
    text.insert(0, batch_);
    batch_.clear();
  }
  // The file is the run's lasting record: it gets the line even when the console is gone.
  (void)writeAll(console_, text);
  if (file_) (void)writeAll(file_.get(), text);
}

void Logger::emergency(First first) noexcept {
  // Everything on the stack: the heap may be what has run out.
  char line[512];
  char* out = line;
  char* const end = line + sizeof line - 1;
  std::tm tm{};
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &tm);
  out = putNumber(out, static_cast<unsigned>(tm.tm_year + 1900), 4);
  *out++ = '/';
  out = putNumber(out, static_cast<unsigned>(tm.tm_mon + 1), 2);
  *out++ = '/';
  out = putNumber(out, static_cast<unsigned>(tm.tm_mday), 2);
  *out++ = ' ';
  out = putNumber(out, static_cast<unsigned>(tm.tm_hour), 2);
  *out++ = ':';
  out = putNumber(out, static_cast<unsigned>(tm.tm_min), 2);
  *out++ = ':';
  out = putNumber(out, static_cast<unsigned>(tm.tm_sec), 2);
  *out++ = ' ';
  const char* file = first.site.file_name();
  if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
  out = putText(out, end - 16, file);
  *out++ = ':';
  out = putNumber(out, static_cast<unsigned>(first.site.line()), 1);
  *out++ = ':';
  *out++ = ' ';
  out = putText(out, end, first.text);
  *out++ = '\n';
  const std::string_view text(line, static_cast<size_t>(out - line));
  (void)writeAll(console_, text);
  if (file_) (void)writeAll(file_.get(), text);
}

namespace {

std::string dayText(std::time_t now) {
  std::tm tm = localTime(now);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

}  // namespace

std::string runLogPath(std::time_t now) { return "/tmp/refitter_" + dayText(now) + ".log"; }

std::string ownLogName(std::time_t now, uid_t uid) {
  return "refitter_" + dayText(now) + "_" + std::to_string(uid) + ".log";
}

std::string stateLogName(std::time_t now) { return "refitter_" + dayText(now) + ".log"; }

Error openRunLogAt(int dir, const std::string& name, const std::string& shown) {
  // Anyone can plant a link, a pipe or a hard link to another file at a name in /tmp: follow no
  // link, never block on a pipe, and keep only a plain file that has no other name. The record is
  // the run's own and nobody else may write it, so that no other user can add "Files copied." to a
  // failed run: it is made without write bits for group and others whatever the mask, and a file
  // there of another owner, or that others may write, is refused.
  UniqueFd fd =
      openFdAt(dir, name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0755);
  if (!fd) return sysError("open", shown, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysError("open", shown, errno);
  if (!S_ISREG(st.st_mode)) return pathError("open", shown, "not a regular file");
  if (st.st_nlink != 1) return sysError("open", shown, EMLINK);
  if (st.st_uid != ::geteuid()) return pathError("open", shown, "owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return pathError("open", shown, "others may write it");
  logHandle.attach(STDERR_FILENO, std::move(fd));
  return {};
}

Error openRunLog() {
  const std::string path = runLogPath(std::time(nullptr));
  return openRunLogAt(AT_FDCWD, path, path);
}

std::string logFailureLine(const std::string& message) {
  return stampText(std::time(nullptr)) + "打开日志文件失败： " + message + "\n";
}
