/*
 * Supplies the metrics objects that record nothing and holds the process-wide meter provider.
 * Callers go from get_meter_provider to a meter and from there to instruments, so code can record
 * metrics without checking whether a real provider is installed. The no-op instruments keep no
 * link to the global slot: those obtained before set_meter_provider stay silent afterwards, and
 * callers must fetch new ones.
 */
#include "core/common/otel/metrics.h"

#include <utility>

#include "core/common/otel/global_slot.h"

namespace marrowgate::common::otel {
namespace {

class NoopCounter final : public ICounter {
 public:
  void add(double, const Attributes&) override {}
};

class NoopUInt64Counter final : public IUInt64Counter {
 public:
  void add(uint64_t, const Attributes&) override {}
};

class NoopUpDownCounter final : public IInt64UpDownCounter {
 public:
  void add(int64_t, const Attributes&) override {}
};

class NoopHistogram final : public IHistogram {
 public:
  void record(double, const Attributes&) override {}
};

// Drops the callback and its state pointer without storing them, so the callback is never run and
// removal has nothing to undo.
class NoopGauge final : public IObservableGauge {
 public:
  void add_callback(ObservableCallback, void*) override {}
  void remove_callback(ObservableCallback, void*) override {}
};

// Overrides just the three pure virtual factories; the integer counters come from the IMeter
// defaults below, which are no-ops as well. Names, descriptions and units are ignored, and each
// call allocates a new instrument.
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

// The slot is created on first use and deliberately never freed, so metrics calls made during
// static destruction still find it.
GlobalSlot<IMeterProvider, NoopMeterProvider>& slot() {
  static auto* slot = new GlobalSlot<IMeterProvider, NoopMeterProvider>();
  return *slot;
}

}  // namespace

// Not pure virtual, so a meter written without integer counters still compiles and its callers get
// a usable, non-null instrument.
std::shared_ptr<IUInt64Counter> IMeter::create_uint64_counter(const std::string&,
                                                              const std::string&,
                                                              const std::string&) {
  return std::make_shared<NoopUInt64Counter>();
}

std::shared_ptr<IInt64UpDownCounter> IMeter::create_int64_up_down_counter(const std::string&,
                                                                          const std::string&,
                                                                          const std::string&) {
  return std::make_shared<NoopUpDownCounter>();
}

std::shared_ptr<IMeterProvider> get_meter_provider() { return slot().get(); }

// Bypasses the global slot, so the result stays a no-op whatever provider is installed later.
std::shared_ptr<IMeterProvider> noop_meter_provider() {
  return std::make_shared<NoopMeterProvider>();
}

void set_meter_provider(std::shared_ptr<IMeterProvider> provider) {
  slot().set(std::move(provider));
}

}  // namespace marrowgate::common::otel
