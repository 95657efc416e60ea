#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/otel/sdk.h"
#include "core/common/otel/trace.h"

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

// Records every span of the process while it lives: installs an always-sampling SDK tracer
// provider over a RecordingSpanProcessor, and clears the process's provider when it goes. One at
// a time per process.
class ScopedRecordingTracer {
 public:
  ScopedRecordingTracer() {
    auto processor = std::make_unique<RecordingSpanProcessor>();
    spans_ = processor.get();
    set_tracer_provider(std::make_shared<SdkTracerProvider>(std::move(processor),
                                                            std::make_unique<AlwaysOnSampler>()));
  }
  ~ScopedRecordingTracer() { set_tracer_provider(nullptr); }
  ScopedRecordingTracer(const ScopedRecordingTracer&) = delete;
  ScopedRecordingTracer& operator=(const ScopedRecordingTracer&) = delete;

  const RecordingSpanProcessor& spans() const { return *spans_; }

  // The attribute `key` of the last span that ended (of those named `name`, when given); none
  // without such a span or attribute.
  std::optional<AttributeValue> last_attribute(const std::string& key,
                                               const std::string& name = "") const {
    const std::vector<SpanData> ended = name.empty() ? spans_->spans() : spans_->spans_named(name);
    if (ended.empty()) return std::nullopt;
    for (const auto& [k, v] : ended.back().attributes) {
      if (k == key) return v;
    }
    return std::nullopt;
  }

 private:
  const RecordingSpanProcessor* spans_;  // owned by the installed provider
};

}  // namespace marrowgate::common::otel::testing
