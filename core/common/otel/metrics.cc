#include "core/common/otel/metrics.h"

#include <utility>

#include "absl/synchronization/mutex.h"

namespace marrowgate::common::otel {
namespace {

class NoopCounter final : public ICounter {
 public:
  void add(double, const Attributes&) override {}
};

class NoopHistogram final : public IHistogram {
 public:
  void record(double, const Attributes&) override {}
};

class NoopGauge final : public IObservableGauge {
 public:
  void add_callback(ObservableCallback, void*) override {}
  void remove_callback(ObservableCallback, void*) override {}
};

class NoopMeter final : public IMeter {
 public:
  std::shared_ptr<ICounter> create_double_counter(const std::string&, const std::string&,
                                                  const std::string&) override {
    return std::make_shared<NoopCounter>();
  }
  std::shared_ptr<IHistogram> create_double_histogram(const std::string&, const std::string&,
                                                      const std::string&) override {
    return std::make_shared<NoopHistogram>();
  }
  std::shared_ptr<IObservableGauge> create_double_observable_gauge(const std::string&,
                                                                   const std::string&,
                                                                   const std::string&) override {
    return std::make_shared<NoopGauge>();
  }
};

class NoopMeterProvider final : public IMeterProvider {
 public:
  std::shared_ptr<IMeter> get_meter(const std::string&, const std::string&,
                                    const std::string&) override {
    return std::make_shared<NoopMeter>();
  }
};

struct Slot {
  absl::Mutex mu;
  std::shared_ptr<IMeterProvider> provider ABSL_GUARDED_BY(mu) =
      std::make_shared<NoopMeterProvider>();
};

Slot& slot() {
  static Slot* instance = new Slot();  // never destroyed: read during process exit
  return *instance;
}

}  // namespace

std::shared_ptr<IMeterProvider> get_meter_provider() {
  absl::MutexLock lock(&slot().mu);
  return slot().provider;
}

void set_meter_provider(std::shared_ptr<IMeterProvider> provider) {
  if (provider == nullptr) provider = std::make_shared<NoopMeterProvider>();
  absl::MutexLock lock(&slot().mu);
  slot().provider = std::move(provider);
}

}  // namespace marrowgate::common::otel
