#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "core/common/otel/metrics.h"

namespace marrowgate::common::otel::testing {

// A meter provider that keeps every measurement in memory, for tests. Every test program has one,
// installed by its main before the first test (process_recording_meter_provider); tests never
// replace it, as instruments made once per process would go on recording into the one they were
// made from. Thread-safe.
class RecordingMeterProvider final : public IMeterProvider,
                                     public std::enable_shared_from_this<RecordingMeterProvider> {
 public:
  struct Measurement {
    double value;
    Attributes attributes;
  };
  struct MeterInfo {
    std::string name, version, schema_url;
  };

  std::shared_ptr<IMeter> get_meter(const std::string& name, const std::string& version,
                                    const std::string& schema_url) override;

  // Every add() or record() of the instrument named `name`, in order.
  std::vector<Measurement> measurements(const std::string& name) const;
  // Sum of every add() of the counter `name`.
  double counter_sum(const std::string& name) const;
  // Runs the callbacks of the observable gauge `name` and returns their observations.
  std::vector<Measurement> collect(const std::string& name);
  std::vector<MeterInfo> meters() const;
  // Forgets the measurements recorded so far; meters, instruments and gauge callbacks stay. The
  // test main calls it as each test starts, so that a test sees only its own measurements.
  void clear();

  // Used by the instruments.
  void record_(const std::string& name, double value, const Attributes& attributes);
  void add_callback_(const std::string& name, ObservableCallback callback, void* state);
  void remove_callback_(const std::string& name, ObservableCallback callback, void* state);

 private:
  mutable absl::Mutex mu_;
  std::vector<MeterInfo> meters_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::vector<Measurement>> measurements_ ABSL_GUARDED_BY(mu_);
  std::multimap<std::string, std::pair<ObservableCallback, void*>> callbacks_ ABSL_GUARDED_BY(mu_);
  // Held while callbacks run, so that a callback is never removed while it runs.
  absl::Mutex collect_mu_;
};

// The test process's one recording provider, installed on first call (the test main makes that
// call before any test runs).
std::shared_ptr<RecordingMeterProvider> process_recording_meter_provider();

// Finds the string value of `key` in `attributes`; empty when absent.
std::string attribute_string(const Attributes& attributes, const std::string& key);

}  // namespace marrowgate::common::otel::testing
