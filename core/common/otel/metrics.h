#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/otel/attributes.h"

namespace marrowgate::common::otel {

// The metrics interface. Instruments are thread-safe. The process-wide provider is a no-op until
// one is installed with set_meter_provider (the daemon installs none; every test program's main
// installs one recording provider for the whole program).

class ICounter {
 public:
  virtual ~ICounter() = default;
  virtual void add(double value, const Attributes& attributes) = 0;
};

// A monotonic counter of whole numbers.
class IUInt64Counter {
 public:
  virtual ~IUInt64Counter() = default;
  virtual void add(uint64_t value, const Attributes& attributes) = 0;
};

// A counter that may go down as well as up (for example bytes in use).
class IInt64UpDownCounter {
 public:
  virtual ~IInt64UpDownCounter() = default;
  virtual void add(int64_t value, const Attributes& attributes) = 0;
};

class IHistogram {
 public:
  virtual ~IHistogram() = default;
  virtual void record(double value, const Attributes& attributes) = 0;
};

// Receives the observations of an observable instrument's callback.
class IObserverResult {
 public:
  virtual ~IObserverResult() = default;
  virtual void observe(double value, const Attributes& attributes) = 0;
};

using ObservableCallback = void (*)(IObserverResult& result, void* state);

class IObservableGauge {
 public:
  virtual ~IObservableGauge() = default;
  // The callback runs whenever the gauge is collected, with `state`, until removed.
  virtual void add_callback(ObservableCallback callback, void* state) = 0;
  virtual void remove_callback(ObservableCallback callback, void* state) = 0;
};

class IMeter {
 public:
  virtual ~IMeter() = default;
  virtual std::shared_ptr<ICounter> create_double_counter(const std::string& name,
                                                          const std::string& description,
                                                          const std::string& unit) = 0;
  virtual std::shared_ptr<IHistogram> create_double_histogram(const std::string& name,
                                                              const std::string& description,
                                                              const std::string& unit) = 0;
  virtual std::shared_ptr<IObservableGauge> create_double_observable_gauge(
      const std::string& name, const std::string& description, const std::string& unit) = 0;
  // A meter that does not implement these hands out instruments that record nothing.
  virtual std::shared_ptr<IUInt64Counter> create_uint64_counter(const std::string& name,
                                                                const std::string& description,
                                                                const std::string& unit);
  virtual std::shared_ptr<IInt64UpDownCounter> create_int64_up_down_counter(
      const std::string& name, const std::string& description, const std::string& unit);
};

class IMeterProvider {
 public:
  virtual ~IMeterProvider() = default;
  virtual std::shared_ptr<IMeter> get_meter(const std::string& name, const std::string& version,
                                            const std::string& schema_url) = 0;
};

// The process-wide provider (a no-op provider by default). Passing null restores the no-op one.
std::shared_ptr<IMeterProvider> get_meter_provider();
void set_meter_provider(std::shared_ptr<IMeterProvider> provider);
// A provider whose instruments record nothing, for a component given one explicitly.
std::shared_ptr<IMeterProvider> noop_meter_provider();

// Name and version of the daemon's meter and tracer.
inline constexpr char kInstrumentationName[] = "marrowgate.daemon";
inline constexpr char kInstrumentationVersion[] = "1.0.0";

}  // namespace marrowgate::common::otel
