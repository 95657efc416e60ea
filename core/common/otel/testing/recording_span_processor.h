#pragma once

#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/otel/sdk.h"

namespace marrowgate::common::otel::testing {

// A span processor that keeps every ended span in memory, for tests that install an SDK tracer
// provider over it. Thread-safe.
class RecordingSpanProcessor final : public ISpanProcessor {
 public:
  void on_end(std::unique_ptr<SpanData> span) override {
    absl::MutexLock lock(&mu_);
    spans_.push_back(*span);
  }
  bool force_flush(absl::Duration) override { return true; }
  void shutdown() override {}

  std::vector<SpanData> spans() const {
    absl::MutexLock lock(&mu_);
    return spans_;
  }
  // The ended spans named `name`, in the order they ended.
  std::vector<SpanData> spans_named(const std::string& name) const {
    std::vector<SpanData> named;
    for (SpanData& span : spans()) {
      if (span.name == name) named.push_back(std::move(span));
    }
    return named;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<SpanData> spans_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::common::otel::testing
