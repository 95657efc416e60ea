// The least a host load of a file must do: every byte read once, by N readers with the given
// block size, into distinct memory. Each reader preads its 1/N of the file (the last one also the
// remainder) straight into a shared mapping of a memfd as large as the file, whose pages were all
// stored to before the timed part (so no first touch is timed, as with a prefaulted host reserve).
// Unlike fio, which reads every block of a job into one reused buffer that stays in cache, the
// copy here writes each byte into memory of its own. Prints "<bytes> <seconds>".
//
// usage: memfd_pread FILE READERS [BLOCK_KIB] [FRESH]
//   BLOCK_KIB: each read's size (default 8192).
//   FRESH: the ways of loading into a fresh memfd instead (no page stored to before), to compare
//   what its first touch costs: "fault" (pread straight into the mapping, each page faulting in
//   under the copy), "populate" (each reader populates its block's pages, MADV_POPULATE_WRITE,
//   then preads into it), "vmwrite" (pread into a staging buffer of the reader, then
//   process_vm_writev into the mapping), "pwrite" (the same, then pwrite into the memfd).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Fresh { kNo, kFault, kPopulate, kVmWrite, kPwrite };

bool pread_full(int fd, uint8_t* to, uint64_t n, uint64_t at) {
  for (uint64_t done = 0; done < n;) {
    const ssize_t got = ::pread(fd, to + done, n - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<uint64_t>(got);
  }
  return true;
}

bool read_part(int fd, int mem, uint8_t* map, uint64_t begin, uint64_t end, uint64_t block,
               Fresh fresh) {
  std::vector<uint8_t> staging(fresh == Fresh::kVmWrite || fresh == Fresh::kPwrite ? block : 0);
  for (uint64_t at = begin; at < end;) {
    const uint64_t n = std::min(block, end - at);
    if (fresh == Fresh::kPopulate && ::madvise(map + at, n, MADV_POPULATE_WRITE) != 0) return false;
    if (staging.empty()) {
      if (!pread_full(fd, map + at, n, at)) return false;
    } else {
      if (!pread_full(fd, staging.data(), n, at)) return false;
      if (fresh == Fresh::kVmWrite) {
        iovec local{staging.data(), n};
        iovec remote{map + at, n};
        if (::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(n)) {
          return false;
        }
      } else if (::pwrite(mem, staging.data(), n, static_cast<off_t>(at)) !=
                 static_cast<ssize_t>(n)) {
        return false;
      }
    }
    at += n;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long readers = argc >= 3 ? std::strtol(argv[2], nullptr, 10) : 0;
  const long block_kib = argc >= 4 ? std::strtol(argv[3], nullptr, 10) : 8192;
  const std::string how = argc >= 5 ? argv[4] : "";
  const Fresh fresh = how.empty()       ? Fresh::kNo
                      : how == "fault"    ? Fresh::kFault
                      : how == "populate" ? Fresh::kPopulate
                      : how == "vmwrite"  ? Fresh::kVmWrite
                      : how == "pwrite"   ? Fresh::kPwrite
                                          : Fresh::kNo;
  if (argc < 3 || readers < 1 || block_kib < 1 || (!how.empty() && fresh == Fresh::kNo)) {
    std::fprintf(stderr, "usage: %s FILE READERS [BLOCK_KIB] [fault|populate|vmwrite|pwrite]\n",
                 argv[0]);
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) {
    std::perror(argv[1]);
    return 1;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const int mem = ::memfd_create("memfd-pread", MFD_CLOEXEC);
  if (mem < 0 || ::ftruncate(mem, static_cast<off_t>(size)) != 0) {
    std::perror("memfd");
    return 1;
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mem, 0);
  if (p == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  auto* map = static_cast<uint8_t*>(p);
  if (fresh == Fresh::kNo) {
    for (uint64_t at = 0; at < size; at += 4096) map[at] = 1;  // every page in, untimed
  }

  const uint64_t block = static_cast<uint64_t>(block_kib) << 10;
  const uint64_t part = size / static_cast<uint64_t>(readers) / 4096 * 4096;
  std::vector<std::thread> threads;
  std::vector<char> ok(static_cast<size_t>(readers), 0);
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < readers; ++i) {
    const uint64_t begin = part * static_cast<uint64_t>(i);
    const uint64_t end = i + 1 == readers ? size : begin + part;
    threads.emplace_back(
        [&, i, begin, end] { ok[i] = read_part(fd, mem, map, begin, end, block, fresh); });
  }
  for (std::thread& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (char good : ok) {
    if (!good) {
      std::fprintf(stderr, "a read failed or came short\n");
      return 1;
    }
  }
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(size), seconds);
  return 0;
}
