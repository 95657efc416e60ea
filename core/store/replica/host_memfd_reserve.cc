#include "core/store/replica/host_memfd_reserve.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "core/common/errno_status.h"
#include "glog/logging.h"

namespace marrowgate::store::replica {
namespace {

// Zeros are written in pieces of this size, from one buffer.
constexpr uint64_t kZeroBytes = uint64_t{1} << 20;

// A new memory file of `bytes` whose every page is allocated and written (zeros), and then
// stored to once through the shared mapping returned with it; Cancelled when `stop` turns true
// between two pieces. The pages are written, not only allocated (fallocate): the kernel clears an
// allocated page only when it is first mapped. They are written with pwrite, so that memory the
// file cannot get fails the fill with an error rather than a fault. And each is then stored to
// through the mapping, since the first store to a page through a new mapping faults, which on
// some virtual machines costs far more than copying the page: the load writes through this one.
absl::StatusOr<HostMemfdReserve::File> make_filled_memfd(uint64_t bytes,
                                                         const std::atomic<bool>& stop) {
  static const uint8_t* const zeros = new uint8_t[kZeroBytes]();
  const int fd = memfd_create("marrowgate_uma", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return common::errno_status(errno, "memfd_create failed for the host reserve");
  auto cancelled = [&] {
    close(fd);
    return absl::CancelledError("host reserve fill stopped");
  };
  for (uint64_t done = 0; done < bytes;) {
    if (stop.load(std::memory_order_relaxed)) return cancelled();
    const uint64_t piece = std::min(kZeroBytes, bytes - done);
    const ssize_t n = pwrite(fd, zeros, piece, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      close(fd);
      return common::errno_status(err, "writing the host reserve's pages failed");
    }
    done += static_cast<uint64_t>(n);
  }
  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    const int err = errno;
    close(fd);
    return common::errno_status(err, "mapping the host reserve's file failed");
  }
  volatile uint8_t* const base = static_cast<uint8_t*>(mapped);
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  for (uint64_t at = 0; at < bytes; at += page) {
    if (at % kZeroBytes == 0 && stop.load(std::memory_order_relaxed)) {
      munmap(mapped, bytes);
      return cancelled();
    }
    base[at] = 0;
  }
  return HostMemfdReserve::File{fd, static_cast<uint8_t*>(mapped)};
}

}  // namespace

struct HostMemfdReserve::State {
  explicit State(uint64_t b) : bytes(b) {}

  // Fills until stopped: waits for a request, makes one file, stores it.
  void run() {
    // The refill yields to loads and requests on the other threads.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    for (;;) {
      {
        absl::MutexLock lock(&mu);
        mu.Await(absl::Condition(
            +[](State* s)
                 ABSL_NO_THREAD_SAFETY_ANALYSIS { return s->stop.load() || s->fill_requested; },
            this));
        if (stop.load()) return;
        fill_requested = false;
      }
      fill("refill");
    }
  }

  void fill(const char* what) {
    const absl::Time start = absl::Now();
    absl::StatusOr<File> file = make_filled_memfd(bytes, stop);
    if (!file.ok()) {
      if (!absl::IsCancelled(file.status())) {
        LOG(WARNING) << "Host memfd reserve " << what << " of " << bytes
                     << " bytes failed; regions get fresh memory files: " << file.status();
      }
      absl::MutexLock lock(&mu);
      filling = false;
      return;
    }
    const int64_t ms = absl::ToInt64Milliseconds(absl::Now() - start);
    absl::MutexLock lock(&mu);
    ready = *file;
    filling = false;
    if (std::strcmp(what, "fill") == 0) {
      LOG(INFO) << "Host memfd reserve: " << bytes << " bytes (" << (bytes >> 20)
                << " MiB) prefaulted in " << ms << " ms";
    } else {
      VLOG(1) << "Host memfd reserve: refilled " << bytes << " bytes in " << ms << " ms";
    }
  }

  const uint64_t bytes;
  std::atomic<bool> stop{false};
  mutable absl::Mutex mu;
  File ready ABSL_GUARDED_BY(mu);
  bool filling ABSL_GUARDED_BY(mu) = false;  // a fill is requested or runs
  bool fill_requested ABSL_GUARDED_BY(mu) = false;
  uint64_t taken ABSL_GUARDED_BY(mu) = 0;
  std::thread refill_thread;  // started after the first fill
};

std::shared_ptr<HostMemfdReserve> HostMemfdReserve::create(uint64_t bytes) {
  if (bytes == 0) return nullptr;
  auto state = std::make_unique<State>(bytes);
  {
    absl::MutexLock lock(&state->mu);
    state->filling = true;
  }
  state->fill("fill");
  State* raw = state.get();
  state->refill_thread = std::thread([raw] { raw->run(); });
  return std::shared_ptr<HostMemfdReserve>(new HostMemfdReserve(std::move(state)));
}

HostMemfdReserve::HostMemfdReserve(std::unique_ptr<State> state) : state_(std::move(state)) {}

HostMemfdReserve::~HostMemfdReserve() {
  {
    absl::MutexLock lock(&state_->mu);
    state_->stop.store(true);
  }
  if (state_->refill_thread.joinable()) state_->refill_thread.join();
  absl::MutexLock lock(&state_->mu);
  if (state_->ready.fd >= 0) {
    munmap(state_->ready.base, state_->bytes);
    close(state_->ready.fd);
  }
  state_->ready = File();
}

uint64_t HostMemfdReserve::bytes() const { return state_->bytes; }

HostMemfdReserve::File HostMemfdReserve::take() {
  const File file = [this] {
    absl::MutexLock lock(&state_->mu);
    const File ready = state_->ready;
    state_->ready = File();
    if (ready.fd >= 0) ++state_->taken;
    return ready;
  }();
  if (file.fd < 0) refill();
  return file;
}

void HostMemfdReserve::refill() {
  absl::MutexLock lock(&state_->mu);
  if (state_->ready.fd >= 0 || state_->filling) return;
  state_->filling = true;
  state_->fill_requested = true;
}

bool HostMemfdReserve::ready() const {
  absl::MutexLock lock(&state_->mu);
  return state_->ready.fd >= 0;
}

uint64_t HostMemfdReserve::taken() const {
  absl::MutexLock lock(&state_->mu);
  return state_->taken;
}

bool HostMemfdReserve::wait_ready(absl::Duration timeout) const {
  absl::MutexLock lock(&state_->mu);
  return state_->mu.AwaitWithTimeout(
      absl::Condition(
          +[](State* s) ABSL_NO_THREAD_SAFETY_ANALYSIS { return s->ready.fd >= 0; }, state_.get()),
      timeout);
}

}  // namespace marrowgate::store::replica
