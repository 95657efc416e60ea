#include "daemon/app/accept_guard.h"

// The interposed accept4 runs on gRPC's poller threads. Its ordinary road costs the real call and
// one relaxed load; only a failure with EMFILE or ENFILE takes the lock, which guards the spare
// descriptor (one closed and reopened at a time), and the lock is never held by anything but
// this file's short system calls.

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_set.h"
#include "absl/synchronization/mutex.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace {

using AcceptFn = int (*)(int, sockaddr*, socklen_t*, int);

int system_accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  static const AcceptFn next = reinterpret_cast<AcceptFn>(dlsym(RTLD_NEXT, "accept4"));
  if (next != nullptr) return next(fd, addr, len, flags);
  return static_cast<int>(syscall(SYS_accept4, fd, addr, len, flags));
}

struct Guard {
  absl::Mutex mu;
  absl::flat_hash_set<int> ports ABSL_GUARDED_BY(mu);
  int spare ABSL_GUARDED_BY(mu) = -1;  // /dev/null, closed to make room for one accept
  std::atomic<bool> any{false};        // a port is guarded
  std::atomic<bool> shedding{false};   // a shed was logged and no guarded accept succeeded since
};

Guard& guard() {
  static Guard* const g = new Guard();
  return *g;
}

int open_spare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// The local port of a TCP socket; -1 for any other.
int local_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return -1;
}

bool guarded(Guard& g, int port) {
  absl::MutexLock lock(&g.mu);
  return g.ports.contains(port);
}

// Accepts and closes what is pending on `fd` through the spare descriptor; how many were closed.
int shed_pending(Guard& g, int fd) {
  absl::MutexLock lock(&g.mu);
  if (g.spare < 0) g.spare = open_spare();  // a previous shed could not get it back
  if (g.spare < 0) return 0;
  close(g.spare);
  int shed = 0;
  for (;;) {
    const int connection = system_accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) break;
    close(connection);
    ++shed;
  }
  g.spare = open_spare();
  return shed;
}

int guarded_accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  const int accepted = system_accept4(fd, addr, len, flags);
  Guard& g = guard();
  if (!g.any.load(std::memory_order_relaxed)) return accepted;
  if (accepted >= 0) {
    if (g.shedding.load(std::memory_order_relaxed)) {
      const int port = local_port(fd);
      if (guarded(g, port) && g.shedding.exchange(false)) {
        LOG(INFO) << "gRPC accept: accepting connections again on port " << port;
      }
    }
    return accepted;
  }
  const int error = errno;
  if (error != EMFILE && error != ENFILE) return accepted;
  const int status_flags = fcntl(fd, F_GETFL);
  const int port = local_port(fd);
  if (status_flags < 0 || (status_flags & O_NONBLOCK) == 0 || !guarded(g, port)) {
    errno = error;
    return accepted;
  }
  const int shed = shed_pending(g, fd);
  if (!g.shedding.exchange(true)) {
    LOG(WARNING) << "gRPC accept: " << std::strerror(error) << " on port " << port << ": closed "
                 << shed << " pending connection(s); accepting again once descriptors are free";
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

void guard_accepts_on_port(int port) {
  if (port <= 0) return;
  Guard& g = guard();
  absl::MutexLock lock(&g.mu);
  if (g.spare < 0) g.spare = open_spare();
  g.ports.insert(port);
  g.any.store(true);
}

}  // namespace marrowgate::daemon

// The process's accept4: gRPC's listeners reach it through the dynamic linker, the executable's
// definition coming before the C library's.
extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  return marrowgate::daemon::guarded_accept4(fd, addr, len, flags);
}
