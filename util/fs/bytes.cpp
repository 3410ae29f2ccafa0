#include "util/fs/bytes.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "util/base/stop.h"

namespace {

// Small enough that a stop asked for by a signal lands between two chunks within a second.
constexpr off_t kKernelChunk = off_t{64} << 20;
constexpr size_t kBufferSize = 256 * 1024;

bool writeAllAt(int fd, const char* data, size_t size, off_t at) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

// Copies in[at, end) to the same offsets of out; end < 0 means up to the end of the file. size is
// the file's length when it was opened: once that much is in, the copy is whole as of then, and
// the in-kernel copy is not asked once more only to learn that the end has come.
Error copyExtent(int in, const std::string& src, int out, const std::string& dest, off_t at,
                 off_t end, off_t size = 0) {
  bool copied = false;
  for (;;) {
    if (end >= 0 && at >= end) return {};
    if (end < 0 && copied && at >= size) return {};
    if (copied) {
      if (auto err = stopRequested()) return err;
    }
    off_t inAt = at, outAt = at;
    const off_t len = end < 0 ? kKernelChunk : std::min(kKernelChunk, end - at);
    ssize_t n = ::copy_file_range(in, &inAt, out, &outAt, static_cast<size_t>(len), 0);
    if (n > 0) {
      at += n;
      copied = true;
      continue;
    }
    if (n == 0) {
      if (copied || end >= 0) return {};
      // Files of /proc and the like claim to be empty to copy_file_range: read them instead.
      break;
    }
    if (errno == EINTR) continue;
    // Refused (another filesystem, an old kernel) or failed: the loop below goes on from where the
    // kernel stopped, and either finishes the copy or tells which side failed.
    break;
  }

  std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  for (;;) {
    size_t want = kBufferSize;
    if (end >= 0) {
      if (at >= end) return {};
      want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kBufferSize), end - at));
    }
    if (auto err = stopRequested()) return err;
    ssize_t n = ::pread(in, buffer.get(), want, at);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", src, errno);
    }
    if (!writeAllAt(out, buffer.get(), static_cast<size_t>(n), at))
      return sysError("write", dest, errno);
    at += n;
  }
}

// Fewer blocks than bytes: there may be holes.
bool mayBeSparse(const struct stat& st) {
  return st.st_size > 0 && st.st_blocks * 512 < st.st_size;
}

// Whether in[from, to) and other[from, to) hold the same bytes (same tells), in large chunks,
// stopping at the first difference. Only a failure to read in, or a stop, is a failure.
Error sameRange(int in, const std::string& src, int other, off_t from, off_t to, bool& same) {
  same = false;
  constexpr size_t kChunk = 1 << 20;
  // Small files, the most common, compare from the stack; large ones in large chunks.
  char small[2][16384];
  std::unique_ptr<char[]> large;
  char* a = small[0];
  char* b = small[1];
  size_t chunk = sizeof small[0];
  if (to - from > static_cast<off_t>(chunk)) {
    large.reset(new char[2 * kChunk]);
    a = large.get();
    b = a + kChunk;
    chunk = kChunk;
  }
  for (off_t at = from; at < to;) {
    if (auto err = stopRequested()) return err;
    const size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(chunk), to - at));
    ssize_t n = ::pread(in, a, want, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", src, errno);
    }
    // The other side failing to read, or either being shorter than its status said, only means
    // that the bytes are not known to be the same: the file is written then.
    ssize_t m = n == 0 ? 0 : ::pread(other, b, static_cast<size_t>(n), at);
    if (n == 0 || m != n || std::memcmp(a, b, static_cast<size_t>(n)) != 0) return {};
    at += n;
  }
  same = true;
  return {};
}

// The next data extent of fd at or after at, below size: [data, hole). False when none is left;
// failed tells that the filesystem could not say.
bool nextExtent(int fd, off_t at, off_t size, off_t& data, off_t& hole, bool& failed) {
  failed = false;
  data = ::lseek(fd, at, SEEK_DATA);
  if (data < 0 || data >= size) {
    failed = data < 0 && errno != ENXIO;
    return false;
  }
  hole = ::lseek(fd, data, SEEK_HOLE);
  if (hole < 0) {
    failed = true;
    return false;
  }
  hole = std::min(hole, size);
  return true;
}

}  // namespace

Error copyBytes(int in, const std::string& src, const struct stat& inSt, int out,
                const std::string& dest) {
  const off_t size = inSt.st_size;
  if (!mayBeSparse(inSt)) return copyExtent(in, src, out, dest, 0, -1, size);

  // Copy the data extents alone and let the holes between them stay holes in the copy, up to the
  // length the file had when it was opened, as for any other file.
  off_t at = 0;
  for (;;) {
    off_t data = 0, hole = 0;
    bool failed;
    if (!nextExtent(in, at, size, data, hole, failed)) {
      // The filesystem can't tell where data lies: copy the rest whole.
      if (failed) {
        if (auto err = copyExtent(in, src, out, dest, at, size)) return err;
      }
      break;
    }
    if (auto err = copyExtent(in, src, out, dest, data, hole)) return err;
    at = hole;
  }
  // A file that ends in a hole ends where its length says.
  if (::ftruncate(out, size) != 0) return sysError("write", dest, errno);
  return {};
}

unsigned long long bytesCopied(const struct stat& st) {
  // The test that copyBytes takes for a file that may be sparse, so that both count alike.
  if (mayBeSparse(st)) return static_cast<unsigned long long>(st.st_blocks) * 512;
  return static_cast<unsigned long long>(st.st_size);
}

Error sameBytes(int in, const std::string& src, const struct stat& inSt, int other,
                const struct stat& otherSt, bool& same) {
  same = false;
  const off_t size = inSt.st_size;
  if (otherSt.st_size != size) return {};
  if (!mayBeSparse(inSt) && !mayBeSparse(otherSt)) return sameRange(in, src, other, 0, size, same);
  // Holes read as zeros but cost nothing to skip: where both files keep their data in the same
  // extents, only those are read. Files whose extents differ are taken as different.
  for (off_t at = 0;;) {
    off_t data = 0, hole = 0, otherData = 0, otherHole = 0;
    bool failed, otherFailed;
    const bool more = nextExtent(in, at, size, data, hole, failed);
    const bool otherMore = nextExtent(other, at, size, otherData, otherHole, otherFailed);
    if (failed || otherFailed) return sameRange(in, src, other, at, size, same);
    if (more != otherMore) return {};
    if (!more) {
      same = true;
      return {};
    }
    if (data != otherData || hole != otherHole) return {};
    if (auto err = sameRange(in, src, other, data, hole, same)) return err;
    if (!same) return {};
    at = hole;
  }
}

namespace {

bool allZero(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (data[i] != 0) return false;
  return true;
}

// A buffer for hashing a file of size bytes: small files, the most common, from the stack, large
// ones from the heap (an allocation this large is a mapping of its own, too dear per small file).
class HashBuffer {
 public:
  HashBuffer(off_t size, size_t parts) {
    if (size > static_cast<off_t>(sizeof small_ / parts)) {
      large_.reset(new char[kBufferSize * parts]);
      data_ = large_.get();
      part_ = kBufferSize;
    } else {
      data_ = small_;
      part_ = sizeof small_ / parts;
    }
  }
  char* part(size_t i) { return data_ + i * part_; }
  size_t partSize() const { return part_; }

 private:
  char small_[32768];
  std::unique_ptr<char[]> large_;
  char* data_;
  size_t part_;
};

// Reads up to want bytes of fd at at into buffer: fewer only at the end of the file.
ssize_t readFull(int fd, char* buffer, size_t want, off_t at) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, buffer + got, want - got, at + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// The next chunk of in at at, below size, into buffer's part: n bytes, 0 at an early end of the
// file. A stop asked for, or a failure to read ("read <src>: ..."), is a failure.
Error readChunk(int in, const std::string& src, off_t size, off_t at, HashBuffer& buffer,
                size_t part, ssize_t& n) {
  if (auto err = stopRequested()) return err;
  const size_t want =
      static_cast<size_t>(std::min<off_t>(static_cast<off_t>(buffer.partSize()), size - at));
  n = readFull(in, buffer.part(part), want, at);
  if (n < 0) return sysError("read", src, errno);
  return {};
}

}  // namespace

Error copyHashedBytes(int in, const std::string& src, const struct stat& inSt, int out,
                      const std::string& dest, Sha256& hash) {
  const off_t size = inSt.st_size;
  const bool sparse = mayBeSparse(inSt);
  HashBuffer buffer(size, 1);
  char* data = buffer.part(0);
  for (off_t at = 0; at < size;) {
    ssize_t n;
    if (auto err = readChunk(in, src, size, at, buffer, 0, n)) return err;
    if (n == 0) break;  // shorter than it was: its digest tells
    hash.update(data, static_cast<size_t>(n));
    // A run of zeros in a file with holes stays a hole.
    if (!(sparse && allZero(data, static_cast<size_t>(n))) &&
        !writeAllAt(out, data, static_cast<size_t>(n), at))
      return sysError("write", dest, errno);
    at += n;
  }
  if (sparse && ::ftruncate(out, size) != 0) return sysError("write", dest, errno);
  return {};
}

Error hashBytes(int in, const std::string& src, off_t size, Sha256& hash) {
  HashBuffer buffer(size, 1);
  char* data = buffer.part(0);
  for (off_t at = 0; at < size;) {
    ssize_t n;
    if (auto err = readChunk(in, src, size, at, buffer, 0, n)) return err;
    if (n == 0) return pathError("read", src, "the file is shorter than it was");
    hash.update(data, static_cast<size_t>(n));
    at += n;
  }
  return {};
}

Error sameHashedBytes(int in, const std::string& src, const struct stat& inSt, int other,
                      const struct stat& otherSt, bool& same, Sha256& hash) {
  same = false;
  const off_t size = inSt.st_size;
  if (otherSt.st_size != size) return {};
  HashBuffer buffer(size, 2);
  char* a = buffer.part(0);
  char* b = buffer.part(1);
  for (off_t at = 0; at < size;) {
    ssize_t n;
    if (auto err = readChunk(in, src, size, at, buffer, 0, n)) return err;
    // Either side shorter than its status said: not known to be the same.
    if (n == 0 || readFull(other, b, static_cast<size_t>(n), at) != n ||
        std::memcmp(a, b, static_cast<size_t>(n)) != 0)
      return {};
    hash.update(a, static_cast<size_t>(n));
    at += n;
  }
  same = true;
  return {};
}

namespace {

// Files up to this size are held whole while their digest is checked beside the copy.
constexpr off_t kHoldable = off_t{1} << 20;

}  // namespace

bool holdable(const struct stat& st) { return st.st_size <= kHoldable && !mayBeSparse(st); }

Error copyHeldBytes(int in, const std::string& src, const struct stat& inSt, int out,
                    const std::string& dest, std::unique_ptr<char[]>& data, size_t& size) {
  const size_t want = static_cast<size_t>(inSt.st_size);
  data.reset(new char[want > 0 ? want : 1]);
  if (auto err = stopRequested()) return err;
  const ssize_t n = readFull(in, data.get(), want, 0);
  if (n < 0) return sysError("read", src, errno);
  size = static_cast<size_t>(n);
  if (!writeAllAt(out, data.get(), size, 0)) return sysError("write", dest, errno);
  return {};
}

Error readWhole(int fd, const struct stat& st, std::string& out, const std::string& shown,
                off_t limit) {
  if (!S_ISREG(st.st_mode)) return pathError("verify", shown, "not a regular file");
  if (st.st_size > limit) return pathError("verify", shown, "too large");
  out.clear();
  out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", shown, errno);
    }
    if (n == 0) return {};
    if (static_cast<off_t>(out.size()) + n > limit) return pathError("verify", shown, "too large");
    out.append(buffer, static_cast<size_t>(n));
  }
}
