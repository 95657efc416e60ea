// Registers the bytes of one file as a stable-DRAM artifact through the registration backend,
// fed in chunks the way a client streams them, and prints
// "<bytes> <feed seconds> <commit seconds>": the feed is begin plus the chunk calls, the commit
// hashes the region into the artifact's data multihash. Each chunk is read from the file into
// one reused buffer before its call and outside the feed's time, as a client (or the receiving
// RPC) reuses its message buffer: a buffer the size of the artifact would charge the feed for the
// first touch of every source page, which on these hosts costs more than the copy.
//
// usage: registration_feed FILE [CHUNK_MIB]   (CHUNK_MIB default 16)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "bench/stable_dram_registration.h"
#include "glog/logging.h"

namespace {

using namespace marrowgate;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 1;
  google::InitGoogleLogging(argv[0]);
  uint64_t chunk_mib = 16;
  if (argc < 2 || (argc > 2 && !absl::SimpleAtoi(argv[2], &chunk_mib)) || chunk_mib == 0) {
    std::fprintf(stderr, "usage: %s FILE [CHUNK_MIB]\n", argv[0]);
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) {
    std::fprintf(stderr, "%s is empty or unreadable\n", argv[1]);
    return 1;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t chunk = chunk_mib << 20;
  std::vector<uint8_t> buffer(std::min(chunk, size), 1);  // touched once, before the feed

  marrowgate::bench::StableDramRegistration registration("registration-feed");
  store::runtime::metadata::RegistrationBackend& backend = registration.backend();
  const store::runtime::metadata::ArtifactRegistration request =
      marrowgate::bench::StableDramRegistration::request("mem_reg:bench", size);
  const Clock::time_point begin = Clock::now();
  auto begun = backend.begin_registration(request);
  if (!begun.ok()) {
    std::fprintf(stderr, "begin: %s\n", begun.status().ToString().c_str());
    return 1;
  }
  const double begin_seconds = seconds_since(begin);
  double feed = begin_seconds;
  for (uint64_t at = 0; at < size; at += chunk) {
    const uint64_t n = std::min<uint64_t>(chunk, size - at);
    if (pread(fd, buffer.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
      std::fprintf(stderr, "short read of %s at %lu\n", argv[1], static_cast<unsigned long>(at));
      return 1;
    }
    const Clock::time_point sent = Clock::now();
    if (absl::Status s = backend.ingest_chunk(begun->registration_id, at, buffer.data(), n);
        !s.ok()) {
      std::fprintf(stderr, "chunk at %lu: %s\n", static_cast<unsigned long>(at),
                   s.ToString().c_str());
      return 1;
    }
    feed += seconds_since(sent);
  }
  const Clock::time_point commit_start = Clock::now();
  auto committed = backend.commit_registration(begun->registration_id);
  const double commit = seconds_since(commit_start);
  if (!committed.ok()) {
    std::fprintf(stderr, "commit: %s\n", committed.status().ToString().c_str());
    return 1;
  }
  std::printf("%llu %.6f %.6f\n", static_cast<unsigned long long>(size), feed, commit);
  std::fprintf(stderr, "begin %.6f s of the feed\n", begin_seconds);
  return 0;
}
