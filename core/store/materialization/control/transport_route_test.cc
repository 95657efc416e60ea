#include "core/store/materialization/control/transport_route.h"

#include <string>

#include "core/store/components/global_store_client_interface.h"
#include "core/store/runtime/context/runtime_context.h"
#include "gtest/gtest.h"

namespace marrowgate::store::materialization::control {
namespace {

components::ReplicaTransportAssignment holder_grant(std::string node_id, std::string address,
                                                    uint32_t port) {
  components::ReplicaTransportAssignment g;
  g.source.node_id = std::move(node_id);
  g.source.node_address = std::move(address);
  g.source.node_port = port;
  return g;
}

TEST(TransportRouteTest, ASourceIsThisDaemonWhenItsIdOrAddressAndPortMatch) {
  struct Case {
    const char* name;
    runtime::RegistrationIdentity identity;
    components::ReplicaTransportAssignment grant;
    bool self;
  };
  const Case cases[] = {
      {"no_identity", {.p2p_port = 7001}, holder_grant("", "", 7001), false},
      {"same_id", {.node_id = "n1"}, holder_grant("n1", "10.0.0.9", 0), true},
      {"same_address", {.node_address = "10.0.0.5"}, holder_grant("n9", "10.0.0.5", 0), true},
      {"empty_grant_id_never_matches", {.node_id = "n1"}, holder_grant("", "10.0.0.5", 0), false},
      {"id_differs",
       {.node_id = "n1", .node_address = "10.0.0.5"},
       holder_grant("n2", "10.0.0.6", 0),
       false},
      {"same_id_same_port",
       {.node_id = "n1", .p2p_port = 7001},
       holder_grant("n1", "", 7001),
       true},
      {"same_address_other_port",
       {.node_address = "127.0.0.1", .p2p_port = 7001},
       holder_grant("", "127.0.0.1", 7002),
       false},
      {"grant_without_port", {.node_id = "n1", .p2p_port = 7001}, holder_grant("n1", "", 0), true},
      {"identity_without_port", {.node_id = "n1"}, holder_grant("n1", "", 7002), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_self_source(c.grant, c.identity), c.self);
  }
}

}  // namespace
}  // namespace marrowgate::store::materialization::control
