#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/common/otel/trace.h"

namespace marrowgate::common::otel {

// Reads and writes keys of something that carries trace context (call metadata, HTTP headers).
class ITextMapCarrier {
 public:
  virtual ~ITextMapCarrier() = default;
  // Empty when absent.
  virtual std::string_view get(std::string_view key) const = 0;
  virtual void set(std::string_view key, std::string_view value) = 0;
};

class ITextMapPropagator {
 public:
  virtual ~ITextMapPropagator() = default;
  virtual void inject(ITextMapCarrier& carrier, const Context& context) const = 0;
  // `context` with the carrier's remote span as its span, or `context` unchanged when the carrier
  // holds no valid trace context.
  virtual Context extract(const ITextMapCarrier& carrier, const Context& context) const = 0;
};

// The W3C trace-context format: "traceparent" (version 00) and "tracestate".
class W3CTraceContextPropagator final : public ITextMapPropagator {
 public:
  void inject(ITextMapCarrier& carrier, const Context& context) const override;
  Context extract(const ITextMapCarrier& carrier, const Context& context) const override;
};

// The process-wide propagator; a no-op (carries nothing) until init_telemetry installs the W3C
// one. Null restores the no-op one.
std::shared_ptr<ITextMapPropagator> get_text_map_propagator();
void set_text_map_propagator(std::shared_ptr<ITextMapPropagator> propagator);

}  // namespace marrowgate::common::otel
