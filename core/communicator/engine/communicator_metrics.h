#pragma once

#include <cstdint>

// The engine's metric instruments. One meter "marrowgate.communicator" version "1.0.0" from the
// process-wide meter provider; every instrument is double-valued, without description or unit,
// and created once per process with its group, the first time a member of the group is needed.
// With the default no-op provider every call below runs and records nothing observable.
// Thread-safe: creation is call-once per group, recording is the instruments' own business.
namespace marrowgate::communicator::engine {

// One registration outcome: mw_rdma_mr_register_total {method, location} on success, else
// mw_rdma_mr_register_failures_total {method, reason}; method is "ibv_reg_mr".
void record_mr_registration(const char* location, const char* reason, bool ok);

// mw_rdma_direct_fallback_total {reason}: 1 "non_gpu", 2 "requires_staging", 3 "mr_unavailable",
// 4 "out_of_range"; other codes record nothing.
void record_direct_fallback(int code);

// One granted RDMA window's zero-copy segments (device_id: the source tensor's GPU, -1 for host).
void record_direct_service(int32_t device_id, uint64_t segments, uint64_t bytes);

// One successful staged stage call: backend "gpu_vram" or "host_pinned", mem "gpu" or "cpu".
void record_staged_service(const char* backend, const char* mem, uint64_t bytes);

// Pre-registration of staging memory at construction. `begin` creates the group and sets the
// gauge's bytes; `end` records the latency and adds a non-zero failure count.
void begin_vram_preregistration(double bytes);
void end_vram_preregistration(double latency_ms, uint64_t failures);
void begin_pinned_preregistration(double bytes);
void end_pinned_preregistration(double latency_ms, uint64_t failures);

}  // namespace marrowgate::communicator::engine
