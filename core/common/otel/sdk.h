#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/otel/attributes.h"
#include "core/common/otel/trace.h"

namespace marrowgate::common::otel {

// The recording side of tracing: a provider whose spans go through a processor to an exporter.

struct Resource {
  Attributes attributes;
  std::string schema_url;
};

struct SpanEvent {
  std::string name;
  absl::Time time;
  Attributes attributes;
};

// Everything recorded about one ended span.
struct SpanData {
  std::string name;
  SpanContext context;
  SpanId parent_span_id;  // invalid for a root span
  SpanKind kind = SpanKind::kInternal;
  absl::Time start, end;
  Attributes attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;
  std::string scope_name, scope_version;
};

class ISampler {
 public:
  virtual ~ISampler() = default;
  virtual bool should_sample(const SpanContext& parent, const TraceId& trace_id,
                             std::string_view name, SpanKind kind) const = 0;
};

class AlwaysOnSampler final : public ISampler {
 public:
  bool should_sample(const SpanContext&, const TraceId&, std::string_view,
                     SpanKind) const override {
    return true;
  }
};

class ISpanExporter {
 public:
  virtual ~ISpanExporter() = default;
  // Sends one batch; the batch's resource is `resource`.
  virtual absl::Status export_spans(const Resource& resource,
                                    const std::vector<std::unique_ptr<SpanData>>& spans) = 0;
};

class ISpanProcessor {
 public:
  virtual ~ISpanProcessor() = default;
  virtual void on_end(std::unique_ptr<SpanData> span) = 0;
  // Exports everything ended so far; false when that did not finish within `timeout`.
  virtual bool force_flush(absl::Duration timeout) = 0;
  virtual void shutdown() = 0;
};

// Queues ended spans and exports them in batches from one worker thread: when a batch is full,
// when the schedule delay has passed, on force_flush and on shutdown (which exports what is
// left). Spans beyond the queue's capacity are dropped. Thread-safe.
class BatchSpanProcessor final : public ISpanProcessor {
 public:
  struct Options {
    size_t max_queue_size = 2048;
    absl::Duration schedule_delay = absl::Milliseconds(5000);
    size_t max_export_batch_size = 512;
  };

  BatchSpanProcessor(std::unique_ptr<ISpanExporter> exporter, Resource resource, Options options);
  ~BatchSpanProcessor() override;

  void on_end(std::unique_ptr<SpanData> span) override;
  bool force_flush(absl::Duration timeout) override;
  void shutdown() override;

  const Options& options() const { return options_; }

 private:
  void run_();
  bool wake_() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::unique_ptr<ISpanExporter> exporter_;
  const Resource resource_;
  const Options options_;
  mutable absl::Mutex mu_;
  std::deque<std::unique_ptr<SpanData>> queue_ ABSL_GUARDED_BY(mu_);
  uint64_t flush_requested_ ABSL_GUARDED_BY(mu_) = 0;  // generations asked for
  uint64_t flush_done_ ABSL_GUARDED_BY(mu_) = 0;       // generations completed
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  absl::Mutex shutdown_mu_;
  std::thread worker_;
};

// Hands out tracers whose spans are sampled by the sampler and ended into the processor.
class SdkTracerProvider final : public ITracerProvider,
                                public std::enable_shared_from_this<SdkTracerProvider> {
 public:
  SdkTracerProvider(std::unique_ptr<ISpanProcessor> processor, std::unique_ptr<ISampler> sampler);
  ~SdkTracerProvider() override;

  std::shared_ptr<ITracer> get_tracer(std::string_view name, std::string_view version) override;
  bool force_flush(absl::Duration timeout);

  ISpanProcessor& processor() { return *processor_; }
  const ISampler& sampler() const { return *sampler_; }

 private:
  const std::unique_ptr<ISpanProcessor> processor_;
  const std::unique_ptr<ISampler> sampler_;
};

}  // namespace marrowgate::common::otel
