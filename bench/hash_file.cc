// hash_file PATH [LEAF_BYTES] [--parallel THREADS]: prints "<multihash> <bytes> <seconds>" for the
// data multihash of a file read leaf by leaf with pread. With --parallel the file is mapped and
// every page of the mapping read once first (untimed: the bytes are in memory and mapped, as a
// loaded replica's are) and its leaves are hashed in parallel on THREADS executor threads and the
// calling thread, the way a load's verification hashes them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/common/artifact_hash_cpu.h"
#include "core/common/parallel_leaf_hasher.h"
#include "core/common/runtime/async_runtime.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int hash_parallel(int fd, uint64_t size, uint64_t leaf, uint64_t threads) {
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (data == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  volatile uint8_t sink = 0;
  for (uint64_t at = 0; at < size; at += 4096) sink = sink + static_cast<const uint8_t*>(data)[at];
  marrowgate::common::AsyncRuntime runtime({threads, 2, "hash-file"});
  marrowgate::common::ParallelLeafHasher::Options options;
  options.leaf_size = leaf;
  options.max_tasks = static_cast<uint32_t>(threads);
  const auto start = std::chrono::steady_clock::now();
  auto text = marrowgate::common::compute_data_multihash_parallel(data, size,
                                                                  runtime.cpu_executor(), options);
  const double seconds = seconds_since(start);
  ::munmap(data, size);
  if (!text.ok()) {
    std::fprintf(stderr, "hash_file: %s\n", text.status().ToString().c_str());
    return 1;
  }
  std::printf("%s %llu %.6f\n", text->c_str(), static_cast<unsigned long long>(size), seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> args;
  uint64_t threads = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--parallel") == 0 && i + 1 < argc) {
      threads = std::strtoull(argv[++i], nullptr, 10);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (args.empty()) {
    std::fprintf(stderr, "usage: hash_file PATH [LEAF_BYTES] [--parallel THREADS]\n");
    return 2;
  }
  const uint64_t leaf = args.size() > 1 ? std::strtoull(args[1], nullptr, 10)
                                        : marrowgate::common::kDefaultLeafSize;
  if (leaf == 0) {
    std::fprintf(stderr, "hash_file: leaf size must be positive\n");
    return 2;
  }
  const int fd = ::open(args[0], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::perror(args[0]);
    return 1;
  }
  if (threads > 0) {
    const int rc = hash_parallel(fd, static_cast<uint64_t>(st.st_size), leaf, threads);
    ::close(fd);
    return rc;
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> buf(leaf);
  std::vector<std::vector<uint8_t>> leaves;
  uint64_t offset = 0;
  for (uint64_t n : marrowgate::common::leaf_sizes(static_cast<uint64_t>(st.st_size), leaf)) {
    uint64_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(offset + got));
      if (r <= 0) {
        std::perror("pread");
        return 1;
      }
      got += static_cast<uint64_t>(r);
    }
    leaves.push_back(marrowgate::common::sha256(buf.data(), n));
    offset += n;
  }
  const std::string text = marrowgate::common::encode_multihash(marrowgate::common::tree_hash(leaves));
  const double seconds = seconds_since(start);
  std::printf("%s %llu %.6f\n", text.c_str(), static_cast<unsigned long long>(offset), seconds);
  ::close(fd);
  return 0;
}
