#include "core/store/materialization/dataplane/sources/seekable_source.h"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "core/common/file_util.h"

namespace marrowgate::store::loader {
namespace {

// Runs are cut at multiples of this size of the destination: with 4 MiB hash leaves, a run that
// covers a whole leaf holds exactly that leaf.
constexpr uint64_t kStagingBytes = uint64_t{4} << 20;
constexpr uint64_t kStagingAlignment = 4096;  // a page: O_DIRECT reads may land in it

// The thread's staging buffer: allocated on first use and kept for the thread's life, so that
// its pages fault in once, not once per load.
struct StagingBuffer {
  uint8_t* data = nullptr;
  ~StagingBuffer() { std::free(data); }
};
thread_local StagingBuffer t_staging;

uint8_t* staging_buffer() {
  if (t_staging.data == nullptr) {
    void* p = nullptr;
    if (posix_memalign(&p, kStagingAlignment, kStagingBytes + kStagingAlignment) != 0) {
      return nullptr;
    }
    t_staging.data = static_cast<uint8_t*>(p);
  }
  return t_staging.data;
}

// After a read that may still write into the buffer: the thread stages in a new one from then on.
// Kept for good (a thread's exit frees only the buffer it still holds).
void abandon_staging_buffer() {
  keep_for_good(std::shared_ptr<uint8_t>(t_staging.data, [](uint8_t* p) { std::free(p); }));
  t_staging.data = nullptr;
}

// Copies up to `length` bytes from `from` to `to`, an address of this process's own mapping of a
// window's file, as a write of this process's memory: the kernel takes the destination pages
// (allocating those not yet in the file) and copies through its own mapping, with neither this
// process's first store to a fresh page nor the file's inode lock on the way. Returns the bytes
// copied; the caller writes the rest with pwrite (the call refused in a sandbox, a mapping that
// does not take writes).
std::atomic<bool> g_vm_write_usable{true};
uint64_t vm_write(uint8_t* to, const uint8_t* from, uint64_t length) {
  if (!g_vm_write_usable.load(std::memory_order_relaxed)) return 0;
  static const pid_t self = ::getpid();
  uint64_t put = 0;
  while (put < length) {
    iovec local{const_cast<uint8_t*>(from + put), length - put};
    iovec remote{to + put, length - put};
    const ssize_t n = ::process_vm_writev(self, &local, 1, &remote, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
      g_vm_write_usable.store(false, std::memory_order_relaxed);
    }
    if (n <= 0) break;
    put += static_cast<uint64_t>(n);
  }
  return put;
}

}  // namespace

void keep_for_good(std::shared_ptr<const void> memory) {
  ABSL_CONST_INIT static absl::Mutex mu(absl::kConstInit);
  static auto* kept = new std::vector<std::shared_ptr<const void>>();
  absl::MutexLock lock(&mu);
  kept->push_back(std::move(memory));
}

absl::Status put_staged_run(uint32_t writers, int fd, uint8_t* to, const uint8_t* from,
                            uint64_t length, uint64_t file_at, absl::string_view what) {
  const uint64_t put = writers > 1 ? vm_write(to, from, length) : 0;
  if (put == length) return absl::OkStatus();
  absl::Status written = common::pwrite_full(fd, from + put, length - put, file_at + put);
  if (written.ok()) return written;
  return absl::Status(written.code(),
                      absl::StrCat(what, " into the destination file: ", written.message()));
}

absl::StatusOr<uint64_t> SeekableSource::read_runs_at(uint64_t offset, uint64_t len,
                                                      uint8_t* scratch, uint64_t scratch_len,
                                                      RunConsumer consume) {
  if (scratch == nullptr || scratch_len == 0) {
    return absl::InvalidArgumentError("read_runs_at needs a scratch buffer");
  }
  uint64_t done = 0;
  while (done < len) {
    const uint64_t n = std::min(len - done, scratch_len);
    absl::StatusOr<uint64_t> got = read_at(offset + done, scratch, n);
    if (!got.ok()) return got.status();
    if (*got > 0) consume(scratch, *got);
    done += *got;
    if (*got < n) break;  // a short read_at is the end of the byte space
  }
  return done;
}

absl::Status check_window_coverage(const DirectWriteGrant& grant, uint64_t d, uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    const DirectWriteWindow* w = window_at(grant, d + done);
    if (w == nullptr || w->data == nullptr) {
      return absl::InvalidArgumentError("No direct-write window covers requested range");
    }
    done += std::min(w->length - (d + done - w->offset), n - done);
  }
  return absl::OkStatus();
}

bool one_window_holds(const DirectWriteGrant& grant, uint64_t d, uint64_t n) {
  for (const DirectWriteWindow& w : grant.windows) {
    if (w.offset > d || d - w.offset > w.length || n > w.length - (d - w.offset)) continue;
    return w.data != nullptr;
  }
  return false;
}

bool populate_pages(const void* at, uint64_t length, bool for_write) {
  // Kernels before 5.14 know neither advice: asked once each, on a page of our own.
  static const auto supported = [](int advice) {
    void* probe = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) return false;
    const bool ok = ::madvise(probe, 4096, advice) == 0;
    ::munmap(probe, 4096);
    return ok;
  };
  static const bool write_supported = supported(MADV_POPULATE_WRITE);
  static const bool read_supported = supported(MADV_POPULATE_READ);
  if (!(for_write ? write_supported : read_supported) || at == nullptr || length == 0) {
    return false;
  }
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t first = reinterpret_cast<uintptr_t>(at);
  const uintptr_t begin = first / page * page;
  const uintptr_t end = (first + length + page - 1) / page * page;
  const int advice = for_write ? MADV_POPULATE_WRITE : MADV_POPULATE_READ;
  for (;;) {
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, advice) == 0) return true;
    if (errno != EINTR) return false;
  }
}

FirstTouchGate::FirstTouchGate(int slots) : slots_(std::max(slots, 1)), free_(slots_) {}

FirstTouchGate::Turn::Turn(FirstTouchGate* gate) : gate_(gate) {
  if (gate_ == nullptr) return;
  absl::MutexLock lock(&gate_->mu_);
  ++gate_->waiting_;
  gate_->mu_.Await(absl::Condition(gate_, &FirstTouchGate::has_free_));
  --gate_->waiting_;
  --gate_->free_;
}

FirstTouchGate::Turn::~Turn() {
  if (gate_ == nullptr) return;
  absl::MutexLock lock(&gate_->mu_);
  ++gate_->free_;
}

int FirstTouchGate::waiting() const {
  absl::MutexLock lock(&mu_);
  return waiting_;
}

bool fault_in_window(const DirectWriteGrant& grant, const DirectWriteWindow& w, uint64_t in_window,
                     uint64_t length) {
  if (w.data == nullptr) return false;
  FirstTouchGate::Turn turn(grant.first_touch.get());
  return populate_pages(w.data + in_window, length, /*for_write=*/true);
}

absl::Status write_staged_window_piece(const DirectWriteGrant& grant, const DirectWriteWindow& w,
                                       uint64_t in_window, uint64_t length, uint64_t done,
                                       WindowPieceWriter piece) {
  uint8_t* buffer = staging_buffer();
  if (buffer == nullptr) {
    return absl::ResourceExhaustedError("no memory for a direct-write staging buffer");
  }
  for (uint64_t k = 0; k < length;) {
    const uint64_t dst = w.offset + in_window + k;
    const uint64_t m = std::min(length - k, kStagingBytes - dst % kStagingBytes);
    // At the page offset the bytes have in the window's mapping, so that a read that could go
    // O_DIRECT into the mapping can go into the buffer.
    uint8_t* at =
        buffer + (reinterpret_cast<uintptr_t>(w.data) + in_window + k) % kStagingAlignment;
    absl::Status s = piece(at, done + k, m);
    if (!s.ok()) {
      // Bytes of that read may still arrive: the buffer is left to them, never reused.
      if (destination_still_written(s)) abandon_staging_buffer();
      return s;
    }
    if (grant.prestaged) grant.prestaged(dst, at, m);
    if (absl::Status written = put_staged_run(grant.writers, w.file_fd, w.data + in_window + k, at,
                                              m, w.file_offset + in_window + k, "staged bytes");
        !written.ok()) {
      if (grant.prestaged && grant.unstaged) grant.unstaged(dst, m);
      return written;
    }
    if (grant.staged) grant.staged(dst, at, m);
    k += m;
  }
  return absl::OkStatus();
}

absl::Status thrown_read_status(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return absl::InternalError(absl::StrCat("source read threw: ", e.what()));
  } catch (...) {
  }
  return absl::InternalError("source read threw a non-standard exception");
}

}  // namespace marrowgate::store::loader
