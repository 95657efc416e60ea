/*
 * Ties the runtime context's start and shutdown to one mutex-guarded flag, which the destructor
 * also goes through before it frees the context.
 */
#include "core/store/runtime_env.h"

#include <utility>

#include "core/store/runtime/context/runtime_context.h"

namespace marrowgate::store {

RuntimeEnv::RuntimeEnv(StoreEngineOptions options)
    : options_(std::move(options)),
      context_(std::make_unique<runtime::RuntimeContext>(options_)) {}

RuntimeEnv::~RuntimeEnv() {
  stop();
  context_.reset();
}

absl::Status RuntimeEnv::start() {
  absl::MutexLock lock(&mutex_);
  if (started_) return absl::OkStatus();
  absl::Status status = context_->start();
  if (status.ok()) started_ = true;
  return status;
}

void RuntimeEnv::stop() {
  bool was_started = false;
  {
    // Reading and clearing the flag in one critical section lets just one of several concurrent
    // callers see true, so the others skip the shutdown.
    absl::MutexLock lock(&mutex_);
    was_started = started_;
    started_ = false;
  }
  if (was_started) context_->shutdown();
}

void RuntimeEnv::set_registration_identity(runtime::RegistrationIdentity identity) {
  context_->set_registration_identity(std::move(identity));
}

}  // namespace marrowgate::store
