/*
 * Reads the host's name and picks an IPv4 address to stand for the host. The choice works on
 * whatever interface list it is given; the overload without arguments fetches the system's list,
 * delegates and frees it.
 */
#include "core/common/host_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string_view>

#include "glog/logging.h"

namespace marrowgate::common {

std::string host_name() {
  // Zeroed and one byte longer than gethostname may fill, so even a cut name ends in a zero.
  char buffer[257] = {};
  if (gethostname(buffer, 256) != 0) return "unknown";
  return buffer;
}

std::string first_up_ipv4_address(const struct ifaddrs* interfaces) {
  for (const struct ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    // An interface may come without an address, hence the null test before sa_family.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || entry->ifa_name == nullptr ||
        std::string_view(entry->ifa_name) == "lo") {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr) return text;
  }
  return "";
}

std::string first_up_ipv4_address() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    LOG(ERROR) << "failed to get interface addresses.";
    return "";
  }
  std::string found = first_up_ipv4_address(list);
  freeifaddrs(list);
  return found;
}

}  // namespace marrowgate::common
