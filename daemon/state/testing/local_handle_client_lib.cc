#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/state/testing/local_handle_client.h"

namespace marrowgate::daemon::testing {
namespace {

sockaddr_un socket_address(const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

}  // namespace

LocalHandleReply local_handle_request(const std::string& socket_path,
                                      const LocalHandleRequest& request) {
  LocalHandleReply out;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  if (request.timeout_ms > 0) {
    const timeval limit{request.timeout_ms / 1000, (request.timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  const sockaddr_un address = socket_address(socket_path);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return out;
  }
  if (!request.silent) {
    std::string bytes(1, static_cast<char>(request.opcode));
    const uint32_t length = request.length >= 0 ? static_cast<uint32_t>(request.length)
                                                : static_cast<uint32_t>(request.token.size());
    bytes.append(reinterpret_cast<const char*>(&length), sizeof(length));
    if (request.opcode_only) bytes.resize(1);
    if (!request.opcode_only && !request.header_only) bytes += request.token;
    (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (request.opcode_only || request.header_only) shutdown(fd, SHUT_WR);
  }
  out = read_local_handle_reply(fd);
  out.connected = true;
  close(fd);
  return out;
}

LocalHandleReply read_local_handle_reply(int fd) {
  LocalHandleReply out;
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  const ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  if (n == 1) {
    out.status = static_cast<unsigned char>(byte);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&out.fd, CMSG_DATA(c), sizeof(int));
      }
    }
    char extra = 0;
    out.closed_after = read(fd, &extra, 1) <= 0;
  }
  return out;
}

void hold_connections_greedily(const std::string& socket_path, int count,
                               const std::string& first_bytes) {
  // Room for the connections besides the few descriptors every process has; as many as fit
  // where the hard limit is lower.
  constexpr rlim_t kOthers = 64;
  const rlim_t wanted = static_cast<rlim_t>(count) + kOthers;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
      count = static_cast<int>(std::max<rlim_t>(limit.rlim_cur, kOthers + 1) - kOthers);
    }
  }
  const sockaddr_un address = socket_address(socket_path);
  std::vector<int> fds(static_cast<size_t>(count), -1);
  int64_t connects = 0;
  bool dropped = false, reported = false;
  for (;;) {
    bool waiting_to_connect = false;
    for (int& fd : fds) {
      if (fd >= 0) continue;
      fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd >= 0 &&
          connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        fd = -1;
      }
      if (fd >= 0) {
        ++connects;
        // A connection not yet accepted takes its bytes all the same.
        if (!first_bytes.empty()) {
          (void)send(fd, first_bytes.data(), first_bytes.size(), MSG_NOSIGNAL);
        }
      }
      waiting_to_connect = waiting_to_connect || fd < 0;
    }
    if (dropped && !reported && connects >= count) {
      std::printf("dropped=yes\nready\n");
      std::fflush(stdout);
      reported = true;
    }
    std::vector<pollfd> polled{{0, POLLIN, 0}};
    for (int fd : fds) {
      if (fd >= 0) polled.push_back({fd, POLLIN, 0});
    }
    if (poll(polled.data(), polled.size(), waiting_to_connect || (dropped && !reported) ? 1 : -1) <
        0) {
      continue;
    }
    if (polled[0].revents != 0) {
      char buf[64];
      if (read(0, buf, sizeof(buf)) <= 0) break;
    }
    for (size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      // Answered or closed unanswered: either way the daemon let one of them go.
      dropped = true;
      close(polled[i].fd);
      *std::find(fds.begin(), fds.end(), polled[i].fd) = -1;
    }
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

std::string from_hex(const std::string& hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

}  // namespace marrowgate::daemon::testing
