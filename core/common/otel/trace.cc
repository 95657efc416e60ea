/*
 * Tracks the active span of each thread and the tracer provider of the process. Attaching pushes a
 * context on the thread's own stack, current-span lookups read its top, and detaching cuts the
 * stack back. Tracers come from a global slot with a no-op provider as its fallback, so code can
 * start spans before any SDK is installed.
 */
#include "core/common/otel/trace.h"

#include <utility>
#include <vector>

#include "core/common/hex.h"
#include "core/common/otel/global_slot.h"
#include "core/common/otel/metrics.h"

namespace marrowgate::common::otel {
namespace {

template <size_t N>
bool any_nonzero(const std::array<uint8_t, N>& bytes) {
  for (uint8_t b : bytes) {
    if (b != 0) return true;
  }
  return false;
}

template <size_t N>
std::string hex(const std::array<uint8_t, N>& bytes) {
  return to_lower_hex(bytes.data(), bytes.size());
}

// Tokens count up from 1 and are not reused within a thread. Each thread counts separately, so a
// token must be detached on the thread that attached it.
struct ContextStack {
  struct Entry {
    RuntimeContext::Token token;
    Context context;
  };
  std::vector<Entry> entries;
  RuntimeContext::Token next = 1;
};

ContextStack& context_stack() {
  // No lock is needed, as each thread sees only its own stack. A new thread starts empty: the
  // active span must be attached there again.
  thread_local ContextStack stack;
  return stack;
}

class NoopTracer final : public ITracer {
 public:
  std::shared_ptr<ISpan> start_span(std::string_view, const Attributes&,
                                    const StartSpanOptions&) override {
    return std::make_shared<NonRecordingSpan>();
  }
};

class NoopTracerProvider final : public ITracerProvider {
 public:
  std::shared_ptr<ITracer> get_tracer(std::string_view, std::string_view) override {
    return std::make_shared<NoopTracer>();
  }
};

GlobalSlot<ITracerProvider, NoopTracerProvider>& provider_slot() {
  static auto* slot = new GlobalSlot<ITracerProvider, NoopTracerProvider>();
  return *slot;
}

}  // namespace

bool TraceId::is_valid() const { return any_nonzero(bytes); }
std::string TraceId::to_hex() const { return hex(bytes); }
bool SpanId::is_valid() const { return any_nonzero(bytes); }
std::string SpanId::to_hex() const { return hex(bytes); }

std::shared_ptr<ISpan> Context::span() const {
  if (span_ != nullptr) return span_;
  // One shared span serves every empty context, so callers need no null check. It is never freed
  // and so stays usable during process exit.
  static const std::shared_ptr<ISpan>* invalid =
      new std::shared_ptr<ISpan>(std::make_shared<NonRecordingSpan>());
  return *invalid;
}

Context RuntimeContext::get_current() {
  const ContextStack& stack = context_stack();
  return stack.entries.empty() ? Context() : stack.entries.back().context;
}

RuntimeContext::Token RuntimeContext::attach(Context context) {
  ContextStack& stack = context_stack();
  const Token token = stack.next++;
  stack.entries.push_back({token, std::move(context)});
  return token;
}

bool RuntimeContext::detach(Token token) {
  ContextStack& stack = context_stack();
  // Searches from the newest entry. With tokens 1, 2, 3 attached, detach(2) drops 2 and 3; a later
  // detach(3) finds nothing, returns false and leaves 1 active.
  for (size_t i = stack.entries.size(); i > 0; --i) {
    if (stack.entries[i - 1].token == token) {
      stack.entries.resize(i - 1);
      return true;
    }
  }
  return false;
}

std::shared_ptr<ISpan> get_current_span() { return RuntimeContext::get_current().span(); }

std::shared_ptr<ITracerProvider> get_tracer_provider() { return provider_slot().get(); }

void set_tracer_provider(std::shared_ptr<ITracerProvider> provider) {
  provider_slot().set(std::move(provider));
}

std::shared_ptr<ITracer> daemon_tracer() {
  // Looked up on each call, so a provider installed later takes effect at the next call.
  return get_tracer_provider()->get_tracer(kInstrumentationName, kInstrumentationVersion);
}

}  // namespace marrowgate::common::otel
