/*
 * Turns calls from the engine into metric measurements, using instruments that live in one
 * process-wide object. A record call obtains the shared meter first and then creates its group's
 * instruments under that group's once flag, so threads may race on the first call. Counters and
 * histograms are written directly, while the two byte gauges are kept in atomic cells that
 * callbacks read at collection time. Instrument pointers are tested before use, since a null meter
 * leaves them null.
 */
#include "core/communicator/engine/communicator_metrics.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/otel/metrics.h"

namespace marrowgate::communicator::engine {
namespace {

using common::otel::Attributes;
using common::otel::ICounter;
using common::otel::IHistogram;
using common::otel::IMeter;
using common::otel::IObservableGauge;
using common::otel::IObserverResult;

constexpr char kMethod[] = "ibv_reg_mr";

// Process-wide and never destroyed: instruments may be recorded into from threads that outlive
// static destruction.
struct Instruments {
  std::shared_ptr<IMeter> meter;
  std::once_flag meter_once;

  std::once_flag registration_once;
  std::shared_ptr<ICounter> mr_register_total;
  std::shared_ptr<ICounter> mr_register_failures_total;

  std::once_flag vram_once;
  std::shared_ptr<ICounter> vram_failures_total;
  std::shared_ptr<IHistogram> vram_latency_ms;
  std::shared_ptr<IObservableGauge> vram_bytes;
  // Written by begin_vram_preregistration and read by the gauge's callback, which may run on
  // another thread, so it is atomic. It holds 0 until the first write.
  std::atomic<double> vram_bytes_cell{0.0};

  std::once_flag pinned_once;
  std::shared_ptr<ICounter> pinned_failures_total;
  std::shared_ptr<IHistogram> pinned_latency_ms;
  std::shared_ptr<IObservableGauge> pinned_bytes;
  std::atomic<double> pinned_bytes_cell{0.0};

  std::once_flag fallback_once;
  std::shared_ptr<ICounter> direct_fallback_total;

  std::once_flag direct_once;
  std::shared_ptr<ICounter> direct_segments_total;
  std::shared_ptr<ICounter> direct_bytes_total;
  std::shared_ptr<IHistogram> direct_window_bytes;

  std::once_flag staged_once;
  std::shared_ptr<ICounter> staged_backend_total;
  std::shared_ptr<ICounter> staged_bytes_total;
};

// Initialisation of a function-local static is thread-safe, so first callers on different threads
// get the same object.
Instruments& instruments() {
  static Instruments* const all = new Instruments();
  return *all;
}

// The provider is asked for a meter once, on the first call; a provider installed after that is
// not consulted again here.
IMeter* meter() {
  Instruments& in = instruments();
  std::call_once(in.meter_once, [&in] {
    in.meter =
        common::otel::get_meter_provider()->get_meter("marrowgate.communicator", "1.0.0", "");
  });
  return in.meter.get();
}

// A null meter gives a null instrument instead of a crash, and the record functions then skip it.
std::shared_ptr<ICounter> counter(IMeter* m, const char* name) {
  return m == nullptr ? nullptr : m->create_double_counter(name, "", "");
}
std::shared_ptr<IHistogram> histogram(IMeter* m, const char* name) {
  return m == nullptr ? nullptr : m->create_double_histogram(name, "", "");
}
std::shared_ptr<IObservableGauge> gauge(IMeter* m, const char* name) {
  return m == nullptr ? nullptr : m->create_double_observable_gauge(name, "", "");
}

// Runs when the gauge is collected. The state pointer is unused because the cell is reached
// through instruments().
void observe_vram_bytes(IObserverResult& result, void*) {
  result.observe(instruments().vram_bytes_cell.load(), {});
}
void observe_pinned_bytes(IObserverResult& result, void*) {
  result.observe(instruments().pinned_bytes_cell.load(), {});
}

Instruments& registration_group() {
  Instruments& in = instruments();
  IMeter* m = meter();
  std::call_once(in.registration_once, [&] {
    in.mr_register_total = counter(m, "mw_rdma_mr_register_total");
    in.mr_register_failures_total = counter(m, "mw_rdma_mr_register_failures_total");
  });
  return in;
}

Instruments& vram_group() {
  Instruments& in = instruments();
  IMeter* m = meter();
  std::call_once(in.vram_once, [&] {
    in.vram_failures_total = counter(m, "mw_vram_rdma_prereg_failures_total");
    in.vram_latency_ms = histogram(m, "mw_vram_rdma_prereg_latency_ms");
    in.vram_bytes = gauge(m, "mw_vram_rdma_prereg_bytes");
    // Registered inside the once block so that the gauge gets a single callback; outside it, each
    // call of vram_group() would add another.
    if (in.vram_bytes) in.vram_bytes->add_callback(&observe_vram_bytes, nullptr);
  });
  return in;
}

Instruments& pinned_group() {
  Instruments& in = instruments();
  IMeter* m = meter();
  std::call_once(in.pinned_once, [&] {
    in.pinned_failures_total = counter(m, "mw_pinned_rdma_prereg_failures_total");
    in.pinned_latency_ms = histogram(m, "mw_pinned_rdma_prereg_latency_ms");
    in.pinned_bytes = gauge(m, "mw_pinned_rdma_prereg_bytes");
    if (in.pinned_bytes) in.pinned_bytes->add_callback(&observe_pinned_bytes, nullptr);
  });
  return in;
}

}  // namespace

// The two counters have different attributes: a success ignores reason and a failure ignores
// location, so a caller may pass null for the one that does not apply. A null that is used becomes
// an empty string.
void record_mr_registration(const char* location, const char* reason, bool ok) {
  Instruments& in = registration_group();
  if (!in.mr_register_total || !in.mr_register_failures_total) return;
  if (ok) {
    in.mr_register_total->add(
        1, Attributes{{"method", std::string(kMethod)},
                      {"location", std::string(location == nullptr ? "" : location)}});
  } else {
    in.mr_register_failures_total->add(
        1, Attributes{{"method", std::string(kMethod)},
                      {"reason", std::string(reason == nullptr ? "" : reason)}});
  }
}

void record_direct_fallback(int code) {
  static const char* const kReasons[] = {"non_gpu", "requires_staging", "mr_unavailable",
                                         "out_of_range"};
  // Keeps the table index in range: code 4 reads kReasons[3], "out_of_range", while 0 or 9 returns
  // before any instrument is created.
  if (code < 1 || code > 4) return;
  Instruments& in = instruments();
  IMeter* m = meter();
  std::call_once(in.fallback_once,
                 [&] { in.direct_fallback_total = counter(m, "mw_rdma_direct_fallback_total"); });
  if (in.direct_fallback_total) {
    in.direct_fallback_total->add(1, Attributes{{"reason", std::string(kReasons[code - 1])}});
  }
}

void record_direct_service(int32_t device_id, uint64_t segments, uint64_t bytes) {
  Instruments& in = instruments();
  IMeter* m = meter();
  std::call_once(in.direct_once, [&] {
    in.direct_segments_total = counter(m, "mw_rdma_direct_segments_total");
    in.direct_bytes_total = counter(m, "mw_rdma_direct_bytes_total");
    in.direct_window_bytes = histogram(m, "mw_rdma_direct_window_bytes");
  });
  // The group exists from here on even when there is nothing to record. With segments but zero
  // bytes, only the segment counter moves, so the window histogram gets no zero samples.
  if (segments == 0) return;
  const Attributes attributes{{"device_id", int64_t{device_id}}};
  if (in.direct_segments_total) {
    in.direct_segments_total->add(static_cast<double>(segments), attributes);
  }
  if (bytes == 0) return;
  if (in.direct_bytes_total) in.direct_bytes_total->add(static_cast<double>(bytes), attributes);
  if (in.direct_window_bytes) {
    in.direct_window_bytes->record(static_cast<double>(bytes), attributes);
  }
}

// Both names must be non-null, because a std::string is built from each of them without a check.
void record_staged_service(const char* backend, const char* mem, uint64_t bytes) {
  Instruments& in = instruments();
  IMeter* m = meter();
  std::call_once(in.staged_once, [&] {
    in.staged_backend_total = counter(m, "mw_rdma_staged_backend_total");
    in.staged_bytes_total = counter(m, "mw_rdma_staged_bytes_total");
  });
  if (!in.staged_backend_total || !in.staged_bytes_total) return;
  const Attributes attributes{{"backend", std::string(backend)}, {"mem", std::string(mem)}};
  in.staged_backend_total->add(1, attributes);
  in.staged_bytes_total->add(static_cast<double>(bytes), attributes);
}

// Replaces the gauge's value and does not add to it: 4096 followed by 8192 reads as 8192. Going
// through vram_group() also makes sure that the callback is registered.
void begin_vram_preregistration(double bytes) { vram_group().vram_bytes_cell.exchange(bytes); }

void end_vram_preregistration(double latency_ms, uint64_t failures) {
  Instruments& in = vram_group();
  if (in.vram_latency_ms) in.vram_latency_ms->record(latency_ms, {});
  if (failures > 0 && in.vram_failures_total) {
    in.vram_failures_total->add(static_cast<double>(failures), {});
  }
}

void begin_pinned_preregistration(double bytes) {
  pinned_group().pinned_bytes_cell.exchange(bytes);
}

// The latency is recorded even when nothing failed; a zero failure count leaves the counter
// without any measurement.
void end_pinned_preregistration(double latency_ms, uint64_t failures) {
  Instruments& in = pinned_group();
  if (in.pinned_latency_ms) in.pinned_latency_ms->record(latency_ms, {});
  if (failures > 0 && in.pinned_failures_total) {
    in.pinned_failures_total->add(static_cast<double>(failures), {});
  }
}

}  // namespace marrowgate::communicator::engine
