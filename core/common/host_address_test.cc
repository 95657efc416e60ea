/*
 * Runs the interface choice on hand-built lists, so the result does not depend on the machine's
 * network. InterfaceList turns short descriptions into linked ifaddrs entries and owns the
 * addresses they point to.
 */
#include "core/common/host_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace marrowgate::common {
namespace {

// A hand-built interface list in the form getifaddrs returns.
class InterfaceList {
 public:
  struct Interface {
    const char* name;
    bool up;
    const char* ipv4;  // nullptr: an IPv6 address; "": no address at all
  };
  explicit InterfaceList(const std::vector<Interface>& interfaces) {
    // Sized once before links are taken, because a vector that grew later would move the entries
    // and break ifa_next. The new entries are zeroed, so an interface with "" keeps a null
    // ifa_addr.
    entries_.resize(interfaces.size());
    for (size_t i = 0; i < interfaces.size(); ++i) {
      const Interface& in = interfaces[i];
      ifaddrs& entry = entries_[i];
      entry.ifa_name = const_cast<char*>(in.name);
      entry.ifa_flags = in.up ? IFF_UP : 0;
      entry.ifa_next = i + 1 < interfaces.size() ? &entries_[i + 1] : nullptr;
      if (in.ipv4 == nullptr) {
        sockaddr_in6& a = v6_.emplace_back();
        a.sin6_family = AF_INET6;
        entry.ifa_addr = reinterpret_cast<sockaddr*>(&a);
      } else if (*in.ipv4 != '\0') {
        sockaddr_in& a = v4_.emplace_back();
        a.sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, in.ipv4, &a.sin_addr), 1);
        entry.ifa_addr = reinterpret_cast<sockaddr*>(&a);
      }
    }
  }
  // Points into this object, which must outlive any walk of the list.
  const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_[0]; }

 private:
  std::vector<ifaddrs> entries_;
  std::deque<sockaddr_in> v4_;  // deques: addresses stay put as they are added
  std::deque<sockaddr_in6> v6_;
};

TEST(FirstUpIpv4AddressTest, TakesTheFirstUpIpv4InterfaceNotNamedLo) {
  struct Case {
    const char* name;
    std::vector<InterfaceList::Interface> interfaces;
    std::string want;
  };
  // In the mixed case lo is refused by name, eth0 is down, eth1 is IPv6 and eth2 has no address,
  // so eth3 is taken; eth4 would also qualify and shows that the first match wins.
  const Case cases[] = {
      {"none", {}, ""},
      {"loopback_only", {{"lo", true, "127.0.0.1"}}, ""},
      {"skips_lo_down_ipv6_and_bare",
       {{"lo", true, "127.0.0.1"},
        {"eth0", false, "10.0.0.9"},
        {"eth1", true, nullptr},
        {"eth2", true, ""},
        {"eth3", true, "10.1.2.3"},
        {"eth4", true, "10.4.5.6"}},
       "10.1.2.3"},
      {"other_loopback_name_counts", {{"lo0", true, "127.0.0.2"}}, "127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InterfaceList list(c.interfaces);
    EXPECT_EQ(first_up_ipv4_address(list.head()), c.want);
  }
}

}  // namespace
}  // namespace marrowgate::common
