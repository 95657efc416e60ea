#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"

namespace marrowgate::store::replica {

// Host memory for many small replicas, none of which needs a file or a mapping of its own: a
// region of at most max_region_bytes() is cut out of a shared private anonymous mapping (a slab
// of kSlabBytes) of its size class, one class per power of two from kMinRegionBytes up. A
// million regions of a few bytes take a few dozen mappings and not one descriptor. Nothing of a
// slab ever leaves the process as a descriptor: a packed region has no file that could be handed
// to a reader (who would see its neighbours' bytes), so readers only ever get copies of it.
//
// A region's bytes are zero when it is taken: a region given back is cleared (its whole pages
// handed back to the kernel, a smaller one written with zeros) before anyone can take it again.
// A slab whose last region went is unmapped, unless it is the only one of its class with room.
// The slabs refuse huge pages: a region of eight bytes must not hold two mebibytes.
//
// Thread-safety: any thread. One mutex guards the slab tables; only a slab's mmap and munmap
// run under it, the clearing of a region given back runs before it is taken.
//
// Lifetime: made only by create(); every region keeps the arena alive.
class PackedHostArena : public std::enable_shared_from_this<PackedHostArena> {
 public:
  static constexpr uint64_t kMinRegionBytes = 64;
  static constexpr uint64_t kSlabBytes = uint64_t{1} << 20;
  static constexpr uint64_t kDefaultMaxRegionBytes = uint64_t{64} << 10;

  // One region of the arena; gives it back when destroyed. Move-only; a default one is empty.
  class Region {
   public:
    Region() = default;
    Region(Region&& other) noexcept;
    Region& operator=(Region&& other) noexcept;
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
    ~Region();

    uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }
    bool empty() const { return data_ == nullptr; }

   private:
    friend class PackedHostArena;
    void give_back_();

    std::shared_ptr<PackedHostArena> arena_;
    void* slab_ = nullptr;  // the arena's Slab
    uint32_t slot_ = 0;
    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
  };

  struct Stats {
    uint64_t regions = 0;       // taken and not given back
    uint64_t slabs = 0;         // mapped
    uint64_t mapped_bytes = 0;  // of the slabs
  };

  // `max_region_bytes` is rounded up to a power of two between kMinRegionBytes and kSlabBytes.
  static std::shared_ptr<PackedHostArena> create(
      uint64_t max_region_bytes = kDefaultMaxRegionBytes);

  PackedHostArena(const PackedHostArena&) = delete;
  PackedHostArena& operator=(const PackedHostArena&) = delete;
  ~PackedHostArena();

  uint64_t max_region_bytes() const { return max_region_bytes_; }
  // `bytes` zero bytes at an address aligned to kMinRegionBytes. InvalidArgument for 0 bytes or
  // more than max_region_bytes(); mmap's errno status when a new slab cannot be mapped.
  absl::StatusOr<Region> take(uint64_t bytes);
  Stats stats() const;

 private:
  struct Slab;
  struct SizeClass {
    uint64_t slot_bytes = 0;
    std::vector<Slab*> with_room;  // slabs with a free slot; Slab::room_index is the position
  };

  explicit PackedHostArena(uint64_t max_region_bytes);
  void give_back_(Slab* slab, uint32_t slot);

  const uint64_t max_region_bytes_;

  mutable absl::Mutex mu_;
  std::vector<SizeClass> classes_ ABSL_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Slab>> slabs_ ABSL_GUARDED_BY(mu_);  // Slab::index is the position
  uint64_t regions_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace marrowgate::store::replica
