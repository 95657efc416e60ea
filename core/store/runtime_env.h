#pragma once

#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "core/store/records/store_engine_options.h"

namespace marrowgate::store::runtime {
class RuntimeContext;
struct RegistrationIdentity;
}  // namespace marrowgate::store::runtime

namespace marrowgate::store {

// Owns the store engine's runtime context and starts and stops it exactly once: a second start
// is OK without doing anything, and only a successful start leads to one shutdown.
//
// Thread-safety: start and stop are serialised by one mutex; the context's shutdown runs after
// the mutex is released, so nothing the shutdown waits for can be stuck behind it.
class RuntimeEnv {
 public:
  // Builds the runtime context from `options`; nothing is started.
  explicit RuntimeEnv(StoreEngineOptions options);
  RuntimeEnv(const RuntimeEnv&) = delete;
  RuntimeEnv& operator=(const RuntimeEnv&) = delete;
  ~RuntimeEnv();  // stops first

  // The context's start status; a failed start may be retried.
  absl::Status start();
  void stop();

  runtime::RuntimeContext* context() const { return context_.get(); }
  void set_registration_identity(runtime::RegistrationIdentity identity);

 private:
  StoreEngineOptions options_;
  std::unique_ptr<runtime::RuntimeContext> context_;
  absl::Mutex mutex_;
  bool started_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace marrowgate::store
