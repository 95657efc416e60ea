#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/otel/attributes.h"

namespace marrowgate::common::otel {

// The tracing interface. The process-wide tracer provider is a no-op (spans are created but not
// recorded) until init_telemetry installs the SDK provider.

struct TraceId {
  std::array<uint8_t, 16> bytes{};
  bool is_valid() const;
  std::string to_hex() const;  // 32 lower-case hexadecimal digits
};

struct SpanId {
  std::array<uint8_t, 8> bytes{};
  bool is_valid() const;
  std::string to_hex() const;  // 16 lower-case hexadecimal digits
};

struct SpanContext {
  TraceId trace_id;
  SpanId span_id;
  uint8_t trace_flags = 0;  // bit 0: sampled
  bool remote = false;      // extracted from a carrier
  std::string trace_state;
  bool is_valid() const { return trace_id.is_valid() && span_id.is_valid(); }
  bool is_sampled() const { return (trace_flags & 1) != 0; }
};

enum class SpanKind { kInternal, kServer, kClient, kProducer, kConsumer };
enum class StatusCode { kUnset, kOk, kError };

// One span. Thread-safe. Calls after end() are ignored.
class ISpan {
 public:
  virtual ~ISpan() = default;
  virtual void set_attribute(std::string_view key, AttributeValue value) = 0;
  virtual void add_event(std::string_view name, const Attributes& attributes) = 0;
  void add_event(std::string_view name) { add_event(name, {}); }
  virtual void set_status(StatusCode code, std::string_view description) = 0;
  virtual void end() = 0;
  virtual SpanContext context() const = 0;
  virtual bool is_recording() const = 0;
};

// A span that records nothing and carries a given span context (invalid by default): the span
// of a no-op tracer, and the parent extracted from a carrier.
class NonRecordingSpan final : public ISpan {
 public:
  explicit NonRecordingSpan(SpanContext context = {}) : context_(std::move(context)) {}
  void set_attribute(std::string_view, AttributeValue) override {}
  void add_event(std::string_view, const Attributes&) override {}
  void set_status(StatusCode, std::string_view) override {}
  void end() override {}
  SpanContext context() const override { return context_; }
  bool is_recording() const override { return false; }

 private:
  const SpanContext context_;
};

// What is active: at most one span. Cheap to copy.
class Context {
 public:
  Context() = default;
  explicit Context(std::shared_ptr<ISpan> span) : span_(std::move(span)) {}
  // The active span; a non-recording span with an invalid context when none is.
  std::shared_ptr<ISpan> span() const;

 private:
  std::shared_ptr<ISpan> span_;
};

// The calling thread's stack of attached contexts.
class RuntimeContext {
 public:
  using Token = uint64_t;
  static Context get_current();
  static Token attach(Context context);
  // Removes the context attached with `token` and every context attached after it; false when
  // the token is not on the stack.
  static bool detach(Token token);
};

// Attaches a context (or a span) for its scope.
class Scope {
 public:
  explicit Scope(Context context) : token_(RuntimeContext::attach(std::move(context))) {}
  explicit Scope(std::shared_ptr<ISpan> span) : Scope(Context(std::move(span))) {}
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() { RuntimeContext::detach(token_); }

 private:
  const RuntimeContext::Token token_;
};

// The active span of the calling thread.
std::shared_ptr<ISpan> get_current_span();

struct StartSpanOptions {
  SpanKind kind = SpanKind::kInternal;
  std::optional<Context> parent;  // the thread's current context when unset
};

class ITracer {
 public:
  virtual ~ITracer() = default;
  virtual std::shared_ptr<ISpan> start_span(std::string_view name, const Attributes& attributes,
                                            const StartSpanOptions& options) = 0;
  std::shared_ptr<ISpan> start_span(std::string_view name) { return start_span(name, {}, {}); }
};

class ITracerProvider {
 public:
  virtual ~ITracerProvider() = default;
  virtual std::shared_ptr<ITracer> get_tracer(std::string_view name, std::string_view version) = 0;
};

std::shared_ptr<ITracerProvider> get_tracer_provider();
// Null restores the no-op provider.
void set_tracer_provider(std::shared_ptr<ITracerProvider> provider);
// The daemon's tracer ("marrowgate.daemon", "1.0.0") from the current global provider.
std::shared_ptr<ITracer> daemon_tracer();

}  // namespace marrowgate::common::otel
