/*
 * Records spans and ships them in batches from a background thread. A tracer picks the parent,
 * creates the ids and asks the provider's sampler; an accepted span collects data under its own
 * lock until end() hands that data to the processor, which queues it for the worker to export.
 * Spans and tracers share ownership of the provider, so the processor stays alive as long as they
 * do, and the provider's destructor shuts it down. A span that is never ended is not exported.
 */
#include "core/common/otel/sdk.h"

#include <utility>

#include "absl/random/random.h"
#include "absl/time/clock.h"
#include "glog/logging.h"

namespace marrowgate::common::otel {
namespace {

template <size_t N>
void fill_random(std::array<uint8_t, N>& bytes) {
  // One generator per thread, because absl::BitGen must not be shared between threads without
  // locking. The loop retries because an all-zero id counts as invalid.
  thread_local absl::BitGen gen;
  do {
    for (auto& b : bytes) b = absl::Uniform<uint8_t>(gen);
  } while (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
}

class SdkSpan final : public ISpan {
 public:
  // context_ is declared before data_, so it is copied from `data` before the pointer is moved
  // away; reordering the fields would read through a null pointer.
  SdkSpan(std::unique_ptr<SpanData> data, std::shared_ptr<SdkTracerProvider> provider)
      : context_(data->context), data_(std::move(data)), provider_(std::move(provider)) {}
  ~SdkSpan() override = default;

  void set_attribute(std::string_view key, AttributeValue value) override {
    absl::MutexLock lock(&mu_);
    if (data_ == nullptr) return;
    for (auto& [k, v] : data_->attributes) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    data_->attributes.emplace_back(std::string(key), std::move(value));
  }
  void add_event(std::string_view name, const Attributes& attributes) override {
    absl::MutexLock lock(&mu_);
    if (data_ == nullptr) return;
    data_->events.push_back({std::string(name), absl::Now(), attributes});
  }
  void set_status(StatusCode code, std::string_view description) override {
    absl::MutexLock lock(&mu_);
    if (data_ == nullptr) return;
    // Ok is final; an Unset status never replaces a set one.
    if (data_->status == StatusCode::kOk || code == StatusCode::kUnset) return;
    data_->status = code;
    data_->status_description = code == StatusCode::kError ? std::string(description) : "";
  }
  // Ends once, however short the span was.
  void end() override {
    std::unique_ptr<SpanData> data;
    {
      absl::MutexLock lock(&mu_);
      if (data_ == nullptr) return;
      // Taking the data under the lock lets exactly one caller win; later calls see null, and the
      // processor is called with the span unlocked.
      data = std::move(data_);
    }
    data->end = absl::Now();
    provider_->processor().on_end(std::move(data));
  }
  SpanContext context() const override { return context_; }
  bool is_recording() const override {
    absl::MutexLock lock(&mu_);
    return data_ != nullptr;
  }

 private:
  const SpanContext context_;
  mutable absl::Mutex mu_;
  std::unique_ptr<SpanData> data_ ABSL_GUARDED_BY(mu_);  // null once ended
  const std::shared_ptr<SdkTracerProvider> provider_;
};

class SdkTracer final : public ITracer {
 public:
  SdkTracer(std::shared_ptr<SdkTracerProvider> provider, std::string name, std::string version)
      : provider_(std::move(provider)), name_(std::move(name)), version_(std::move(version)) {}

  std::shared_ptr<ISpan> start_span(std::string_view name, const Attributes& attributes,
                                    const StartSpanOptions& options) override {
    const Context parent_context =
        options.parent.has_value() ? *options.parent : RuntimeContext::get_current();
    const SpanContext parent = parent_context.span()->context();
    SpanContext context;
    if (parent.is_valid()) {
      context.trace_id = parent.trace_id;
      context.trace_state = parent.trace_state;
    } else {
      fill_random(context.trace_id.bytes);
    }
    fill_random(context.span_id.bytes);
    // The unsampled span still has valid ids, so its children stay in the same trace; the sampled
    // flag is set only past this point.
    if (!provider_->sampler().should_sample(parent, context.trace_id, name, options.kind)) {
      return std::make_shared<NonRecordingSpan>(context);
    }
    context.trace_flags = 1;
    auto data = std::make_unique<SpanData>();
    data->name = std::string(name);
    data->context = context;
    if (parent.is_valid()) data->parent_span_id = parent.span_id;
    data->kind = options.kind;
    data->start = absl::Now();
    data->attributes = attributes;
    data->scope_name = name_;
    data->scope_version = version_;
    return std::make_shared<SdkSpan>(std::move(data), provider_);
  }

 private:
  const std::shared_ptr<SdkTracerProvider> provider_;
  const std::string name_, version_;
};

}  // namespace

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<ISpanExporter> exporter, Resource resource,
                                       Options options)
    : exporter_(std::move(exporter)), resource_(std::move(resource)), options_(options) {
  worker_ = std::thread([this] { run_(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { shutdown(); }

void BatchSpanProcessor::on_end(std::unique_ptr<SpanData> span) {
  absl::MutexLock lock(&mu_);
  // Past the queue's bound (or once stopping) the span is dropped.
  if (stopping_ || queue_.size() >= options_.max_queue_size) return;
  queue_.push_back(std::move(span));
}

// absl::Mutex evaluates this with mu_ held when another thread releases the lock, so on_end and
// force_flush need no explicit signal.
bool BatchSpanProcessor::wake_() const {
  return stopping_ || flush_requested_ != flush_done_ ||
         queue_.size() >= options_.max_export_batch_size;
}

void BatchSpanProcessor::run_() {
  while (true) {
    std::vector<std::unique_ptr<SpanData>> batch;
    uint64_t flush_target;
    bool stop;
    {
      absl::MutexLock lock(&mu_);
      mu_.AwaitWithTimeout(absl::Condition(this, &BatchSpanProcessor::wake_),
                           options_.schedule_delay);
      // Noted before draining: a flush requested while mu_ is released below gets a higher number,
      // stays pending and wakes the next round at once.
      flush_target = flush_requested_;
      stop = stopping_;
      // On flush or stop everything queued now goes out, batch after batch.
      const bool all = stop || flush_requested_ != flush_done_;
      // With 1000 spans queued and a batch size of 512, a flush sends 512 and then 488, whereas a
      // wake-up for a full batch sends 512 and leaves 488 waiting.
      do {
        batch.clear();
        while (!queue_.empty() && batch.size() < options_.max_export_batch_size) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        if (!batch.empty()) {
          // An export can be slow, so mu_ is released to let on_end continue. It must be held
          // again before the loop condition reads queue_ and before MutexLock unlocks it.
          mu_.Unlock();
          absl::Status status = exporter_->export_spans(resource_, batch);
          // A failed batch is not requeued, and the flush it belongs to still counts as completed.
          if (!status.ok()) {
            LOG(WARNING) << "span export failed: spans=" << batch.size() << " status=" << status;
          }
          mu_.Lock();
        }
      } while (all && !queue_.empty());
      flush_done_ = flush_target;
    }
    if (stop) return;
  }
}

bool BatchSpanProcessor::force_flush(absl::Duration timeout) {
  absl::MutexLock lock(&mu_);
  if (stopping_) return queue_.empty();
  const uint64_t target = ++flush_requested_;
  // Compares with >= because one pass may complete several requests and move flush_done_ past this
  // target.
  auto done = [this, target]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return flush_done_ >= target; };
  return mu_.AwaitWithTimeout(absl::Condition(&done), timeout);
}

void BatchSpanProcessor::shutdown() {
  // Held across the join so that concurrent callers return only after the drain. mu_ must be free
  // by then, because the worker needs it to finish.
  absl::MutexLock shutdown_lock(&shutdown_mu_);
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  if (worker_.joinable()) worker_.join();
}

SdkTracerProvider::SdkTracerProvider(std::unique_ptr<ISpanProcessor> processor,
                                     std::unique_ptr<ISampler> sampler)
    : processor_(std::move(processor)), sampler_(std::move(sampler)) {}

SdkTracerProvider::~SdkTracerProvider() { processor_->shutdown(); }

std::shared_ptr<ITracer> SdkTracerProvider::get_tracer(std::string_view name,
                                                       std::string_view version) {
  // shared_from_this() requires that a std::shared_ptr already owns the provider.
  return std::make_shared<SdkTracer>(shared_from_this(), std::string(name), std::string(version));
}

bool SdkTracerProvider::force_flush(absl::Duration timeout) {
  return processor_->force_flush(timeout);
}

}  // namespace marrowgate::common::otel
