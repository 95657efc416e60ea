#include "core/communicator/misc/utils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "glog/logging.h"

namespace marrowgate::communicator::misc {

uint64_t now_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count()) /
         1000;
}

Stopwatch::Stopwatch(bool start) {
  if (start) mark = last = now_us();
}

uint64_t Stopwatch::lap() {
  last = now_us();
  const uint64_t elapsed = mark == 0 ? 0 : last - mark;
  mark = last;
  return elapsed;
}

std::string gid_to_string(const uint8_t (&gid)[16]) {
  std::string out;
  out.reserve(39);
  char digits[3];
  for (int i = 0; i < 16; ++i) {
    if (i > 0 && i % 2 == 0) out.push_back(':');
    std::snprintf(digits, sizeof(digits), "%02x", gid[i]);
    out.append(digits, 2);
  }
  return out;
}

std::string local_ipv4_address() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    LOG(ERROR) << "failed to get interface addresses.";
    return "";
  }
  std::string found;
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {0};
    const auto* addr = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
    if (inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text)) == nullptr) continue;
    if ((it->ifa_flags & IFF_UP) != 0 && std::strcmp(it->ifa_name, "lo") != 0) {
      found = text;
      break;
    }
  }
  freeifaddrs(list);
  return found;
}

}  // namespace marrowgate::communicator::misc
