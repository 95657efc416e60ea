#pragma once

#include <string>

struct ifaddrs;

namespace marrowgate::common {

// This host's name: gethostname() into a 256-byte buffer, "unknown" when the call fails.
std::string host_name();

// The dotted IPv4 address of the first interface of `interfaces` (a getifaddrs list, walked in
// its order) that is up, has an IPv4 address and is not named exactly "lo"; empty when there is
// none.
std::string first_up_ipv4_address(const struct ifaddrs* interfaces);

// The same over this host's interfaces; empty, after logging "failed to get interface
// addresses." at ERROR, when they cannot be listed.
std::string first_up_ipv4_address();

}  // namespace marrowgate::common
