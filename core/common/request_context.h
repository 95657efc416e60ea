#pragma once

#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"

namespace marrowgate::common {

// One value stored in a request context under a key. Data with callbacks learns when its
// context is installed on a thread (on_set) and when it is taken off again (on_unset), so it can
// switch thread-local state along with the request.
class RequestData {
 public:
  virtual ~RequestData() = default;
  virtual bool has_callback() { return false; }
  virtual void on_set() {}
  virtual void on_unset() {}
};

// Per-request data that follows work across threads: executors capture the context current at
// submission and install it while the work runs. A thread has at most one current context (none
// by default). Thread-safe; callbacks run without the context's lock held.
class RequestContext {
 public:
  RequestContext() = default;
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // The calling thread's current context, or null.
  static std::shared_ptr<RequestContext> save_context();
  static RequestContext* get();
  // Installs `context` (may be null) on the calling thread and returns the previous one. When
  // the context changes, on_unset runs for the old context's callback data, then on_set for the
  // new one's.
  static std::shared_ptr<RequestContext> set_context(std::shared_ptr<RequestContext> context);

  // Stores `data` under `key`, replacing what was there. When this context is current on the
  // calling thread, the replaced data's on_unset and the new data's on_set run.
  void set_context_data(const std::string& key, std::unique_ptr<RequestData> data);
  // Null when absent. The pointer stays valid while the data is stored.
  RequestData* get_context_data(const std::string& key) const;
  void clear_context_data(const std::string& key);
  // A new context holding the same entries (the data objects are shared, not copied).
  std::shared_ptr<RequestContext> shallow_copy() const;

 private:
  std::vector<std::shared_ptr<RequestData>> callback_data_() const;

  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, std::shared_ptr<RequestData>> data_ ABSL_GUARDED_BY(mu_);
};

// Installs a context for the scope (a fresh one by default) and restores the previous one.
class RequestContextScopeGuard {
 public:
  RequestContextScopeGuard() : RequestContextScopeGuard(std::make_shared<RequestContext>()) {}
  explicit RequestContextScopeGuard(std::shared_ptr<RequestContext> context)
      : previous_(RequestContext::set_context(std::move(context))) {}
  RequestContextScopeGuard(const RequestContextScopeGuard&) = delete;
  RequestContextScopeGuard& operator=(const RequestContextScopeGuard&) = delete;
  ~RequestContextScopeGuard() { RequestContext::set_context(std::move(previous_)); }

 private:
  std::shared_ptr<RequestContext> previous_;
};

}  // namespace marrowgate::common
