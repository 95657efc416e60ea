#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "core/store/materialization/dataplane/sources/remote_tensor_reader.h"

namespace marrowgate::store::loader::testing {

// A producer's registered tensors held in memory, answering reads as the communicator would.
// Reads are answered in one of three ways (`mode`, set before use): at once, on the fake's own
// worker thread, or held until release_held() (a silent peer whose late answers can be let in).
// cancel_reads_into drops held reads that overlap (answered Cancelled) and counts the call; a
// dropped read never writes. Reads answered at once or by the worker are not cancelled. With a
// `cancel_status` set, cancels confirm nothing: they return it and drop no read (a receive that
// did not stop). A read of
// an unknown key answers NotFound, a range past the tensor OutOfRange. `on_read` runs before each
// read is answered (to unregister a key mid-transfer, say). Plans are served slice by slice into
// host memory, or answered `plan_status` when that is not OK; in kHold mode a plan is held as a
// read is (a cancel overlapping any of its local regions drops it). Thread-safe.
class FakeRemoteTensorReader final : public IRemoteTensorReader {
 public:
  enum class Mode { kImmediate, kWorker, kHold };
  struct Request {
    std::string key;
    uint64_t destination;
    uint64_t bytes;
    int32_t mem_type;
    int32_t device_id;
    std::string host;
    uint16_t port;
    uint64_t remote_offset;
  };

  explicit FakeRemoteTensorReader(bool rdma = false) : rdma_(rdma) {}
  ~FakeRemoteTensorReader() override {
    {
      absl::MutexLock lock(&mu_);
      stopping_ = true;
    }
    if (worker_.joinable()) worker_.join();
    set_cancel_status(absl::OkStatus());
    cancel_reads_into(0, UINT64_MAX).IgnoreError();  // held reads never write: memory may be gone
  }

  void set_mode(Mode mode) {
    absl::MutexLock lock(&mu_);
    mode_ = mode;
  }
  void register_key(const std::string& key, std::string bytes) {
    absl::MutexLock lock(&mu_);
    tensors_[key] = std::move(bytes);
  }
  void unregister_key(const std::string& key) {
    absl::MutexLock lock(&mu_);
    tensors_.erase(key);
  }
  void set_on_read(std::function<void(const Request&)> on_read) {
    absl::MutexLock lock(&mu_);
    on_read_ = std::move(on_read);
  }
  void set_plan_status(absl::Status status) {
    absl::MutexLock lock(&mu_);
    plan_status_ = std::move(status);
  }
  void set_cancel_status(absl::Status status) {
    absl::MutexLock lock(&mu_);
    cancel_status_ = std::move(status);
  }
  void set_close_status(absl::Status status) {
    absl::MutexLock lock(&mu_);
    close_status_ = std::move(status);
  }
  // Every result carries this read cost (for the slow-stage line).
  void set_read_cost_us(uint64_t us) {
    absl::MutexLock lock(&mu_);
    read_cost_us_ = us;
  }

  std::shared_future<communicator::transport::ReadResult> read_tensor(
      const std::string& key, uint64_t destination, uint64_t bytes, int32_t mem_type,
      int32_t device_id, const std::string& host, uint16_t port, uint64_t remote_offset) override {
    Request request{key, destination, bytes, mem_type, device_id, host, port, remote_offset};
    auto pending = std::make_shared<Pending>();
    pending->request = request;
    std::shared_future<communicator::transport::ReadResult> future =
        pending->promise.get_future().share();
    std::function<void(const Request&)> on_read;
    Mode mode;
    {
      absl::MutexLock lock(&mu_);
      requests_.push_back(request);
      on_read = on_read_;
      mode = mode_;
    }
    if (mode == Mode::kImmediate) {
      if (on_read) on_read(request);
      answer_(*pending);
    } else {
      absl::MutexLock lock(&mu_);
      if (mode == Mode::kHold) {
        held_.push_back(pending);
      } else {
        queue_.push_back(pending);
        if (!worker_.joinable()) worker_ = std::thread([this] { work_(); });
      }
    }
    return future;
  }

  std::shared_future<communicator::transport::ReadResult> read_plan(
      const communicator::routing::ReadPlan& plan, const std::string& host,
      uint16_t port) override {
    auto pending = std::make_shared<Pending>();
    pending->plan = plan;
    std::shared_future<communicator::transport::ReadResult> future =
        pending->promise.get_future().share();
    {
      absl::MutexLock lock(&mu_);
      plans_.push_back(plan);
      plan_hosts_.push_back(host + ":" + std::to_string(port));
      if (mode_ == Mode::kHold) {
        held_.push_back(std::move(pending));
        return future;
      }
    }
    answer_(*pending);
    return future;
  }

  absl::Status close_connection(const std::string& host, uint16_t port) override {
    absl::MutexLock lock(&mu_);
    closes_.push_back(host + ":" + std::to_string(port));
    return close_status_;
  }

  absl::Status cancel_reads_into(uint64_t destination, uint64_t bytes) override {
    absl::MutexLock release(&release_mu_);  // a release in progress finishes its writes first
    std::vector<std::shared_ptr<Pending>> dropped;
    {
      absl::MutexLock lock(&mu_);
      ++cancels_;
      if (!cancel_status_.ok()) return cancel_status_;
      const uint64_t end = bytes > UINT64_MAX - destination ? UINT64_MAX : destination + bytes;
      auto overlaps = [&](uint64_t at, uint64_t n) { return at < end && destination < at + n; };
      for (auto it = held_.begin(); it != held_.end();) {
        const Request& r = (*it)->request;
        bool hit = !(*it)->plan.has_value() && overlaps(r.destination, r.bytes);
        if ((*it)->plan.has_value()) {
          for (const auto& region : (*it)->plan->local_regions) {
            hit = hit || overlaps(region.address, region.bytes);
          }
        }
        if (hit) {
          dropped.push_back(*it);
          it = held_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& p : dropped) {
      communicator::transport::ReadResult result;
      result.status = absl::CancelledError("read cancelled");
      p->promise.set_value(std::move(result));
    }
    return absl::OkStatus();
  }

  bool rdma_enabled() const override { return rdma_; }
  int32_t tcp_lanes() const override { return lanes.load(); }
  std::atomic<int32_t> lanes{8};  // as tcp_lanes() answers

  // Answers every held read now (a late peer).
  void release_held() {
    absl::MutexLock release(&release_mu_);
    std::vector<std::shared_ptr<Pending>> held;
    {
      absl::MutexLock lock(&mu_);
      held.swap(held_);
    }
    for (const auto& p : held) answer_(*p);
  }

  std::vector<Request> requests() const {
    absl::MutexLock lock(&mu_);
    return requests_;
  }
  std::vector<communicator::routing::ReadPlan> plans() const {
    absl::MutexLock lock(&mu_);
    return plans_;
  }
  // "host:port" each plan was sent to, in order.
  std::vector<std::string> plan_hosts() const {
    absl::MutexLock lock(&mu_);
    return plan_hosts_;
  }
  std::vector<std::string> closes() const {
    absl::MutexLock lock(&mu_);
    return closes_;
  }
  int cancels() const {
    absl::MutexLock lock(&mu_);
    return cancels_;
  }
  size_t held() const {
    absl::MutexLock lock(&mu_);
    return held_.size();
  }

 private:
  struct Pending {
    Request request;
    std::optional<communicator::routing::ReadPlan> plan;  // set for a plan, served slice by slice
    std::promise<communicator::transport::ReadResult> promise;
  };

  absl::Status copy_(const std::string& key, uint64_t offset, uint64_t destination, uint64_t bytes)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto it = tensors_.find(key);
    if (it == tensors_.end()) return absl::NotFoundError("tensor not registered: " + key);
    if (offset > it->second.size() || bytes > it->second.size() - offset) {
      return absl::OutOfRangeError("read past the tensor: " + key);
    }
    std::memcpy(reinterpret_cast<void*>(destination), it->second.data() + offset, bytes);
    return absl::OkStatus();
  }

  void answer_(Pending& p) {
    communicator::transport::ReadResult result;
    {
      absl::MutexLock lock(&mu_);
      if (p.plan.has_value()) {
        result.status = plan_status_;
        for (const communicator::routing::ReadPlan::Slice& slice : p.plan->slices) {
          if (!result.status.ok()) break;
          const auto& source = p.plan->source_slices[slice.source_slice_index];
          const auto& region = p.plan->local_regions[slice.local_region_index];
          result.status = copy_(source.tensor_key, source.remote_offset + slice.source_offset,
                                region.address + slice.local_offset, slice.bytes);
        }
        p.promise.set_value(std::move(result));
        return;
      }
      result.status =
          copy_(p.request.key, p.request.remote_offset, p.request.destination, p.request.bytes);
      result.read_cost_us = read_cost_us_;
      result.key = p.request.key;
    }
    p.promise.set_value(std::move(result));
  }

  void work_() {
    for (;;) {
      std::shared_ptr<Pending> next;
      std::function<void(const Request&)> on_read;
      {
        absl::MutexLock lock(&mu_);
        mu_.Await(absl::Condition(
            +[](FakeRemoteTensorReader* f)
                 ABSL_NO_THREAD_SAFETY_ANALYSIS { return f->stopping_ || !f->queue_.empty(); },
            this));
        if (queue_.empty()) return;
        next = queue_.front();
        queue_.pop_front();
        on_read = on_read_;
      }
      if (on_read) on_read(next->request);
      answer_(*next);
    }
  }

  const bool rdma_;
  absl::Mutex release_mu_;  // taken before mu_
  mutable absl::Mutex mu_;
  Mode mode_ ABSL_GUARDED_BY(mu_) = Mode::kImmediate;
  std::map<std::string, std::string> tensors_ ABSL_GUARDED_BY(mu_);
  std::function<void(const Request&)> on_read_ ABSL_GUARDED_BY(mu_);
  absl::Status plan_status_ ABSL_GUARDED_BY(mu_);
  absl::Status close_status_ ABSL_GUARDED_BY(mu_);
  absl::Status cancel_status_ ABSL_GUARDED_BY(mu_);
  uint64_t read_cost_us_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<Request> requests_ ABSL_GUARDED_BY(mu_);
  std::vector<communicator::routing::ReadPlan> plans_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> plan_hosts_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> closes_ ABSL_GUARDED_BY(mu_);
  int cancels_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<Pending>> held_ ABSL_GUARDED_BY(mu_);
  std::deque<std::shared_ptr<Pending>> queue_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::thread worker_;
};

}  // namespace marrowgate::store::loader::testing
