// hash_file PATH [LEAF_BYTES]: prints "<multihash> <bytes> <seconds>" for the data multihash of a
// file read leaf by leaf with pread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/common/artifact_hash_cpu.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hash_file PATH [LEAF_BYTES]\n");
    return 2;
  }
  const uint64_t leaf =
      argc > 2 ? std::strtoull(argv[2], nullptr, 10) : marrowgate::common::kDefaultLeafSize;
  if (leaf == 0) {
    std::fprintf(stderr, "hash_file: leaf size must be positive\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::perror(argv[1]);
    return 1;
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
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %llu %.6f\n", text.c_str(), static_cast<unsigned long long>(offset), seconds);
  ::close(fd);
  return 0;
}
