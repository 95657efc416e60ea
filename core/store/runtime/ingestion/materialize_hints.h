#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Per-request hints of a materialization, filled by the request services before the store engine
// is called and passed through by the engine. Plain copyable values; no locks.
//
// Only the fields that the request services write so far are here; the store engine's
// materialization path adds the ones it reads.
namespace marrowgate::store::loading {

// A collective load group of a request; only valid groups are held: a group id, more than one
// member and a rank below the member count.
struct CollectiveLoadGroupRef {
  std::string group_id;
  uint32_t world_size = 0;
  uint32_t rank = 0;

  friend bool operator==(const CollectiveLoadGroupRef&, const CollectiveLoadGroupRef&) = default;
};

// A request's membership in a semantic group realization.
struct GroupMembership {
  // "<group_kind>:<group_id>" until the member joins the group's transaction, then its key.
  std::string group_key;
  std::string source_transport;  // "group_realization_transport"
  uint32_t total_parts = 0;
  std::string part_id;
  uint64_t epoch = 0;

  friend bool operator==(const GroupMembership&, const GroupMembership&) = default;
};

struct MaterializeHints {
  // Request id of the member's source transfer in a group realization ("grt:..."), or the
  // request's operation id; empty when neither applies.
  std::string transport_request_id;
  std::optional<GroupMembership> group_membership;
  std::optional<CollectiveLoadGroupRef> collective_load_group;
  uint8_t source_locality = 0;  // 0 auto, 1 host local, 2 shared source
  std::optional<std::string> source_sharing_domain;
  uint8_t source_preference = 1;  // SourcePreference of the daemon API: 1 auto, 2 P2P, 3 disk
  bool allow_p2p = true;
  bool allow_disk = true;
};

}  // namespace marrowgate::store::loading
