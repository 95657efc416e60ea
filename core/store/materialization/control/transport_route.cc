#include "core/store/materialization/control/transport_route.h"

#include "absl/strings/str_cat.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/runtime/context/runtime_context.h"

namespace marrowgate::store::materialization::control {

bool is_self_source(const components::ReplicaTransportAssignment& grant,
                    const runtime::RegistrationIdentity& identity) {
  if (identity.node_id.empty() && identity.node_address.empty()) return false;
  const bool ids_match = !identity.node_id.empty() && identity.node_id == grant.source.node_id;
  const bool addresses_match =
      !identity.node_address.empty() && identity.node_address == grant.source.node_address;
  if (!ids_match && !addresses_match) return false;
  if (identity.p2p_port != 0 && grant.source.node_port != 0) {
    return static_cast<uint32_t>(identity.p2p_port) == grant.source.node_port;
  }
  return true;
}

std::string route_kind_name(int32_t kind) {
  switch (kind) {
    case 0:
      return "unspecified";
    case 1:
      return "canonical";
    case 2:
      return "resident_view";
    case 3:
      return "derived_view_from_canonical";
    default:
      return absl::StrCat("unknown(", kind, ")");
  }
}

}  // namespace marrowgate::store::materialization::control
