#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/store/materialization/dataplane/sources/seekable_source.h"

// A direct-write destination that is a file: a memfd of `size` bytes filled with `fill`, mapped,
// whose grants name the memfd so that writers put their bytes there with pwrite (the road of a
// host replica's memfd arena). For tests of sources and hashers over that road.
namespace marrowgate::store::loader::testing {

class MemfdDestination {
 public:
  explicit MemfdDestination(uint64_t size, char fill = '\x7f') : size_(size) {
    fd_ = memfd_create("memfd_destination", MFD_CLOEXEC);
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(size)) != 0) return;
    const std::string bytes(size, fill);
    if (pwrite(fd_, bytes.data(), size, 0) != static_cast<ssize_t>(size)) return;
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (base != MAP_FAILED) base_ = static_cast<uint8_t*>(base);
  }
  ~MemfdDestination() {
    if (base_ != nullptr) munmap(base_, size_);
    if (fd_ >= 0) close(fd_);
  }
  MemfdDestination(const MemfdDestination&) = delete;
  MemfdDestination& operator=(const MemfdDestination&) = delete;

  bool ok() const { return base_ != nullptr; }
  int fd() const { return fd_; }

  // One window per {offset, length}: destination offset d is the file's byte d + shift (and the
  // mapping's). `fd` replaces the memfd in the windows when not -1.
  DirectWriteGrant grant(const std::vector<std::pair<uint64_t, uint64_t>>& windows,
                         uint64_t shift = 0, int fd = -1) const {
    DirectWriteGrant g;
    for (const auto& [offset, length] : windows) {
      g.windows.push_back({offset, base_ + shift + offset, length, std::nullopt,
                           fd >= 0 ? fd : fd_, shift + offset});
    }
    return g;
  }

  // The file's bytes, read with pread (not through the mapping).
  std::string bytes() const {
    std::string out(size_, '\0');
    if (pread(fd_, out.data(), size_, 0) != static_cast<ssize_t>(size_)) out.clear();
    return out;
  }

 private:
  const uint64_t size_;
  int fd_ = -1;
  uint8_t* base_ = nullptr;
};

}  // namespace marrowgate::store::loader::testing
