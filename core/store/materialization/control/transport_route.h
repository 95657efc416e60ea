#pragma once

#include <cstdint>
#include <string>

namespace marrowgate::store::components {
struct ReplicaTransportAssignment;
}  // namespace marrowgate::store::components

namespace marrowgate::store::runtime {
struct RegistrationIdentity;
}  // namespace marrowgate::store::runtime

// Rules of the route stage that takes one granted transport of an AUTO materialization. Pure
// functions; any thread.
namespace marrowgate::store::materialization::control {

// Whether a grant names this daemon as its own source: never while the identity has neither a
// node id nor a node address; otherwise when the node ids or the node addresses are equal (an
// empty value never matches), and, when both sides name a peer-transfer port, the ports agree.
bool is_self_source(const components::ReplicaTransportAssignment& grant,
                    const runtime::RegistrationIdentity& identity);

// "unspecified", "canonical", "resident_view", "derived_view_from_canonical", else "unknown(<n>)".
std::string route_kind_name(int32_t kind);

}  // namespace marrowgate::store::materialization::control
