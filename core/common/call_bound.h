#pragma once

#include <memory>

#include "absl/time/time.h"
#include "core/common/request_context.h"

// How long the caller of the work under way still waits for it. A handler of the daemon API
// stores its call's bound in the request context it installs, so that a wait deep in the work
// (a reader waiting for the document budget) ends when the call does, on the handler's thread
// and on the executors that carry the context alike.
namespace marrowgate::common {

// The deadline and cancellation of one call. Implementations are thread-safe and cheap to ask
// (a wait asks while it holds its own lock): they take no lock a waiter may hold.
class CallBound {
 public:
  virtual ~CallBound() = default;

  // Wall-clock time past which the caller no longer waits; absl::InfiniteFuture() for none.
  virtual absl::Time deadline() const = 0;
  // Whether the caller has cancelled the call or gone.
  virtual bool cancelled() const = 0;
};

// The bound of the call whose request context is current on the calling thread; null when the
// context holds none (or there is no context): the work then waits as long as it must.
std::shared_ptr<const CallBound> current_call_bound();

// Stores `bound` in `context`, for the work run under it.
void set_call_bound(RequestContext& context, std::shared_ptr<const CallBound> bound);

}  // namespace marrowgate::common
