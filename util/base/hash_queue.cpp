#include "util/base/hash_queue.h"

#include "util/base/sha256.h"

namespace {

// Bytes waiting at most: the copy waits for the hashing beyond this.
constexpr size_t kQueuedLimit = size_t{64} << 20;

}  // namespace

HashQueue::~HashQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HashQueue::check(std::unique_ptr<char[]> data, size_t size, const Digest& expect,
                      std::string shown) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable()) {
    (void)cryptoReady();  // libsodium started before a second thread may use it
    thread_ = std::thread([this] { work(); });
  }
  changed_.wait(lock, [&] { return queued_ == 0 || queued_ + size <= kQueuedLimit; });
  queued_ += size;
  jobs_.push_back({std::move(data), size, expect, std::move(shown)});
  changed_.notify_all();
}

Error HashQueue::verdict() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return jobs_.empty() && !busy_; });
  if (failed_.empty()) return {};
  return pathError("verify", failed_, "content differs from the manifest");
}

void HashQueue::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    if (stop_) return;  // the run is over: what is left no longer matters
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    Sha256 hash;
    hash.update(job.data.get(), job.size);
    const bool same = hash.final() == job.expect;
    job.data.reset();
    lock.lock();
    busy_ = false;
    queued_ -= job.size;
    if (!same && failed_.empty()) failed_ = job.shown;
    changed_.notify_all();
  }
}
