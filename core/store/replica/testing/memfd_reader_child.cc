// A reader process for tests of the replica arena's shared memory.
//
// Usage: memfd_reader_child SOCKET_FD SIZE SEED
// Receives one descriptor over the Unix socket SOCKET_FD (SCM_RIGHTS), checks that it is SIZE
// bytes long and maps read-only to bytes (i * 131 + SEED) mod 251, and that it can be neither
// written, mapped writable, resized nor sealed. Then it tries what a hostile reader would: a new
// open of the same file for reading and writing through /proc/self/fd (which the kernel grants
// the file's owner, and root, whatever the seals), and through that descriptor a write, a
// writable mapping, a read-only mapping turned writable, a hole punched and a seal added: each
// must fail. Exit status 0 when everything holds; otherwise the first failure is written to
// standard error.

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "absl/strings/numbers.h"

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "%s (errno %d: %s)\n", what, errno, std::strerror(errno));
  return 1;
}

int receive_fd(int socket_fd) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  if (recvmsg(socket_fd, &msg, 0) != 1) return -1;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  if (cmsg == nullptr || cmsg->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(cmsg), sizeof(fd));
  return fd;
}

// The descriptor a reopen through /proc gives, if any, must change nothing of the file.
int try_reopen_for_writing(int fd, uint64_t size) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  const int rw = open(path, O_RDWR | O_CLOEXEC);
  if (rw < 0) return 0;  // refused outright: nothing more to try
  const char b = 0;
  if (pwrite(rw, &b, 1, 0) >= 0) return fail("write through a read-write reopen succeeded");
  if (write(rw, &b, 1) >= 0) return fail("write through a read-write reopen succeeded");
  if (mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, rw, 0) != MAP_FAILED) {
    return fail("writable mapping of a read-write reopen succeeded");
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, rw, 0);
  if (map == MAP_FAILED) return fail("read-only mapping of a read-write reopen failed");
  if (mprotect(map, size, PROT_READ | PROT_WRITE) == 0) {
    return fail("a read-only mapping of a read-write reopen was made writable");
  }
  munmap(map, size);
  if (fallocate(rw, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) {
    return fail("punching a hole through a read-write reopen succeeded");
  }
  if (fcntl(rw, F_ADD_SEALS, F_SEAL_WRITE) == 0) {
    return fail("sealing through a read-write reopen succeeded");
  }
  close(rw);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int socket_fd = -1;
  uint64_t size = 0;
  uint32_t seed = 0;
  if (argc != 4 || !absl::SimpleAtoi(argv[1], &socket_fd) || !absl::SimpleAtoi(argv[2], &size) ||
      !absl::SimpleAtoi(argv[3], &seed) || size == 0) {
    std::fprintf(stderr, "usage: memfd_reader_child SOCKET_FD SIZE SEED\n");
    return 2;
  }
  const int fd = receive_fd(socket_fd);
  if (fd < 0) return fail("no descriptor received");
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail("fstat failed");
  if (static_cast<uint64_t>(st.st_size) != size) {
    std::fprintf(stderr, "size %lld, expected %llu\n", static_cast<long long>(st.st_size),
                 static_cast<unsigned long long>(size));
    return 1;
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return fail("read-only mapping failed");
  const auto* bytes = static_cast<const uint8_t*>(map);
  for (uint64_t i = 0; i < size; ++i) {
    if (bytes[i] != static_cast<uint8_t>((i * 131 + seed) % 251)) {
      std::fprintf(stderr, "byte %llu differs\n", static_cast<unsigned long long>(i));
      return 1;
    }
  }
  munmap(map, size);
  if (mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) != MAP_FAILED) {
    return fail("writable mapping succeeded");
  }
  const char b = 0;
  if (pwrite(fd, &b, 1, 0) >= 0) return fail("write succeeded");
  if (ftruncate(fd, static_cast<off_t>(size) * 2) == 0) return fail("resize succeeded");
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE) == 0) return fail("sealing succeeded");
  return try_reopen_for_writing(fd, size);
}
