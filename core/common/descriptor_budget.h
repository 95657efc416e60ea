#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "core/common/process_owner.h"

namespace marrowgate::common {

class RequestContext;

// The effective uid that the process `owner` names runs as, from /proc/<pid>/status (whose Uid
// line says it whatever the process's dumpable flag, which gives its /proc files, and on older
// kernels its /proc entry, to root);
// none when it cannot be read, or when the process under the pid now started at another time
// than the owner's (both read through one descriptor of /proc/<pid>, so of one process).
std::optional<uint32_t> process_user(const ProcessOwner& owner);
// The effective uid in the text of a /proc/<pid>/status file; none when it holds none.
std::optional<uint32_t> effective_uid_in_status(std::string_view status);

// The share of the process's descriptor limit (RLIMIT_NOFILE) that descriptors the daemon keeps
// open for its clients may take: anything a client can make more of and that lives as long as
// what it made (the shared region slabs of the region registry, the memory files of host
// replicas and the read-only copies their exports keep; byte-artifact bodies hold none: small ones
// are packed, larger ones anonymous mappings). They stop `reserve` short of the limit, so that
// accepting connections, loading files and opening sockets still find free descriptors however
// many such things clients make.
//
// Within that, each client process has a share: a quarter of what clients may hold, so that one
// process's regions and held host replicas together cannot take it all and leave every other
// process refused (filling it takes four). A charge made for an owner counts against both. An
// owner is a process (pid and start time): a process that takes a dead one's pid starts with a
// share of its own, and what the dead one's charges still count is no burden on it.
//
// Past what clients may hold, a part of the daemon's own reserve (user_reserve(): a quarter of
// it, at most one process's share; 64 under RLIMIT_NOFILE 1024) is open to the processes of a
// user (the effective uid each runs as, process_user) only while they hold no more than that part
// together, the charge with them. So four processes of one user that fill what clients may hold
// leave every other user's processes room to load and register a region, and a user whose
// processes are the only clients holds what it held before and never gets into that part. An
// owner's user is read with its first charge and kept while it holds any. An owner whose user
// cannot be read (its process has gone, or /proc hides it) gets none of it, nor does what is
// charged to no owner (nothing would keep one user's cached replicas or the process descriptors
// its processes are watched by out of it), but for the charges a client's own request makes for
// it (ForClient).
//
// When a charge meets the bound, the reclaimers (idle host replicas that give their memory files
// back) are asked to make room first, where the caller allows it (charge_making_room).
//
// A charge counts descriptors until it is destroyed. Thread-safe; a refusal at the bound costs no
// lock unless a user's part of the reserve is weighed; an owner's charge takes short locks.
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
    void release_();
    DescriptorBudget* budget_ = nullptr;
    uint64_t count_ = 0;
    ProcessOwner owner_;        // pid 0: charged to no owner
    uint64_t owner_count_ = 0;  // counted against the owner's share
    std::optional<uint32_t> user_;
    uint64_t user_count_ = 0;  // counted for user_
  };

  // The effective uid of a client process; none when it cannot be read.
  using UserOf = std::function<std::optional<uint32_t>(const ProcessOwner& owner)>;

  // Asked for `count` descriptors when a charge meets the bound; gives back what it can by its
  // own rules (it must never block on a client) and returns.
  using Reclaimer = std::function<void(uint64_t count)>;

  // Keeps a reclaimer asked until destroyed; the destructor waits for a call under way. It must
  // not outlive its budget.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class DescriptorBudget;
    Registration(DescriptorBudget* budget, uint64_t id) : budget_(budget), id_(id) {}
    DescriptorBudget* budget_ = nullptr;
    uint64_t id_ = 0;
  };

  // `limit` descriptors in all, of which `reserve` are never charged; `user_of` says whose the
  // owners' processes are (asked once while an owner holds charges, with no lock held).
  DescriptorBudget(uint64_t limit, uint64_t reserve, UserOf user_of = process_user);
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // This process's budget: the soft RLIMIT_NOFILE when first used with default_reserve() of it,
  // set again by raise_descriptor_limit().
  static DescriptorBudget& process();

  // Names the client process that a request's charges made with no owner are for: while alive,
  // charge() called on this thread, or in work handed from it to an executor meanwhile (which
  // carries the request context), weighs a charge past the bound as charge_for() weighs that
  // process's own, so that the memory file a host load makes for a client of a user that is not
  // crowding may take that user's part of the reserve. Such a charge counts in no share: what
  // keeps the descriptor counts it for its own owner (an export counts the memory file it keeps).
  // A fresh request context installed beneath the scope leaves it behind: open it where the
  // descriptors are made. The innermost scope holds. Costs nothing until a charge meets the bound.
  class ForClient {
   public:
    explicit ForClient(int32_t pid);
    ForClient(const ForClient&) = delete;
    ForClient& operator=(const ForClient&) = delete;
    ~ForClient();

   private:
    std::shared_ptr<RequestContext> previous_;
  };

  // `count` more descriptors for `what` (a noun naming the holder, e.g. "HOST_SHARED region").
  // ResourceExhausted "<what>: descriptor reserve reached: <held> descriptors held for clients,
  // the last <reserve> of RLIMIT_NOFILE <limit> kept for connections, loads and files" when they
  // would pass limit - reserve, but where a ForClient scope admits them (then refused as
  // charge_for() says). The first refusal after a charge succeeded is logged as a WARNING, the
  // rest of a flood of them not.
  absl::StatusOr<Charge> charge(absl::string_view what, uint64_t count = 1);
  // As charge(), counted besides against the share of `owner` (a client process; pid 0 charges
  // none) and for its user:
  // `count`, and `kept` more that were charged elsewhere and that this holder keeps from being
  // given back (the memory file a client's export pins). ResourceExhausted "<what>: descriptor
  // share reached for owner_pid=<owner>: <share> descriptors per owner, a quarter of the
  // <capacity> that clients may hold" when the owner's would pass its share. Past the bound, the
  // charge is admitted while what the owner's user holds stays within user_reserve() with it and
  // what is held within capacity() + user_reserve(); otherwise refused "<what>: descriptor reserve
  // reached: ..." as charge() says, followed, for a user holding no more than user_reserve(), by
  // ", and another user's reserve of <R> of them, for a user holding at most <R> in all, is
  // taken" when the held would pass it, or "..., is not for uid=<uid>, which would hold <n>".
  // Logged as above.
  absl::StatusOr<Charge> charge_for(const ProcessOwner& owner, absl::string_view what,
                                    uint64_t count = 1, uint64_t kept = 0);
  // As charge_for(), but when the bound leaves fewer than `count`, the reclaimers are asked
  // first, in the order added, until enough are free (not when the owner's share refuses it).
  // The caller must hold no lock that a reclaimer may take (the replica registry's, a replica's).
  absl::StatusOr<Charge> charge_making_room(const ProcessOwner& owner, absl::string_view what,
                                            uint64_t count = 1);
  // Asks the reclaimers for room for `count` when fewer are available; true when there is room.
  bool make_room(uint64_t count);
  // The owner forms for the process that `pid` names now (pid 0 charges no owner).
  absl::StatusOr<Charge> charge_for(int32_t pid, absl::string_view what, uint64_t count = 1,
                                    uint64_t kept = 0) {
    return charge_for(owner_of_(pid), what, count, kept);
  }
  absl::StatusOr<Charge> charge_making_room(int32_t pid, absl::string_view what,
                                            uint64_t count = 1) {
    return charge_making_room(owner_of_(pid), what, count);
  }
  Registration add_reclaimer(Reclaimer reclaimer);

  // Changes the limit and the reserve; charges already made stay counted.
  void set_limit(uint64_t limit, uint64_t reserve);
  uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  // What charges may hold in all: limit - reserve, or 0.
  uint64_t capacity() const;
  // How many more descriptors a charge could take now: limit - reserve - held, or 0 (the user's
  // part of the reserve aside).
  uint64_t available() const;
  uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }
  uint64_t reserve() const { return reserve_.load(std::memory_order_relaxed); }
  // One owner's share: a quarter of capacity(), at least 1.
  uint64_t owner_share() const { return owner_share_of(capacity()); }
  static constexpr uint64_t kOwnerShareDivisor = 4;
  static uint64_t owner_share_of(uint64_t capacity);
  // The part of the reserve open to a user whose processes hold no more than it (see the class
  // comment): a quarter of reserve(), at most owner_share(); none when nothing may be charged.
  uint64_t user_reserve() const;
  static uint64_t user_reserve_of(uint64_t capacity, uint64_t reserve);
  // What is counted against `owner`'s share now.
  uint64_t held_by(const ProcessOwner& owner) const;
  uint64_t held_by(int32_t pid) const { return held_by(owner_of_(pid)); }
  // What the charges of the processes of user `uid` count now.
  uint64_t held_by_user(uint32_t uid) const;

  // The reserve kept of a limit: an eighth of it, at least 256, at most half of it.
  static uint64_t default_reserve(uint64_t limit);

 private:
  static ProcessOwner owner_of_(int32_t pid) {
    return pid != 0 ? current_owner(pid) : ProcessOwner{};
  }
  // What an owner's charges count against its share, and the user they count for besides (read
  // with its first charge, kept while it holds any).
  struct OwnerHeld {
    uint64_t count = 0;
    std::optional<uint32_t> user;
  };
  // The limit and the reserve as one reading, with what follows from them.
  struct Bounds {
    uint64_t limit = 0;
    uint64_t reserve = 0;
    uint64_t capacity = 0;
    uint64_t user_reserve = 0;
  };
  Bounds bounds_() const;
  // Adds `count` to the held while they stay within `bound`; `held` is what was seen last.
  bool take_(uint64_t count, uint64_t bound, uint64_t& held);
  // The user that `owner`'s charges count for: the one its charges were counted for while it
  // holds any, or else user_of_'s answer (asked with no lock held).
  std::optional<uint32_t> user_of_owner_(const ProcessOwner& owner) const
      ABSL_LOCKS_EXCLUDED(owners_mu_);
  uint64_t held_by_user_locked_(const std::optional<uint32_t>& user) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(owners_mu_);
  // Takes `count` past the bound, into the user's part of the reserve, when what the user's
  // charges count (`before`, and `counted` for this one) stays within it.
  bool take_reserved_(const std::optional<uint32_t>& user, uint64_t before, uint64_t counted,
                      uint64_t count, const Bounds& bounds, uint64_t& held)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(owners_mu_);
  // The refusal at the bound: `before` is what the user's charges counted without this one's
  // `counted`.
  static std::string reserve_refusal_(absl::string_view what, uint64_t held, const Bounds& bounds,
                                      const std::optional<uint32_t>& user, uint64_t before,
                                      uint64_t counted);
  // A charge made with no owner in a ForClient scope of `pid`, past capacity().
  absl::StatusOr<Charge> charge_for_client_(int32_t pid, absl::string_view what, uint64_t count,
                                            const Bounds& bounds, uint64_t held);
  // charge_for() and charge_making_room(): `counted` against the owner's share and for its
  // user, the reclaimers asked for room once the share admits it when `make_room`.
  absl::StatusOr<Charge> charge_owned_(const ProcessOwner& owner, absl::string_view what,
                                       uint64_t count, uint64_t counted, bool make_room);
  Charge admitted_(uint64_t count);
  absl::Status refused_(std::string message);
  void release_(uint64_t count);
  void release_owner_(const ProcessOwner& owner, uint64_t count, std::optional<uint32_t> user,
                      uint64_t user_count);
  void remove_reclaimer_(uint64_t id);
  void log_refusal_(const std::string& message);

  const UserOf user_of_;
  std::atomic<uint64_t> limit_;
  std::atomic<uint64_t> reserve_;
  std::atomic<uint64_t> held_{0};
  std::atomic<bool> refusing_{false};  // a refusal was logged and no charge succeeded since

  mutable absl::Mutex owners_mu_;
  absl::flat_hash_map<ProcessOwner, OwnerHeld> owners_ ABSL_GUARDED_BY(owners_mu_);
  absl::flat_hash_map<uint32_t, uint64_t> users_ ABSL_GUARDED_BY(owners_mu_);

  // Calls hold the reader lock, removal the writer lock: a registration is gone only once no
  // call of its reclaimer is under way.
  absl::Mutex reclaimers_mu_;
  uint64_t next_reclaimer_ ABSL_GUARDED_BY(reclaimers_mu_) = 1;
  std::vector<std::pair<uint64_t, std::shared_ptr<Reclaimer>>> reclaimers_
      ABSL_GUARDED_BY(reclaimers_mu_);
};

// Raises the soft RLIMIT_NOFILE to the hard one (no higher than the kernel's fs.nr_open), logs
// one INFO line with the figure, and sets DescriptorBudget::process() to the limit in force with
// its default reserve. Returns that limit. A limit that cannot be raised is kept (and logged).
uint64_t raise_descriptor_limit();

}  // namespace marrowgate::common
