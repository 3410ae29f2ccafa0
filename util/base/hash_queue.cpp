#include "util/base/hash_queue.h"

#include <vector>

#include "util/base/sha256.h"

namespace {

// Bytes waiting at most: the copy waits for the hashing beyond this.
constexpr size_t kQueuedLimit = size_t{64} << 20;
// Bytes that wake the sleeping thread: small files go to it in batches.
constexpr size_t kBatch = size_t{1} << 20;

}  // namespace

HashQueue::~HashQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void HashQueue::check(std::unique_ptr<char[]> data, size_t size, const Digest& expect,
                      std::string shown) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable()) {
    (void)cryptoReady();  // libsodium started before a second thread may use it
    thread_ = std::thread([this] { work(); });
  }
  if (queued_ > 0 && queued_ + size > kQueuedLimit) {
    waiting_ = true;
    done_.wait(lock, [&] { return queued_ == 0 || queued_ + size <= kQueuedLimit; });
    waiting_ = false;
  }
  queued_ += size;
  jobs_.push_back({std::move(data), size, expect, std::move(shown)});
  if (idle_ && queued_ >= kBatch) work_.notify_one();
}

Error HashQueue::verdict() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (idle_ && !jobs_.empty()) work_.notify_one();  // the last batch, however small
  waiting_ = true;
  done_.wait(lock, [&] { return jobs_.empty() && !busy_; });
  waiting_ = false;
  if (failed_.empty()) return {};
  return pathError("verify", failed_, "content differs from the manifest");
}

void HashQueue::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::deque<Job> batch;
  for (;;) {
    if (stop_) return;  // the run is over: what is left no longer matters
    if (jobs_.empty()) {
      idle_ = true;
      work_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      idle_ = false;
      continue;
    }
    // Everything queued at once, hashed without the lock.
    batch.swap(jobs_);
    busy_ = true;
    lock.unlock();
    size_t hashed = 0;
    std::string failed;
    for (Job& job : batch) {
      Sha256 hash;
      hash.update(job.data.get(), job.size);
      if (hash.final() != job.expect && failed.empty()) failed = job.shown;
      hashed += job.size;
    }
    batch.clear();
    lock.lock();
    busy_ = false;
    queued_ -= hashed;
    if (!failed.empty() && failed_.empty()) failed_ = std::move(failed);
    if (waiting_) done_.notify_one();
  }
}
