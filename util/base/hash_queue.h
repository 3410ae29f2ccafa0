#pragma once
// Digests checked beside the copy: the bytes of a small file, once written where they go, are
// handed here and hashed by a thread of their own while the copy goes on; the verdict is asked for
// once, before anything is committed. The bytes hashed are the very bytes written, so the check
// holds as if it had been made inline.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/base/error.h"

class HashQueue {
 public:
  using Digest = std::array<unsigned char, 32>;

  HashQueue() = default;
  ~HashQueue();
  HashQueue(const HashQueue&) = delete;
  HashQueue& operator=(const HashQueue&) = delete;

  /// Hashes size bytes of data, which must have the digest expect; shown names the file in the
  /// failure. Waits while the bytes queued pass a bound, so memory stays bounded.
  void check(std::unique_ptr<char[]> data, size_t size, const Digest& expect, std::string shown);

  /// Once every file checked so far is hashed: the first one whose digest differed, as
  /// "verify shown: content differs from the manifest", or none.
  [[nodiscard]] Error verdict();

 private:
  struct Job {
    std::unique_ptr<char[]> data;
    size_t size;
    Digest expect;
    std::string shown;
  };
  void work();

  // Each side wakes the other only when it sleeps: a wake-up per small file would cost more than
  // hashing it.
  std::mutex mutex_;
  std::condition_variable work_;  ///< the thread waits for jobs
  std::condition_variable done_;  ///< the copy waits for room, or for the verdict
  std::deque<Job> jobs_;
  size_t queued_ = 0;     ///< bytes of the jobs not hashed yet
  bool busy_ = false;     ///< jobs are being hashed
  bool idle_ = false;     ///< the thread sleeps on work_
  bool waiting_ = false;  ///< the copy sleeps on done_
  bool stop_ = false;
  std::string failed_;  ///< the first file whose digest differed
  std::thread thread_;
};
