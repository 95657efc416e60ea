/*
 * Keeps metric data in memory under instrument names. Meters make instruments that hold the
 * provider and pass each value to record_, so same-named instruments share one list, whichever
 * meter made them. Gauges store no values: their callbacks wait in a multimap until collect runs
 * them and returns what they observe. One mutex guards the data; a second, taken first where both
 * are needed, spans callback runs. The provider must be owned by a shared_ptr before get_meter is
 * called.
 */
#include "core/common/otel/testing/recording_meter_provider.h"

#include <variant>

namespace marrowgate::common::otel::testing {
namespace {

// One class serves every kind of instrument; the interface pointer a caller gets decides which
// calls it can make. The kind is not recorded, so a counter and a histogram of the same name mix
// their values.
class Instrument final : public ICounter,
                         public IUInt64Counter,
                         public IInt64UpDownCounter,
                         public IHistogram,
                         public IObservableGauge {
 public:
  Instrument(std::shared_ptr<RecordingMeterProvider> owner, std::string name)
      : owner_(std::move(owner)), name_(std::move(name)) {}
  void add(double value, const Attributes& attributes) override {
    owner_->record_(name_, value, attributes);
  }
  void add(uint64_t value, const Attributes& attributes) override {
    // Values are stored as double, exact up to 2^53: 9007199254740993 is kept as 9007199254740992.
    owner_->record_(name_, static_cast<double>(value), attributes);
  }
  void add(int64_t value, const Attributes& attributes) override {
    // The sign survives, so adding 5 and then -2 makes counter_sum return 3.
    owner_->record_(name_, static_cast<double>(value), attributes);
  }
  void record(double value, const Attributes& attributes) override {
    owner_->record_(name_, value, attributes);
  }
  void add_callback(ObservableCallback callback, void* state) override {
    owner_->add_callback_(name_, callback, state);
  }
  void remove_callback(ObservableCallback callback, void* state) override {
    owner_->remove_callback_(name_, callback, state);
  }

 private:
  // Keeps the provider alive as long as any instrument. The provider holds no meter or instrument
  // in return, so there is no ownership cycle.
  const std::shared_ptr<RecordingMeterProvider> owner_;
  const std::string name_;
};

class Meter final : public IMeter {
 public:
  explicit Meter(std::shared_ptr<RecordingMeterProvider> owner) : owner_(std::move(owner)) {}
  // Only the name is kept. A repeated name gives a new object that feeds the same list.
  std::shared_ptr<ICounter> create_double_counter(const std::string& name, const std::string&,
                                                  const std::string&) override {
    return std::make_shared<Instrument>(owner_, name);
  }
  std::shared_ptr<IUInt64Counter> create_uint64_counter(const std::string& name, const std::string&,
                                                        const std::string&) override {
    return std::make_shared<Instrument>(owner_, name);
  }
  std::shared_ptr<IInt64UpDownCounter> create_int64_up_down_counter(const std::string& name,
                                                                    const std::string&,
                                                                    const std::string&) override {
    return std::make_shared<Instrument>(owner_, name);
  }
  std::shared_ptr<IHistogram> create_double_histogram(const std::string& name, const std::string&,
                                                      const std::string&) override {
    return std::make_shared<Instrument>(owner_, name);
  }
  std::shared_ptr<IObservableGauge> create_double_observable_gauge(const std::string& name,
                                                                   const std::string&,
                                                                   const std::string&) override {
    return std::make_shared<Instrument>(owner_, name);
  }

 private:
  const std::shared_ptr<RecordingMeterProvider> owner_;
};

class Observer final : public IObserverResult {
 public:
  void observe(double value, const Attributes& attributes) override {
    out.push_back({value, attributes});
  }
  std::vector<RecordingMeterProvider::Measurement> out;
};

}  // namespace

std::shared_ptr<IMeter> RecordingMeterProvider::get_meter(const std::string& name,
                                                          const std::string& version,
                                                          const std::string& schema_url) {
  {
    absl::MutexLock lock(&mu_);
    // Repeated requests are listed again, not merged.
    meters_.push_back({name, version, schema_url});
  }
  // Throws std::bad_weak_ptr unless a shared_ptr owns the provider.
  return std::make_shared<Meter>(shared_from_this());
}

std::vector<RecordingMeterProvider::Measurement> RecordingMeterProvider::measurements(
    const std::string& name) const {
  absl::MutexLock lock(&mu_);
  // find rather than operator[], so that asking for an unknown name adds no entry.
  auto it = measurements_.find(name);
  return it == measurements_.end() ? std::vector<Measurement>{} : it->second;
}

double RecordingMeterProvider::counter_sum(const std::string& name) const {
  double sum = 0;
  // Attributes are ignored: 2 under one set and 3 under another sum to 5. measurements() takes
  // mu_, so the caller must not hold it.
  for (const auto& m : measurements(name)) sum += m.value;
  return sum;
}

std::vector<RecordingMeterProvider::Measurement> RecordingMeterProvider::collect(
    const std::string& name) {
  // Held until the callbacks have returned. The mutex is not reentrant, so a callback must not
  // call collect or remove a callback.
  absl::MutexLock collect_lock(&collect_mu_);
  std::vector<std::pair<ObservableCallback, void*>> callbacks;
  {
    // The callbacks are copied out and mu_ released before they run, because a callback that
    // records a measurement takes mu_ itself. One added during the run is first called by the next
    // collect.
    absl::MutexLock lock(&mu_);
    auto [begin, end] = callbacks_.equal_range(name);
    for (auto it = begin; it != end; ++it) callbacks.push_back(it->second);
  }
  Observer observer;
  for (auto& [callback, state] : callbacks) callback(observer, state);
  // Observations go only to the caller; measurements() never shows them.
  return observer.out;
}

std::vector<RecordingMeterProvider::MeterInfo> RecordingMeterProvider::meters() const {
  absl::MutexLock lock(&mu_);
  return meters_;
}

void RecordingMeterProvider::clear() {
  absl::MutexLock lock(&mu_);
  measurements_.clear();
}

void RecordingMeterProvider::record_(const std::string& name, double value,
                                     const Attributes& attributes) {
  absl::MutexLock lock(&mu_);
  measurements_[name].push_back({value, attributes});
}

void RecordingMeterProvider::add_callback_(const std::string& name, ObservableCallback callback,
                                           void* state) {
  absl::MutexLock lock(&mu_);
  // A pair registered twice is stored twice and runs twice per collect, in order of registration.
  callbacks_.emplace(name, std::make_pair(callback, state));
}

void RecordingMeterProvider::remove_callback_(const std::string& name, ObservableCallback callback,
                                              void* state) {
  // Waits for a running collect, so once this returns the removed registration no longer uses its
  // state. Same lock order as in collect; the reverse could deadlock.
  absl::MutexLock collect_lock(&collect_mu_);
  absl::MutexLock lock(&mu_);
  auto [begin, end] = callbacks_.equal_range(name);
  for (auto it = begin; it != end; ++it) {
    if (it->second.first == callback && it->second.second == state) {
      // Removes one registration even if the pair was added twice. The erased iterator is invalid,
      // so the loop must end here.
      callbacks_.erase(it);
      return;
    }
  }
}

std::shared_ptr<RecordingMeterProvider> process_recording_meter_provider() {
  // The static initializer runs once even when threads race. The shared_ptr is never freed, so the
  // provider outlives static destruction.
  static auto* const provider = [] {
    auto p = std::make_shared<RecordingMeterProvider>();
    set_meter_provider(p);
    return new std::shared_ptr<RecordingMeterProvider>(p);
  }();
  return *provider;
}

std::string attribute_string(const Attributes& attributes, const std::string& key) {
  std::string out;
  for (const auto& [k, v] : attributes) {
    // A value of another type counts as absent. The loop runs on after a match, so the last string
    // under a repeated key would win.
    if (k == key && std::holds_alternative<std::string>(v)) out = std::get<std::string>(v);
  }
  return out;
}

}  // namespace marrowgate::common::otel::testing
