#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace marrowgate::common {

// The share of the process's descriptor limit (RLIMIT_NOFILE) that descriptors the daemon keeps
// open for its clients may take: anything a client can make more of and that lives as long as
// what it made (the shared region slabs of the region registry, the memory files of host
// replicas and the read-only copies their exports keep; byte-artifact bodies hold none: small ones
// are packed, larger ones anonymous mappings). They stop `reserve` short of the limit, so that
// accepting connections, loading files and opening sockets still find free descriptors however
// many such things clients make.
//
// A charge counts descriptors until it is destroyed. Thread-safe; a refusal costs no lock.
class DescriptorBudget {
 public:
  // Counts descriptors held for a client until destroyed (or moved from). Move-only; it must not
  // outlive its budget (process() lives as long as the process).
  class Charge {
   public:
    Charge() = default;
    Charge(Charge&& other) noexcept;
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge();

   private:
    friend class DescriptorBudget;
    Charge(DescriptorBudget* budget, uint64_t count) : budget_(budget), count_(count) {}
    DescriptorBudget* budget_ = nullptr;
    uint64_t count_ = 0;
  };

  // `limit` descriptors in all, of which `reserve` are never charged.
  DescriptorBudget(uint64_t limit, uint64_t reserve);
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // This process's budget: the soft RLIMIT_NOFILE when first used with default_reserve() of it,
  // set again by raise_descriptor_limit().
  static DescriptorBudget& process();

  // `count` more descriptors for `what` (a noun naming the holder, e.g. "HOST_SHARED region").
  // ResourceExhausted "<what>: descriptor reserve reached: <held> descriptors held for clients,
  // the last <reserve> of RLIMIT_NOFILE <limit> kept for connections, loads and files" when they
  // would pass limit - reserve. The first refusal after a charge succeeded is logged as a WARNING,
  // the rest of a flood of them not.
  absl::StatusOr<Charge> charge(absl::string_view what, uint64_t count = 1);

  // Changes the limit and the reserve; charges already made stay counted.
  void set_limit(uint64_t limit, uint64_t reserve);
  uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  // What charges may hold in all: limit - reserve, or 0.
  uint64_t capacity() const;
  // How many more descriptors a charge could take now: limit - reserve - held, or 0.
  uint64_t available() const;
  uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }
  uint64_t reserve() const { return reserve_.load(std::memory_order_relaxed); }

  // The reserve kept of a limit: an eighth of it, at least 256, at most half of it.
  static uint64_t default_reserve(uint64_t limit);

 private:
  void release_(uint64_t count);

  std::atomic<uint64_t> limit_;
  std::atomic<uint64_t> reserve_;
  std::atomic<uint64_t> held_{0};
  std::atomic<bool> refusing_{false};  // a refusal was logged and no charge succeeded since
};

// Raises the soft RLIMIT_NOFILE to the hard one (no higher than the kernel's fs.nr_open), logs
// one INFO line with the figure, and sets DescriptorBudget::process() to the limit in force with
// its default reserve. Returns that limit. A limit that cannot be raised is kept (and logged).
uint64_t raise_descriptor_limit();

}  // namespace marrowgate::common
