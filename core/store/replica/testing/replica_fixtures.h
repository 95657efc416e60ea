#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/common/future.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/records/replica_key.h"
#include "gtest/gtest.h"

// Small helpers the replica tests share.
namespace marrowgate::store::replica::testing {

// The first `n` bytes at device pointer `ptr`, copied to the host.
inline std::string device_bytes(const void* ptr, uint64_t n) {
  std::string out(n, '\0');
  EXPECT_TRUE(cuda::memcpy(out.data(), ptr, n, cuda::cudaMemcpyDeviceToHost).ok());
  return out;
}

// The key of replica `id` in host memory.
inline loading::ReplicaKey cpu_key(const std::string& id) {
  return loading::ReplicaKey{id, std::nullopt, {}, 0};
}

// The descriptors of this process that are memory files of replica host regions.
inline int host_region_memfds() {
  int n = 0;
  for (int fd = 0; fd < 65536; ++fd) {
    char target[64] = {};
    const std::string link = absl::StrCat("/proc/self/fd/", fd);
    if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
        absl::StartsWith(target, "/memfd:marrowgate_uma")) {
      ++n;
    }
  }
  return n;
}

// How a load or copy ended; waits at most 30 seconds.
inline absl::Status outcome(common::Future<common::Unit> f) {
  return std::move(f).get(absl::Seconds(30)).status();
}

}  // namespace marrowgate::store::replica::testing
