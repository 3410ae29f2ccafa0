#pragma once
// Moving the bytes of one open file into another.

#include <sys/stat.h>
#include <limits>
#include <memory>
#include <string>

#include "util/base/error.h"
#include "util/base/sha256.h"

/// Copies all of in, from its start to its end, into out (empty, at offset 0), streaming: an
/// in-kernel copy where the system offers one, else a read/write loop. inSt is the status of in
/// taken when it was opened: holes of a sparse source stay holes, and a file that grows meanwhile
/// is copied at least up to the length it had then. Stops early when a stop signal arrives. src and
/// dest name the files in messages ("read <src>: ...", "write <dest>: ...").
[[nodiscard]] Error copyBytes(int in, const std::string& src, const struct stat& inSt, int out,
                              const std::string& dest);

/// Copies in as copyBytes does, reading every byte of it through hash: exactly the length of inSt,
/// in order, holes read as zeros (and left holes where the source may be sparse), so that hash
/// ends with the digest of the bytes the copy holds. The bytes go through the program, never an
/// in-kernel copy: what is hashed is what is written.
[[nodiscard]] Error copyHashedBytes(int in, const std::string& src, const struct stat& inSt,
                                    int out, const std::string& dest, Sha256& hash);

/// Whether copyHeldBytes takes a file of status st: one small enough to hold in memory whole, and
/// with no holes to keep.
bool holdable(const struct stat& st);

/// Copies in (status inSt, holdable) into out through memory: its bytes, exactly the length of
/// inSt (fewer where it has shrunk since), are read into data, written to out, and left in data
/// (size of them), to be checked afterwards.
[[nodiscard]] Error copyHeldBytes(int in, const std::string& src, const struct stat& inSt, int out,
                                  const std::string& dest, std::unique_ptr<char[]>& data,
                                  size_t& size);

/// Reads the first size bytes of in through hash. A file shorter than that is a failure
/// ("read <src>: the file is shorter than it was").
[[nodiscard]] Error hashBytes(int in, const std::string& src, off_t size, Sha256& hash);

/// The bytes of data that copyBytes writes for a source of status st, before the destination
/// rounds them up to its blocks: the blocks the source has allocated where it may have holes,
/// which the copy keeps (its data extents, as far as its filesystem counts them), else its length.
unsigned long long bytesCopied(const struct stat& st);

/// Tells in same whether in (status inSt) and other (status otherSt) hold the same bytes, reading
/// both in large chunks and stopping at the first difference; of sparse files only the data
/// extents are read, and files whose extents differ are different. Only a failure to read in
/// ("read <src>: ...") or a stop signal is a failure.
[[nodiscard]] Error sameBytes(int in, const std::string& src, const struct stat& inSt, int other,
                              const struct stat& otherSt, bool& same);

/// sameBytes that reads all of in, in order, through hash: where same ends true, hash holds the
/// digest of both files' bytes. Where they differ, it stops at the first difference and hash holds
/// nothing of use.
[[nodiscard]] Error sameHashedBytes(int in, const std::string& src, const struct stat& inSt,
                                    int other, const struct stat& otherSt, bool& same,
                                    Sha256& hash);

/// Reads the whole of the regular file open as fd (status st) into out, from where fd stands, at
/// most limit bytes: "verify shown: too large" beyond, "verify shown: not a regular file" for any
/// other kind, "read shown: ..." where reading fails.
[[nodiscard]] Error readWhole(int fd, const struct stat& st, std::string& out,
                              const std::string& shown,
                              off_t limit = std::numeric_limits<off_t>::max());
