/*
 * Hands out fixed-size slots cut from 1 MiB anonymous mappings and takes them back cleared. take()
 * maps the size to a class, uses the last slab in that class's with_room list, mapping a new one
 * if the list is empty, and returns a Region that shares ownership of the arena. Destroying or
 * overwriting the Region leads back to the arena's give_back_, which clears the slot, relists a
 * slab that was full and may unmap an empty one. Slabs sit in two vectors and record their
 * position in each, so both removals take constant time; whoever moves an entry must update that
 * position.
 */
#include "core/store/replica/packed_host_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/errno_status.h"
#include "glog/logging.h"

namespace marrowgate::store::replica {
namespace {

// Marks a slab that is in no with_room list, which means that all its slots are taken.
constexpr size_t kNoRoom = std::numeric_limits<size_t>::max();

uint64_t page_bytes() {
  static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Rounds up to a power of two of at least 64: 1 gives 64, 65 gives 128. Callers bound the argument
// first, since bit_ceil is undefined when the result does not fit the type.
uint64_t class_bytes_for(uint64_t bytes) {
  return std::bit_ceil(std::max(bytes, PackedHostArena::kMinRegionBytes));
}

// For powers of two the trailing zeros are the logarithm: 65 bytes round to 128, and 7 - 6 = class
// 1.
size_t class_index_for(uint64_t bytes) {
  return static_cast<size_t>(std::countr_zero(class_bytes_for(bytes)) -
                             std::countr_zero(PackedHostArena::kMinRegionBytes));
}

}  // namespace

// Slots below next_unused are either held by a region or listed in free, so used equals
// next_unused minus free.size().
struct PackedHostArena::Slab {
  uint8_t* base = nullptr;
  uint64_t slot_bytes = 0;
  uint32_t slot_count = 0;
  size_t class_index = 0;
  size_t index = 0;            // in slabs_
  size_t room_index = kNoRoom;  // in its class's with_room
  uint32_t next_unused = 0;    // slots from here on were never taken
  uint32_t used = 0;
  std::vector<uint32_t> free;  // slots given back
};

// Clearing the source's slab_ turns its destructor into a no-op, so the slot is given back once.
// Its slot_ may stay, being read only together with a slab.
PackedHostArena::Region::Region(Region&& other) noexcept
    : arena_(std::move(other.arena_)),
      slab_(std::exchange(other.slab_, nullptr)),
      slot_(other.slot_),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

PackedHostArena::Region& PackedHostArena::Region::operator=(Region&& other) noexcept {
  if (this != &other) {
    // The region held so far goes back first, or its slot would be lost.
    give_back_();
    arena_ = std::move(other.arena_);
    slab_ = std::exchange(other.slab_, nullptr);
    slot_ = other.slot_;
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PackedHostArena::Region::~Region() { give_back_(); }

void PackedHostArena::Region::give_back_() {
  if (arena_ == nullptr || slab_ == nullptr) return;
  arena_->give_back_(static_cast<Slab*>(slab_), slot_);
  slab_ = nullptr;
  data_ = nullptr;
  size_ = 0;
  // Comes last because this may be the final reference: the arena's destructor takes mu_ and
  // unmaps the slabs, so the arena's give_back_ must have returned by then.
  arena_.reset();
}

std::shared_ptr<PackedHostArena> PackedHostArena::create(uint64_t max_region_bytes) {
  // Capped before rounding, so 2^40 becomes 2^20; 0 becomes 64.
  const uint64_t rounded = class_bytes_for(std::min(max_region_bytes, kSlabBytes));
  return std::shared_ptr<PackedHostArena>(new PackedHostArena(rounded));
}

PackedHostArena::PackedHostArena(uint64_t max_region_bytes) : max_region_bytes_(max_region_bytes) {
  absl::MutexLock lock(&mu_);
  // The default of 64 KiB has index 16 - 6 = 10, which makes 11 classes. Slot sizes of 64 << i are
  // the inverse of class_index_for.
  classes_.resize(class_index_for(max_region_bytes_) + 1);
  for (size_t i = 0; i < classes_.size(); ++i) classes_[i].slot_bytes = kMinRegionBytes << i;
}

PackedHostArena::~PackedHostArena() {
  // Every region holds the arena: none is out when it goes.
  absl::MutexLock lock(&mu_);
  for (const std::unique_ptr<Slab>& slab : slabs_) munmap(slab->base, kSlabBytes);
}

absl::StatusOr<PackedHostArena::Region> PackedHostArena::take(uint64_t bytes) {
  // This bound also keeps class_index inside classes_.
  if (bytes == 0 || bytes > max_region_bytes_) {
    return absl::InvalidArgumentError(absl::StrCat("packed host region of ", bytes,
                                                   " bytes is outside 1..", max_region_bytes_));
  }
  const size_t class_index = class_index_for(bytes);
  Region region;
  absl::MutexLock lock(&mu_);
  SizeClass& size_class = classes_[class_index];
  if (size_class.with_room.empty()) {
    void* base = mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
    if (base == MAP_FAILED) {
      return common::errno_status(errno, "mmap of a packed host slab failed");
    }
    // EINVAL is what a kernel built without transparent huge pages answers. A refusal costs
    // memory, not correctness, so the slab is used anyway.
    if (madvise(base, kSlabBytes, MADV_NOHUGEPAGE) != 0 && errno != EINVAL) {
      VLOG(1) << "packed_host_arena: MADV_NOHUGEPAGE refused: " << std::strerror(errno);
    }
    auto slab = std::make_unique<Slab>();
    slab->base = static_cast<uint8_t*>(base);
    slab->slot_bytes = size_class.slot_bytes;
    // Both are powers of two, so nothing is left over: 16384 slots of 64 bytes, or 16 of 64 KiB.
    slab->slot_count = static_cast<uint32_t>(kSlabBytes / size_class.slot_bytes);
    slab->class_index = class_index;
    slab->index = slabs_.size();
    slab->room_index = size_class.with_room.size();
    size_class.with_room.push_back(slab.get());
    slabs_.push_back(std::move(slab));
  }
  // Working from the back lets a slab that becomes full leave by pop_back, with no other
  // room_index to adjust.
  Slab* slab = size_class.with_room.back();
  uint32_t slot = 0;
  // Either kind of slot reads as zeros: a returned one was cleared in give_back_, an unused one is
  // untouched anonymous memory.
  if (!slab->free.empty()) {
    slot = slab->free.back();
    slab->free.pop_back();
  } else {
    slot = slab->next_unused++;
  }
  ++slab->used;
  ++regions_;
  if (slab->free.empty() && slab->next_unused == slab->slot_count) {
    // Full: out of the list of slabs with room (it is the last one there).
    size_class.with_room.pop_back();
    slab->room_index = kNoRoom;
  }
  region.arena_ = shared_from_this();
  region.slab_ = slab;
  region.slot_ = slot;
  region.data_ = slab->base + uint64_t{slot} * slab->slot_bytes;
  region.size_ = bytes;
  return region;
}

void PackedHostArena::give_back_(Slab* slab, uint32_t slot) {
  // The slot is nobody's now: cleared before the mutex, so that the next taker finds zeros.
  uint8_t* data = slab->base + uint64_t{slot} * slab->slot_bytes;
  // A slot below a page shares it with neighbours, whose bytes MADV_DONTNEED would drop too.
  // Larger slots start on a page boundary and cover whole pages, which read as zeros when next
  // touched.
  if (slab->slot_bytes < page_bytes() || madvise(data, slab->slot_bytes, MADV_DONTNEED) != 0) {
    std::memset(data, 0, slab->slot_bytes);
  }
  absl::MutexLock lock(&mu_);
  SizeClass& size_class = classes_[slab->class_index];
  slab->free.push_back(slot);
  --slab->used;
  --regions_;
  // A formerly full slab must be listed again before the test below, which counts this slab in
  // with_room and then uses its position.
  if (slab->room_index == kNoRoom) {
    slab->room_index = size_class.with_room.size();
    size_class.with_room.push_back(slab);
  }
  // Keeping one slab with room avoids an mmap and munmap for each take and return of a lone
  // region.
  if (slab->used != 0 || size_class.with_room.size() < 2) return;
  // Empty, and not the class's only slab with room: unmapped.
  Slab* last_room = size_class.with_room.back();
  size_class.with_room[slab->room_index] = last_room;
  last_room->room_index = slab->room_index;
  size_class.with_room.pop_back();
  if (munmap(slab->base, kSlabBytes) != 0) {
    LOG(WARNING) << "munmap of a packed host slab failed: " << std::strerror(errno);
  }
  // Swap-with-last removal; the assignment destroys `slab`.
  const size_t index = slab->index;
  // If the emptied slab is itself the last, this is a self-move, which leaves a unique_ptr as it
  // was, and pop_back destroys it.
  slabs_[index] = std::move(slabs_.back());
  slabs_[index]->index = index;
  slabs_.pop_back();
}

PackedHostArena::Stats PackedHostArena::stats() const {
  absl::MutexLock lock(&mu_);
  return Stats{regions_, slabs_.size(), slabs_.size() * kSlabBytes};
}

}  // namespace marrowgate::store::replica
