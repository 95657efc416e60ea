/*
 * Carries a span's identity between processes in the W3C trace-context headers and holds the
 * process-wide propagator. On the way out, inject writes the ids and flags of the context's span
 * as text. On the way in, parse_traceparent checks the fixed layout and decodes the hex fields,
 * and extract wraps the result in a non-recording span that local spans can use as their parent.
 * While no propagator is set, the shared slot serves one that does nothing.
 */
#include "core/common/otel/propagation.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/hex.h"
#include "core/common/otel/global_slot.h"

namespace marrowgate::common::otel {
namespace {

constexpr char kTraceParent[] = "traceparent";
constexpr char kTraceState[] = "tracestate";

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Expects a digit that is_lower_hex has accepted; another character gives a meaningless number.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Checks length and digits before writing, so a rejected text leaves `out` untouched; "4b" becomes
// 4 << 4 | 11 = 75.
template <size_t N>
bool decode_hex(std::string_view text, std::array<uint8_t, N>& out) {
  if (text.size() != 2 * N || !is_lower_hex(text)) return false;
  for (size_t i = 0; i < N; ++i) {
    out[i] = static_cast<uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  }
  return true;
}

std::string_view strip_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "00-<32 hex trace id>-<16 hex span id>-<2 hex flags>"; later versions may append fields after
// another "-".
bool parse_traceparent(std::string_view text, SpanContext& out) {
  text = strip_spaces(text);
  // The shortest form has 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters; checking that first keeps
  // the fixed-offset reads below in range.
  if (text.size() < 55) return false;
  if (text[2] != '-' || text[35] != '-' || text[52] != '-') return false;
  std::string_view version = text.substr(0, 2);
  if (!is_lower_hex(version) || version == "ff") return false;
  if (version == "00" && text.size() != 55) return false;
  if (text.size() > 55 && text[55] != '-') return false;
  std::array<uint8_t, 1> flags{};
  // `out` may be half filled when a later field fails, so a caller must discard it on false.
  if (!decode_hex(text.substr(3, 32), out.trace_id.bytes) ||
      !decode_hex(text.substr(36, 16), out.span_id.bytes) ||
      !decode_hex(text.substr(53, 2), flags)) {
    return false;
  }
  out.trace_flags = flags[0];
  return out.is_valid();
}

class NoopPropagator final : public ITextMapPropagator {
 public:
  void inject(ITextMapCarrier&, const Context&) const override {}
  Context extract(const ITextMapCarrier&, const Context& context) const override { return context; }
};

GlobalSlot<ITextMapPropagator, NoopPropagator>& propagator_slot() {
  // Allocated once and not freed, so the slot stays usable while other static objects are
  // destroyed at exit.
  static auto* slot = new GlobalSlot<ITextMapPropagator, NoopPropagator>();
  return *slot;
}

}  // namespace

void W3CTraceContextPropagator::inject(ITextMapCarrier& carrier, const Context& context) const {
  const SpanContext span = context.span()->context();
  if (!span.is_valid()) return;
  carrier.set(kTraceParent, absl::StrCat("00-", span.trace_id.to_hex(), "-", span.span_id.to_hex(),
                                         "-", to_lower_hex(&span.trace_flags, 1)));
  if (!span.trace_state.empty()) carrier.set(kTraceState, span.trace_state);
}

Context W3CTraceContextPropagator::extract(const ITextMapCarrier& carrier,
                                           const Context& context) const {
  SpanContext span;
  if (!parse_traceparent(carrier.get(kTraceParent), span)) return context;
  span.remote = true;
  // Read only after traceparent has parsed, since tracestate means nothing without it.
  span.trace_state = std::string(carrier.get(kTraceState));
  return Context(std::make_shared<NonRecordingSpan>(std::move(span)));
}

std::shared_ptr<ITextMapPropagator> get_text_map_propagator() { return propagator_slot().get(); }

void set_text_map_propagator(std::shared_ptr<ITextMapPropagator> propagator) {
  propagator_slot().set(std::move(propagator));
}

}  // namespace marrowgate::common::otel
