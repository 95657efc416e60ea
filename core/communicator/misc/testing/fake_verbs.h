#pragma once

#include <infiniband/verbs.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "absl/synchronization/mutex.h"

namespace marrowgate::communicator::misc::testing {

// A simulated verbs library for tests, installed as the process-wide verbs table in place of the
// real one. Objects (contexts, protection domains, completion queues, MRs) are plain heap
// records; MRs get increasing keys. Tests script the GID tables, make registrations fail, hold
// registrations back, and read the counters. Thread-safe.
class FakeVerbs {
 public:
  // Installs the fake table (once per process) and returns the one instance. Fails the test
  // process when the real library was loaded first.
  static FakeVerbs& install();

  // A fresh device context and a device record with this name.
  struct ibv_context* open_context();
  void close_context(struct ibv_context* context);
  struct ibv_device device(const char* name) const;

  void set_gid(struct ibv_context* context, uint8_t port, int index, const uint8_t (&raw)[16]);
  // Registrations of ranges starting at `addr` fail (null MR, errno EFAULT).
  void fail_reg_mr_at(const void* addr);
  // Runs before every registration, outside the fake's lock (a test can block it).
  void set_before_reg_mr(std::function<void(struct ibv_pd*, void* addr)> hook);

  int live_mrs() const;
  int dereg_calls() const;
  int reg_calls() const;

  // The table's entries.
  struct ibv_pd* alloc_pd(struct ibv_context* context);
  int dealloc_pd(struct ibv_pd* pd);
  struct ibv_cq* create_cq(struct ibv_context* context);
  int destroy_cq(struct ibv_cq* cq);
  int query_gid(struct ibv_context* context, uint8_t port, int index, union ibv_gid* gid);
  struct ibv_mr* reg_mr(struct ibv_pd* pd, void* addr, size_t length, int access);
  int dereg_mr(struct ibv_mr* mr);

 private:
  FakeVerbs() = default;

  mutable absl::Mutex mu_;
  std::map<std::tuple<struct ibv_context*, uint8_t, int>, union ibv_gid> gids_ ABSL_GUARDED_BY(mu_);
  std::set<const void*> failing_addrs_ ABSL_GUARDED_BY(mu_);
  std::function<void(struct ibv_pd*, void*)> before_reg_mr_ ABSL_GUARDED_BY(mu_);
  std::set<struct ibv_mr*> mrs_ ABSL_GUARDED_BY(mu_);
  uint32_t next_key_ ABSL_GUARDED_BY(mu_) = 1;
  int reg_calls_ ABSL_GUARDED_BY(mu_) = 0;
  int dereg_calls_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace marrowgate::communicator::misc::testing
