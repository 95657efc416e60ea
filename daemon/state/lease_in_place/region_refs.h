#pragma once

#include <cstdint>
#include <string>

#include "daemon/state/lease_in_place/registration_manager.h"

namespace marrowgate::daemon {

class RegionRegistry;

// Gives back every counted reference (count times per region). A failed release is logged at
// WARNING and the loop goes on; never fails. A null registry or an empty table does nothing.
void release_region_refs(RegionRegistry* regions, const RegionRefTable& refs);

// The region references one operation takes, given back when the operation leaves its scope
// unless dismiss() handed them to someone else (a registration record). Lives on one stack.
// `registry()` is the registry the references are taken on (null: no region can be used).
class RegionRefGuard {
 public:
  explicit RegionRefGuard(RegionRegistry* regions) : regions_(regions) {}
  ~RegionRefGuard() {
    if (armed_) release_region_refs(regions_, refs_);
  }
  RegionRefGuard(const RegionRefGuard&) = delete;
  RegionRefGuard& operator=(const RegionRefGuard&) = delete;

  RegionRegistry* registry() const { return regions_; }
  void add(const std::string& region_id) { ++refs_[region_id]; }
  const RegionRefTable& refs() const { return refs_; }
  void dismiss() {
    armed_ = false;
    refs_.clear();
  }

 private:
  RegionRegistry* const regions_;
  RegionRefTable refs_;
  bool armed_ = true;
};

}  // namespace marrowgate::daemon
