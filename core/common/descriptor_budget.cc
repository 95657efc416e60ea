/*
 * Counts the descriptors held for clients against the process limit and decides whether more may
 * be taken. A charge first tries the lock-free total `held_`; past the capacity, it may still
 * enter the part of the reserve open to its user, weighed under `owners_mu_`. Owner charges are
 * entered in the per-owner and per-user maps before the total is taken, and withdrawn if that
 * fails. The Charge handed out undoes all its counts when destroyed. Reclaimers run under a lock
 * of their own, with `owners_mu_` free, since what they give back may release charges.
 */
#include "core/common/descriptor_budget.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/request_context.h"
#include "glog/logging.h"

namespace marrowgate::common {
namespace {

// The largest value, so that std::min() with a real limit picks the real one.
constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

uint64_t soft_descriptor_limit() {
  rlimit limit{};
  // A limit that cannot be read counts as none: charges are then bounded only by a figure no
  // process reaches.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimited;
  return limit.rlim_cur;
}

// The most a hard RLIMIT_NOFILE may be raised to; unlimited when the file cannot be read.
uint64_t kernel_nr_open() {
  std::ifstream in("/proc/sys/fs/nr_open");
  uint64_t value = 0;
  if (!(in >> value) || value == 0) return kUnlimited;
  return value;
}

// The request context's record of the client that a request's charges are for (ForClient).
constexpr char kClientKey[] = "marrowgate.descriptor_budget.client";
class ClientData final : public RequestData {
 public:
  explicit ClientData(int32_t pid) : pid(pid) {}
  const int32_t pid;
};

std::optional<int32_t> scoped_client() {
  const RequestContext* context = RequestContext::get();
  if (context == nullptr) return std::nullopt;
  const RequestData* data = context->get_context_data(kClientKey);
  if (data == nullptr) return std::nullopt;
  // The cast is unchecked: whatever is stored under kClientKey must be a ClientData, as ForClient
  // does.
  return static_cast<const ClientData*>(data)->pid;
}

// The text of file `name` of the /proc/<pid> directory `dir`, as much as fits `size` bytes;
// empty when it cannot be read.
std::string read_proc_file(int dir, const char* name, size_t size) {
  const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text(size, '\0');
  ssize_t n = 0;
  // One successful read is taken as the whole text; only an interrupted one is repeated. A longer
  // file is cut at `size`, so callers must ask for enough to reach the field they want.
  do {
    n = read(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  close(fd);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

}  // namespace

std::optional<uint32_t> effective_uid_in_status(std::string_view status) {
  // "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>", a line of its own.
  const size_t line = status.find("\nUid:");
  if (line == std::string_view::npos) return std::nullopt;
  // Skips the five characters of "\nUid:". Searching with the newline keeps a process name that
  // contains "Uid:" from matching in the middle of its line.
  std::string_view rest = status.substr(line + 5);
  rest = rest.substr(0, rest.find('\n'));
  // Field 0, the real uid, is stepped over and field 1 is the answer: "Uid:\t1000\t0\t0\t0" gives
  // 0. The std::min() calls turn npos into the end of the line, so a short line leaves an empty
  // value.
  for (int field = 0; field < 2; ++field) {
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    const std::string_view value = rest.substr(0, std::min(rest.find_first_of(" \t"), rest.size()));
    rest.remove_prefix(value.size());
    if (field == 0) continue;
    uint32_t uid = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), uid);
    // The whole field must be a number that fits 32 bits; "12x" or 4294967296 gives no uid rather
    // than a part of one.
    if (value.empty() || error != std::errc() || end != value.data() + value.size()) break;
    return uid;
  }
  return std::nullopt;
}

std::optional<uint32_t> process_user(const ProcessOwner& owner) {
  if (owner.pid <= 0) return std::nullopt;
  const std::string path = absl::StrCat("/proc/", owner.pid);
  // Files opened beneath this descriptor are those of the process it was opened for: once that
  // process is gone they cannot be opened, whoever has its pid since.
  const int dir = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  // Its name comes before the Uid line, escaped at most four bytes for each of its 16.
  const std::string status = read_proc_file(dir, "status", 1024);
  // Without a start time there is nothing to compare, and the answer is for whichever process has
  // the pid now.
  const std::string stat =
      owner.start_time.has_value() ? read_proc_file(dir, "stat", 1024) : std::string();
  close(dir);
  if (owner.start_time.has_value() && start_time_in_stat(stat) != owner.start_time) {
    return std::nullopt;
  }
  return effective_uid_in_status(status);
}

// The source is left without a budget, which makes its destructor do nothing; the counts are thus
// given back once, by the new holder.
DescriptorBudget::Charge::Charge(Charge&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      owner_(std::exchange(other.owner_, ProcessOwner{})),
      owner_count_(std::exchange(other.owner_count_, 0)),
      user_(std::exchange(other.user_, std::nullopt)),
      user_count_(std::exchange(other.user_count_, 0)) {}

DescriptorBudget::Charge& DescriptorBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    // What this charge held is given back before the other's counts overwrite the only record of
    // it. The self-check above keeps a self-assignment from releasing a live charge.
    release_();
    budget_ = std::exchange(other.budget_, nullptr);
    count_ = std::exchange(other.count_, 0);
    owner_ = std::exchange(other.owner_, ProcessOwner{});
    owner_count_ = std::exchange(other.owner_count_, 0);
    user_ = std::exchange(other.user_, std::nullopt);
    user_count_ = std::exchange(other.user_count_, 0);
  }
  return *this;
}

DescriptorBudget::Charge::~Charge() { release_(); }

void DescriptorBudget::Charge::release_() {
  if (budget_ == nullptr) return;
  budget_->release_(count_);
  // With pid 0 nothing was entered in the owner or user maps, so the lock is not taken.
  if (owner_.pid != 0) budget_->release_owner_(owner_, owner_count_, user_, user_count_);
  budget_ = nullptr;
}

DescriptorBudget::Registration::Registration(Registration&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), id_(std::exchange(other.id_, 0)) {}

DescriptorBudget::Registration& DescriptorBudget::Registration::operator=(
    Registration&& other) noexcept {
  if (this != &other) {
    // The old reclaimer must go first: once `id_` is overwritten nothing could remove it. This may
    // wait for a call of it under way.
    if (budget_ != nullptr) budget_->remove_reclaimer_(id_);
    budget_ = std::exchange(other.budget_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

DescriptorBudget::Registration::~Registration() {
  if (budget_ != nullptr) budget_->remove_reclaimer_(id_);
}

DescriptorBudget::ForClient::ForClient(int32_t pid) {
  // A copy of the request's context, so that work it started before keeps what it had.
  const std::shared_ptr<RequestContext> current = RequestContext::save_context();
  std::shared_ptr<RequestContext> context =
      current != nullptr ? current->shallow_copy() : std::make_shared<RequestContext>();
  context->set_context_data(kClientKey, std::make_unique<ClientData>(pid));
  previous_ = RequestContext::set_context(std::move(context));
}

// Puts back the context found at construction, so nested scopes must end in reverse order, on the
// thread that opened them.
DescriptorBudget::ForClient::~ForClient() { RequestContext::set_context(std::move(previous_)); }

DescriptorBudget::DescriptorBudget(uint64_t limit, uint64_t reserve, UserOf user_of)
    : user_of_(std::move(user_of)), limit_(limit), reserve_(reserve) {}

DescriptorBudget& DescriptorBudget::process() {
  // Allocated once and never deleted, so charges destroyed during process exit still find their
  // budget.
  static DescriptorBudget* const budget = [] {
    const uint64_t limit = soft_descriptor_limit();
    return new DescriptorBudget(limit, default_reserve(limit));
  }();
  return *budget;
}

uint64_t DescriptorBudget::default_reserve(uint64_t limit) {
  // For 1024: max(256, 128) = 256, below the half of 512, so 256. For 65536 the eighth wins, 8192.
  // For 300 the half wins, 150, so a small limit still leaves something to charge.
  return std::min(limit / 2, std::max<uint64_t>(256, limit / 8));
}

void DescriptorBudget::set_limit(uint64_t limit, uint64_t reserve) {
  limit_.store(limit, std::memory_order_relaxed);
  reserve_.store(reserve, std::memory_order_relaxed);
}

// A charge is weighed and its refusal worded from one Bounds, so the figures in the message are
// those that decided. With limit 1024 and reserve 256, capacity is 768 and user_reserve 64.
DescriptorBudget::Bounds DescriptorBudget::bounds_() const {
  Bounds bounds;
  bounds.limit = limit_.load(std::memory_order_relaxed);
  bounds.reserve = reserve_.load(std::memory_order_relaxed);
  // A reserve as large as the limit leaves nothing to charge; the unsigned subtraction would wrap
  // instead.
  bounds.capacity = bounds.limit > bounds.reserve ? bounds.limit - bounds.reserve : 0;
  bounds.user_reserve = user_reserve_of(bounds.capacity, bounds.reserve);
  return bounds;
}

bool DescriptorBudget::take_(uint64_t count, uint64_t bound, uint64_t& held) {
  held = held_.load(std::memory_order_relaxed);
  for (;;) {
    // Written as a subtraction because held + count could overflow; testing `count > bound` first
    // keeps bound - count from wrapping.
    if (count > bound || held > bound - count) return false;
    // A failed exchange reloads `held`, so the next round tests the bound against the current
    // total.
    if (held_.compare_exchange_weak(held, held + count, std::memory_order_relaxed)) return true;
  }
}

DescriptorBudget::Charge DescriptorBudget::admitted_(uint64_t count) {
  // The flag is read first so that the usual charge does not write to memory shared by all
  // threads. Clearing it lets the next refusal be logged again.
  if (refusing_.load(std::memory_order_relaxed)) refusing_.store(false);
  return Charge(this, count);
}

absl::Status DescriptorBudget::refused_(std::string message) {
  log_refusal_(message);
  return absl::ResourceExhaustedError(std::move(message));
}

absl::StatusOr<DescriptorBudget::Charge> DescriptorBudget::charge(absl::string_view what,
                                                                  uint64_t count) {
  const Bounds bounds = bounds_();
  uint64_t held = 0;
  // The usual way out: no lock and no look at the request context until the capacity is reached.
  if (take_(count, bounds.capacity, held)) return admitted_(count);
  if (const std::optional<int32_t> client = scoped_client(); client.has_value()) {
    return charge_for_client_(*client, what, count, bounds, held);
  }
  return refused_(reserve_refusal_(what, held, bounds, std::nullopt, 0, count));
}

absl::StatusOr<DescriptorBudget::Charge> DescriptorBudget::charge_for_client_(
    int32_t pid, absl::string_view what, uint64_t count, const Bounds& bounds, uint64_t held) {
  // Asked before `owners_mu_` is taken below, because user_of_owner_() locks it itself and may
  // read /proc.
  const std::optional<uint32_t> user = user_of_owner_(current_owner(pid));
  std::string refusal;
  {
    absl::MutexLock lock(&owners_mu_);
    // Counted for no one: what keeps the descriptor counts it for its own owner.
    const uint64_t before = held_by_user_locked_(user);
    // The lock is held from reading the user's count to taking the descriptors, so that count
    // cannot change in between. `count` is passed twice, as nothing is kept from elsewhere.
    if (take_reserved_(user, before, count, count, bounds, held)) return admitted_(count);
    refusal = reserve_refusal_(what, held, bounds, user, before, count);
  }
  return refused_(std::move(refusal));
}

absl::StatusOr<DescriptorBudget::Charge> DescriptorBudget::charge_for(const ProcessOwner& owner,
                                                                      absl::string_view what,
                                                                      uint64_t count,
                                                                      uint64_t kept) {
  const uint64_t counted = count + kept;  // both are a handful
  return charge_owned_(owner, what, count, counted, /*make_room=*/false);
}

absl::StatusOr<DescriptorBudget::Charge> DescriptorBudget::charge_making_room(
    const ProcessOwner& owner, absl::string_view what, uint64_t count) {
  return charge_owned_(owner, what, count, count, /*make_room=*/true);
}

absl::StatusOr<DescriptorBudget::Charge> DescriptorBudget::charge_owned_(const ProcessOwner& owner,
                                                                         absl::string_view what,
                                                                         uint64_t count,
                                                                         uint64_t counted,
                                                                         bool make_room) {
  if (owner.pid == 0) {
    // The result is not needed: charge() weighs the total anew and words the refusal.
    if (make_room) this->make_room(count);
    return charge(what, count);
  }
  const uint64_t capacity = this->capacity();
  const uint64_t share = owner_share_of(capacity);
  std::optional<uint32_t> user = user_of_owner_(owner);
  bool within_share = false;
  {
    absl::MutexLock lock(&owners_mu_);
    const auto held = owners_.find(owner);
    const uint64_t owner_held = held != owners_.end() ? held->second.count : 0;
    // A first charge made meanwhile fixed the user that the owner's charges count for.
    if (held != owners_.end()) user = held->second.user;
    // With a capacity of 768 the share is 192: an owner holding 190 may count 2 more, but 3 are
    // refused, as 190 > 189. Testing `counted <= share` first keeps the subtraction from wrapping.
    within_share = counted <= share && owner_held <= share - counted;
    if (within_share) {
      // Counted before any descriptor is taken, in the same locked section as the test, so two
      // charges of one owner cannot both pass on the same free share. Each refusal further down
      // must withdraw it.
      OwnerHeld& counting = owners_[owner];
      counting.count += counted;
      counting.user = user;
      if (user.has_value()) users_[*user] += counted;
    }
  }
  if (!within_share) {
    return refused_(absl::StrCat(what, ": descriptor share reached for owner_pid=", owner.pid, ": ",
                                 share, " descriptors per owner, a quarter of the ", capacity,
                                 " that clients may hold"));
  }
  // Room made for a charge that the owner's share refuses would be lost for nothing: only now.
  if (make_room) this->make_room(count);
  const Bounds bounds = bounds_();
  uint64_t held = 0;
  // The bounds were read after reclaiming, and the total is tried again even if make_room() found
  // too little, since other charges may have ended meanwhile.
  bool taken = take_(count, bounds.capacity, held);
  std::string refusal;
  if (!taken) {
    absl::MutexLock lock(&owners_mu_);
    // This charge is counted for the user already, and so are others under way.
    const uint64_t by_user = held_by_user_locked_(user);
    // Takes this charge's own `counted` out again, so that take_reserved_() does not weigh it
    // twice. For an owner without a user both figures are 0, and std::min() keeps the result
    // there.
    const uint64_t before = by_user - std::min(by_user, counted);
    // `counted` is weighed against the user's part, but only `count` is added to the total: the
    // kept descriptors are in it already through the charge made for them.
    taken = take_reserved_(user, before, counted, count, bounds, held);
    if (!taken) refusal = reserve_refusal_(what, held, bounds, user, before, counted);
  }
  if (!taken) {
    // Undoes the early count, so a refused charge leaves the owner's share and the user's figure
    // as they were.
    release_owner_(owner, counted, user, counted);
    return refused_(std::move(refusal));
  }
  Charge charged = admitted_(count);
  // From here the Charge also owns the map entries made above, and its release takes the same
  // figures back out.
  charged.owner_ = owner;
  charged.owner_count_ = counted;
  charged.user_ = user;
  charged.user_count_ = user.has_value() ? counted : 0;
  return charged;
}

std::optional<uint32_t> DescriptorBudget::user_of_owner_(const ProcessOwner& owner) const {
  {
    absl::MutexLock lock(&owners_mu_);
    // An owner that holds charges keeps the user recorded for it, even if the process has since
    // changed its uid; otherwise its charges would be split between two users.
    if (const auto held = owners_.find(owner); held != owners_.end()) return held->second.user;
  }
  return user_of_ ? user_of_(owner) : std::nullopt;
}

uint64_t DescriptorBudget::held_by_user_locked_(const std::optional<uint32_t>& user) const {
  if (!user.has_value()) return 0;
  const auto it = users_.find(*user);
  return it != users_.end() ? it->second : 0;
}

bool DescriptorBudget::take_reserved_(const std::optional<uint32_t>& user, uint64_t before,
                                      uint64_t counted, uint64_t count, const Bounds& bounds,
                                      uint64_t& held) {
  // With a part of 64, a user holding 60 may count 4 more but not 5. The order of the tests keeps
  // the subtraction from wrapping.
  if (!user.has_value() || counted > bounds.user_reserve ||
      before > bounds.user_reserve - counted) {
    return false;
  }
  return take_(count, bounds.capacity + bounds.user_reserve, held);  // within the limit
}

std::string DescriptorBudget::reserve_refusal_(absl::string_view what, uint64_t held,
                                               const Bounds& bounds,
                                               const std::optional<uint32_t>& user, uint64_t before,
                                               uint64_t counted) {
  std::string text = absl::StrCat(
      what, ": descriptor reserve reached: ", held, " descriptors held for clients, the last ",
      bounds.reserve, " of RLIMIT_NOFILE ", bounds.limit, " kept for connections, loads and files");
  // Owners without a user, and a user that holds more than its part already (the one whose
  // processes fill what clients may hold), hear what they would have heard without the part.
  const uint64_t part = bounds.user_reserve;
  if (!user.has_value() || part == 0 || before > part) return text;
  absl::StrAppend(&text, ", and another user's reserve of ", part,
                  " of them, for a user holding at most ", part, " in all, ");
  // Tells the two causes apart. With a part of 64 and 60 held, a charge of 4 would fit the user,
  // so the total must be full: "is taken". A charge of 5 fails on the user's own sum: "would hold
  // 65".
  if (counted <= part - before) {
    absl::StrAppend(&text, "is taken");
  } else {
    absl::StrAppend(&text, "is not for uid=", *user, ", which would hold ", before + counted);
  }
  return text;
}

bool DescriptorBudget::make_room(uint64_t count) {
  if (available() >= count) return true;
  // A shared lock, so several threads may ask at once. A reclaimer must not add or remove a
  // registration from inside its call: that needs the exclusive lock and would wait for itself.
  absl::ReaderMutexLock lock(&reclaimers_mu_);
  for (const auto& [id, reclaimer] : reclaimers_) {
    (*reclaimer)(count);
    // Stops at the first reclaimer that frees enough, sparing the later ones. The room is only
    // seen, not set aside: another charge may take it before the caller does.
    if (available() >= count) return true;
  }
  return false;
}

DescriptorBudget::Registration DescriptorBudget::add_reclaimer(Reclaimer reclaimer) {
  absl::MutexLock lock(&reclaimers_mu_);
  // Ids start at 1 and are not reused, so a registration can only remove its own entry. Appending
  // keeps the order in which reclaimers are asked.
  const uint64_t id = next_reclaimer_++;
  reclaimers_.emplace_back(id, std::make_shared<Reclaimer>(std::move(reclaimer)));
  return Registration(this, id);
}

void DescriptorBudget::remove_reclaimer_(uint64_t id) {
  // Declared before the lock because locals are destroyed in reverse order: whatever the
  // reclaimer's captures do when destroyed, they do not do it under `reclaimers_mu_`.
  std::shared_ptr<Reclaimer> removed;  // destroyed with the lock released
  absl::MutexLock lock(&reclaimers_mu_);
  for (auto it = reclaimers_.begin(); it != reclaimers_.end(); ++it) {
    if (it->first == id) {
      removed = std::move(it->second);
      reclaimers_.erase(it);
      break;
    }
  }
}

void DescriptorBudget::log_refusal_(const std::string& message) {
  // The exchange lets just one of several threads refused at once see false and write the line.
  if (!refusing_.exchange(true)) LOG(WARNING) << message;
}

uint64_t DescriptorBudget::owner_share_of(uint64_t capacity) {
  // At least 1, so a capacity of 3 still lets each owner hold one descriptor. That holds for a
  // capacity of 0 too, which is why user_reserve_of() tests for it first.
  return std::max<uint64_t>(capacity / kOwnerShareDivisor, 1);
}

uint64_t DescriptorBudget::user_reserve_of(uint64_t capacity, uint64_t reserve) {
  if (capacity == 0) return 0;
  // Three quarters of what the daemon keeps back stay its own, for connections and files.
  return std::min(owner_share_of(capacity), reserve / 4);
}

uint64_t DescriptorBudget::user_reserve() const { return bounds_().user_reserve; }

uint64_t DescriptorBudget::held_by(const ProcessOwner& owner) const {
  absl::MutexLock lock(&owners_mu_);
  const auto it = owners_.find(owner);
  return it != owners_.end() ? it->second.count : 0;
}

uint64_t DescriptorBudget::held_by_user(uint32_t uid) const {
  absl::MutexLock lock(&owners_mu_);
  const auto it = users_.find(uid);
  return it != users_.end() ? it->second : 0;
}

void DescriptorBudget::release_owner_(const ProcessOwner& owner, uint64_t count,
                                      std::optional<uint32_t> user, uint64_t user_count) {
  absl::MutexLock lock(&owners_mu_);
  if (const auto it = owners_.find(owner); it != owners_.end()) {
    // Clamped at zero, since an unsigned count that wrapped would shut the owner out of its share.
    it->second.count -= std::min(it->second.count, count);
    // Dropping the entry keeps the map to owners that hold something, and makes the owner's next
    // first charge read its user afresh.
    if (it->second.count == 0) owners_.erase(it);
  }
  if (!user.has_value()) return;
  if (const auto it = users_.find(*user); it != users_.end()) {
    it->second -= std::min(it->second, user_count);
    if (it->second == 0) users_.erase(it);
  }
}

uint64_t DescriptorBudget::capacity() const {
  const uint64_t limit = limit_.load(std::memory_order_relaxed);
  const uint64_t reserve = reserve_.load(std::memory_order_relaxed);
  return limit > reserve ? limit - reserve : 0;
}

uint64_t DescriptorBudget::available() const {
  const uint64_t capacity = this->capacity();
  const uint64_t held = held_.load(std::memory_order_relaxed);
  // The total can exceed the capacity, when charges sit in a user's part of the reserve or
  // set_limit() lowered the bound; that reads as no room.
  return held < capacity ? capacity - held : 0;
}

void DescriptorBudget::release_(uint64_t count) {
  held_.fetch_sub(count, std::memory_order_relaxed);
}

uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    LOG(WARNING) << "RLIMIT_NOFILE unreadable: " << std::strerror(errno);
    return soft_descriptor_limit();
  }
  const uint64_t hard = limit.rlim_max == RLIM_INFINITY ? kUnlimited : limit.rlim_max;
  const uint64_t wanted = std::min(hard, kernel_nr_open());
  // Only ever raises the soft limit. If neither the hard limit nor nr_open gives a figure, there
  // is nothing definite to ask for and the soft limit stays.
  if (wanted != kUnlimited && wanted > limit.rlim_cur) {
    rlimit raised = limit;
    raised.rlim_cur = static_cast<rlim_t>(wanted);
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      LOG(WARNING) << "RLIMIT_NOFILE kept at " << limit.rlim_cur << ": raising it to " << wanted
                   << " failed: " << std::strerror(errno);
    }
  }
  // Read back rather than taken from `wanted`, so the budget follows the limit really in force
  // when the raise failed or was not tried.
  const uint64_t in_force = soft_descriptor_limit();
  const uint64_t reserve = DescriptorBudget::default_reserve(in_force);
  DescriptorBudget::process().set_limit(in_force, reserve);
  LOG(INFO) << "Descriptor limit (RLIMIT_NOFILE) " << in_force << ": descriptors held for clients "
            << "stop " << reserve << " short of it";
  return in_force;
}

}  // namespace marrowgate::common
