/*
 * Carries a call's bound in the request context, as an entry under one key that shares ownership
 * of the bound, so a reader's copy outlives the context.
 */
#include "core/common/call_bound.h"

#include <string>
#include <utility>

namespace marrowgate::common {
namespace {

constexpr char kCallBoundKey[] = "marrowgate.call_bound";

class CallBoundData final : public RequestData {
 public:
  explicit CallBoundData(std::shared_ptr<const CallBound> bound) : bound_(std::move(bound)) {}
  const std::shared_ptr<const CallBound>& bound() const { return bound_; }

 private:
  const std::shared_ptr<const CallBound> bound_;
};

}  // namespace

std::shared_ptr<const CallBound> current_call_bound() {
  RequestContext* context = RequestContext::get();
  if (context == nullptr) return nullptr;
  // A missing entry and one of another type both come out of the cast as null, so the caller sees
  // "no bound" either way.
  auto* data = dynamic_cast<CallBoundData*>(context->get_context_data(kCallBoundKey));
  return data == nullptr ? nullptr : data->bound();
}

void set_call_bound(RequestContext& context, std::shared_ptr<const CallBound> bound) {
  context.set_context_data(kCallBoundKey, std::make_unique<CallBoundData>(std::move(bound)));
}

}  // namespace marrowgate::common
