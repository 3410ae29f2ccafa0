#include "util/bytes.h"

#include <cerrno>
#include <memory>
#include <unistd.h>

#include "util/fd.h"

namespace {

constexpr size_t kKernelChunk = size_t{1} << 30;
constexpr size_t kBufferSize = 256 * 1024;

}  // namespace

Error copyBytes(int in, const std::string& src, int out, const std::string& dest) {
  bool copied = false;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kKernelChunk, 0);
    if (n > 0) {
      copied = true;
      continue;
    }
    if (n == 0) {
      if (copied) return {};
      // Files of /proc and the like claim to be empty to copy_file_range: read them instead.
      break;
    }
    if (errno == EINTR) continue;
    // Refused (another filesystem, an old kernel) or failed: the file offsets stand where the
    // kernel stopped, so the loop below finishes the copy or tells which side failed.
    break;
  }

  std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  for (;;) {
    ssize_t n = ::read(in, buffer.get(), kBufferSize);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", src, errno);
    }
    if (!writeAll(out, {buffer.get(), static_cast<size_t>(n)})) return sysError("write", dest, errno);
  }
}
