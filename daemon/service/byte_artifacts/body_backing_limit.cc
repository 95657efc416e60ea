/*
 * Counts reservations in one atomic, raised by a compare-and-swap loop and lowered by the deleters
 * of the places handed out. The counter lives in a State that the limit shares with its places; a
 * null State stands for no bound. reserve and check_room refuse through the same refusal, whose
 * flag stays set until a release brings the count down to the re-arm mark.
 */
#include "daemon/service/byte_artifacts/body_backing_limit.h"

#include <atomic>
#include <limits>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"

namespace marrowgate::daemon {

struct BodyBackingLimit::State {
  // For a bound of 100 the mark is 90. Below 10 the division gives 0, so with 5 the mark is 5 and
  // the first release re-arms the line.
  explicit State(uint64_t max) : max_bodies(max), rearm_below(max - max / 10) {}

  // A place given back: the refusal line may be logged again once the bodies fell far enough.
  void release() {
    const uint64_t now_held = held.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (now_held <= rearm_below && refusing.load(std::memory_order_relaxed)) {
      refusing.store(false, std::memory_order_relaxed);
    }
  }

  // The refusal of a reservation that met the bound, logged the first time.
  absl::Status refusal(uint64_t now_held) {
    if (!refusing.exchange(true, std::memory_order_relaxed)) {
      LOG(WARNING) << "byte_artifact.body_limit_reached max_bodies=" << max_bodies
                   << " held=" << now_held
                   << ": puts are refused RESOURCE_EXHAUSTED until bodies are released "
                      "(raise byte_artifact_routing.max_bodies to hold more)";
    }
    return absl::ResourceExhaustedError(absl::StrCat(
        "byte-artifact body limit reached: byte_artifact_routing.max_bodies=", max_bodies));
  }

  const uint64_t max_bodies;
  const uint64_t rearm_below;
  std::atomic<uint64_t> held{0};
  std::atomic<bool> refusing{false};  // the refusal line was logged and is not re-armed yet
};

BodyBackingLimit::BodyBackingLimit(uint64_t max_bodies)
    : state_(max_bodies == 0 ? nullptr : std::make_shared<State>(max_bodies)) {}

absl::StatusOr<std::vector<BodyPlace>> BodyBackingLimit::reserve(size_t count) const {
  std::vector<BodyPlace> places(count);
  if (state_ == nullptr || count == 0) return places;
  uint64_t held = state_->held.load(std::memory_order_relaxed);
  do {
    // Testing count first keeps max_bodies - count from wrapping. With a bound of 10 and 8 held, 3
    // are refused (8 > 7) and 2 pass; a failed exchange reloads held and tests again.
    if (count > state_->max_bodies || held > state_->max_bodies - count) {
      return state_->refusal(held);
    }
  } while (!state_->held.compare_exchange_weak(held, held + count, std::memory_order_acq_rel,
                                               std::memory_order_relaxed));
  for (BodyPlace& place : places) {
    std::shared_ptr<State> state = state_;
    // The pointer just makes the place non-null. The deleter runs once, when the last copy goes,
    // and its captured state outlives the limit.
    place = BodyPlace(static_cast<const void*>(state.get()),
                      [state](const void*) { state->release(); });
  }
  return places;
}

absl::StatusOr<BodyPlace> BodyBackingLimit::reserve_one() const {
  absl::StatusOr<std::vector<BodyPlace>> places = reserve(1);
  if (!places.ok()) return places.status();
  return std::move(places->front());
}

absl::Status BodyBackingLimit::check_room() const {
  if (state_ == nullptr) return absl::OkStatus();
  // A snapshot: another put can take the last place first, so a later reserve may still refuse.
  const uint64_t held = state_->held.load(std::memory_order_relaxed);
  return held < state_->max_bodies ? absl::OkStatus() : state_->refusal(held);
}

uint64_t BodyBackingLimit::max_bodies() const { return state_ == nullptr ? 0 : state_->max_bodies; }

uint64_t BodyBackingLimit::held() const {
  return state_ == nullptr ? 0 : state_->held.load(std::memory_order_relaxed);
}

uint64_t BodyBackingLimit::available() const {
  if (state_ == nullptr) return std::numeric_limits<uint64_t>::max();
  const uint64_t held = state_->held.load(std::memory_order_relaxed);
  return held >= state_->max_bodies ? 0 : state_->max_bodies - held;
}

}  // namespace marrowgate::daemon
