/*
 * Exports a freshly published host body for remote reading and hands the export's keepalive to the
 * body with an expiry. Cheap checks come first and return silently when the feature cannot apply.
 * From then on every outcome, whether skip, failure or success, is logged at verbosity 2 and none
 * is reported to the caller.
 */
#include "daemon/service/byte_artifacts/byte_artifact_publish_prereg.h"

#include <memory>

#include "absl/strings/escaping.h"
#include "core/common/string_view.h"
#include "core/communicator/engine/communicator.h"
#include "core/store/components/communication_manager.h"
#include "glog/logging.h"

namespace marrowgate::daemon {

void pin_publish_prereg(const SourcePublishPreregOptions& options,
                        store::components::CommunicationManager* manager,
                        std::string_view artifact_id, const BodyHandle& handle,
                        absl::Time published_at) {
  if (!options.enabled || options.ttl <= absl::ZeroDuration()) return;
  if (manager == nullptr || !manager->initialized()) return;
  const std::shared_ptr<communicator::engine::Communicator> engine = manager->communicator();
  if (engine == nullptr || !engine->settings().enable_rdma) return;
  // Escaped because an id may hold bytes that are not printable, and done only after the silent
  // exits so that a disabled feature does not pay for it.
  const std::string id = absl::CHexEscape(common::av(artifact_id));
  if (handle.empty()) {
    VLOG(2) << "byte_artifact.publish_prereg.skip artifact_id=" << id
            << " published_at_ms=" << absl::ToUnixMillis(published_at) << " reason=empty_handle";
    return;
  }
  // The request below prefers CPU memory and the pin is filed under CPU, so a body that lives
  // elsewhere is left alone.
  if (handle.native_location() != common::memory::MemoryLocation::kCpu) {
    VLOG(2) << "byte_artifact.publish_prereg.skip artifact_id=" << id
            << " published_at_ms=" << absl::ToUnixMillis(published_at)
            << " location=" << static_cast<int>(handle.native_location());
    return;
  }
  BodyExportRequest request;
  request.preferred_location = common::memory::MemoryLocation::kCpu;
  request.remote_source = true;
  request.segmented = true;
  const absl::Time started = absl::Now();
  absl::StatusOr<BodyExport> lease = handle.export_body(request);
  const double acquire_ms = absl::ToDoubleMilliseconds(absl::Now() - started);
  if (!lease.ok()) {
    VLOG(2) << "byte_artifact.publish_prereg.acquire_failed artifact_id=" << id
            << " acquire_ms=" << acquire_ms << " error=" << lease.status();
    return;
  }
  // Expiry counts from publication, not from now: with a 30 s ttl and an export that took 2 s
  // after publication, about 28 s of pin remain. `lease` must still be alive here, as it supplies
  // the keepalive.
  const absl::Status pinned = handle.set_publish_prereg_keepalive(
      common::memory::MemoryLocation::kCpu, lease->keepalive, published_at + options.ttl);
  if (!pinned.ok()) {
    VLOG(2) << "byte_artifact.publish_prereg.pin_failed artifact_id=" << id
            << " acquire_ms=" << acquire_ms << " error=" << pinned;
    return;
  }
  // An export may succeed without a remote part; it is pinned all the same and logged with a key
  // count of 0.
  VLOG(2) << "byte_artifact.publish_prereg.result artifact_id=" << id
          << " acquire_ms=" << acquire_ms << " export_key_count="
          << (lease->remote_export.has_value() ? lease->remote_export->tensor_keys.size() : 0)
          << " expires_in_ms=" << absl::ToInt64Milliseconds(options.ttl) << " pinned=true";
  // The lease itself goes here; the pin holds the export.
}

}  // namespace marrowgate::daemon
