#pragma once

#include <string_view>

#include "absl/time/time.h"
#include "daemon/service/byte_artifacts/bodies/byte_artifact_body_handle.h"
#include "daemon/state/byte_artifact_options.h"

namespace marrowgate::store::components {
class CommunicationManager;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon {

// Publish pre-registration of a body a put just answered OK: its host backing is exported for
// remote reads at once and the export pinned in the body's core until `published_at` + ttl, so
// that a following read from another daemon finds it registered. Only with the option on, a
// positive ttl and a running communicator with RDMA on (`manager` may be null). Best effort:
// every failure is a verbosity-2 line, never the put's. Runs on the caller's thread; takes no
// lock of its own.
void pin_publish_prereg(const SourcePublishPreregOptions& options,
                        store::components::CommunicationManager* manager,
                        std::string_view artifact_id, const BodyHandle& handle,
                        absl::Time published_at);

}  // namespace marrowgate::daemon
