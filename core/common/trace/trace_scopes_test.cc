/*
 * These tests open scopes in nested blocks and check the thread's ids, the trace manager, the log
 * or a recording tracer provider both inside and after each block. Much of the state is shared by
 * the thread or the process: current ids, the trace manager and the global tracer provider. Tests
 * therefore use their own artifact names, clear traces they are about to count, and put ids or the
 * provider back when done. Declaration order inside a block matters, because locals are destroyed
 * in reverse.
 */
#include "core/common/trace/trace_scopes.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/otel/trace.h"
#include "core/common/trace/testing/ended_spans.h"
#include "core/common/trace/trace_manager.h"
#include "gtest/gtest.h"

namespace marrowgate::common::trace {
namespace {

using testing::ended_spans;

TEST(ScopedTraceIdsTest, RestoreWhatWasCurrentBefore) {
  set_current_trace_artifact_id("outer-artifact");
  {
    const ScopedTraceArtifactId artifact("inner-artifact");
    EXPECT_EQ(current_trace_artifact_id(), "inner-artifact");
    {
      // An empty id is a value like any other: it replaces the outer one for the block instead of
      // leaving "inner-artifact" visible.
      const ScopedTraceArtifactId nested("");
      EXPECT_EQ(current_trace_artifact_id(), "");
    }
    EXPECT_EQ(current_trace_artifact_id(), "inner-artifact");
  }
  EXPECT_EQ(current_trace_artifact_id(), "outer-artifact");
  // The id belongs to the thread, so it is cleared here to keep it from reaching tests that run
  // later on the same thread.
  set_current_trace_artifact_id("");
}

TEST(TraceRequestContextScopeTest, CarriesItsIdsAndKeepsTheOtherEntries) {
  // Stands in for a running RPC: it installs a context holding both the trace ids and the method
  // name "Rpc", which the worker scope below has to replace and keep respectively.
  const RequestContextScopeGuard rpc(
      make_trace_request_context("Rpc", std::make_shared<TraceIds>("rpc-request", "")));
  ASSERT_EQ(current_trace_request_id(), "rpc-request");
  {
    const TraceRequestContextScope worker(std::make_shared<TraceIds>("op-1", "cgid:ws"));
    EXPECT_EQ(current_trace_request_id(), "op-1");
    EXPECT_EQ(current_trace_artifact_id(), "cgid:ws");
    // Asserted, not expected, because the next line dereferences the pointer.
    ASSERT_NE(current_trace_ids(), nullptr);
    EXPECT_EQ(current_trace_ids()->request_id(), "op-1");
    // A shallow copy of the caller's context: its other entries are still there.
    auto* method =
        dynamic_cast<TextRequestData*>(RequestContext::get()->get_context_data(kRpcMethodKey));
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->text(), "Rpc");
  }
  // The worker scope changed a copy, so the RPC's own context still holds its first ids once it is
  // put back.
  EXPECT_EQ(current_trace_request_id(), "rpc-request");
  EXPECT_EQ(current_trace_artifact_id(), "");
  EXPECT_EQ(current_trace_ids()->request_id(), "rpc-request");
}

TEST(ScopedTraceSpanTest, EndsItsSpanOnceUnderTheIdsItStartedWith) {
  // The process-wide manager keeps traces past a test: none of this test's is there before it.
  for (const auto& [artifact, request] : {std::pair<const char*, const char*>{"span-test-a", ""},
                                          {"span-test-b", "r-1"},
                                          {"span-test-b", "r-2"},
                                          {"span-test-c", "r-2"}}) {
    TraceManager::instance().remove_trace(artifact, request);
  }
  // No current request id: the span is kept under the trace name alone. The trace is the one
  // named, not the thread's artifact id.
  set_current_trace_request_id("");
  {
    const ScopedTraceArtifactId artifact("span-test-c");
    const ScopedTraceSpan span("span-test-a", "stage.one");
  }
  // The span was opened while "span-test-c" was the thread's artifact id, yet it counts under
  // "span-test-a", the name passed in.
  EXPECT_EQ(ended_spans("span-test-a", "", "stage.one"), 1);
  EXPECT_EQ(ended_spans("span-test-c", "", "stage.one"), 0);

  // The request id captured at construction holds, even when the thread's ids change meanwhile.
  {
    const ScopedTraceRequestId request("r-1");
    // The optional lets the span end at a chosen point, by reset(), while other ids are current; a
    // plain local would end only at its own closing brace.
    std::optional<ScopedTraceSpan> span;
    span.emplace("span-test-b", "stage.two");
    EXPECT_EQ(ended_spans("span-test-b", "r-1", "stage.two"), 0);  // still open
    {
      const ScopedTraceArtifactId other_artifact("span-test-c");
      const ScopedTraceRequestId other("r-2");
      // Ends the span with "r-2" and "span-test-c" current. A destructor that read the thread's
      // ids again would look for the span under "r-2" and leave the one under "r-1" open.
      span.reset();
    }
  }
  EXPECT_EQ(ended_spans("span-test-b", "r-1", "stage.two"), 1);
  EXPECT_EQ(ended_spans("span-test-b", "r-2", "stage.two"), 0);
  EXPECT_EQ(ended_spans("span-test-c", "r-2", "stage.two"), 0);
}

TEST(ScopedReplicaTraceTest, LogsTheSummaryAndDropsTheTrace) {
  const memory::testing::LogCapture log;  // INFO: seen at the default verbosity
  { const ScopedReplicaTrace empty("replica-trace-none", "r-0"); }
  // A trace that was never started still renders a non-empty text, so the scope logs this line
  // instead of staying silent.
  EXPECT_EQ(log.count("[TraceSummary] No trace data for replica: replica-trace-none "
                      "(request_id=r-0)"),
            1);
  {
    // Declared first so that it is destroyed last: the span ends, then the ids are restored, and
    // only then is the summary rendered with "stage.load" complete.
    const ScopedReplicaTrace trace("replica-trace-a", "r-9");
    const ScopedTraceArtifactId artifact("replica-trace-a");
    const ScopedTraceRequestId request("r-9");
    const ScopedTraceSpan span(current_trace_artifact_id(), "stage.load");
  }
  EXPECT_EQ(log.count("[TraceSummary] [TRACE] replica-trace-a (req=r-9) SUMMARY"), 1);
  EXPECT_EQ(log.count("stage.load"), 1);
  // The trace is gone: nothing of it is left to export.
  EXPECT_EQ(ended_spans("replica-trace-a", "r-9", "stage.load"), 0);
}

// Records the spans of every tracer it hands out.
class RecordingTracerProvider final : public otel::ITracerProvider {
 public:
  // One entry per started span, kept after the span object itself is gone so that a test can
  // inspect it later.
  struct Record {
    std::string tracer;
    std::string name;
    otel::Attributes attributes;
    bool ended = false;
    bool active_at_end = false;  // the span was still the thread's active span when it ended
  };

  // Holds no data of its own beyond an index into the owner's records. The owner is a raw pointer,
  // so the provider has to outlive its spans.
  class Span final : public otel::ISpan {
   public:
    Span(RecordingTracerProvider* owner, size_t index, otel::SpanContext context)
        : owner_(owner), index_(index), context_(context) {}
    void set_attribute(std::string_view key, otel::AttributeValue value) override {
      // The records vector may grow while spans are open, so entries are reached by index under
      // the owner's mutex and not through a stored pointer.
      absl::MutexLock lock(&owner_->mu_);
      owner_->records_[index_].attributes.emplace_back(std::string(key), std::move(value));
    }
    void add_event(std::string_view, const otel::Attributes&) override {}
    void set_status(otel::StatusCode, std::string_view) override {}
    void end() override {
      // True only while this span is the calling thread's current one. If ScopedOtelSpan reset its
      // scope before calling end(), this would record false and the test below would fail.
      const bool active = otel::get_current_span().get() == this;
      absl::MutexLock lock(&owner_->mu_);
      owner_->records_[index_].ended = true;
      owner_->records_[index_].active_at_end = active;
    }
    otel::SpanContext context() const override { return context_; }
    bool is_recording() const override { return true; }

   private:
    RecordingTracerProvider* const owner_;
    const size_t index_;
    const otel::SpanContext context_;
  };

  class Tracer final : public otel::ITracer {
   public:
    Tracer(RecordingTracerProvider* owner, std::string name)
        : owner_(owner), name_(std::move(name)) {}
    std::shared_ptr<otel::ISpan> start_span(std::string_view name, const otel::Attributes&,
                                            const otel::StartSpanOptions&) override {
      absl::MutexLock lock(&owner_->mu_);
      owner_->records_.push_back({name_, std::string(name), {}, false, false});
      // The index is that of the entry just pushed: with one span already recorded, the second
      // gets size 2 - 1 = 1. Push and index stay under one lock, so a concurrent start can't slip
      // in between them.
      return std::make_shared<Span>(owner_, owner_->records_.size() - 1, otel::SpanContext{});
    }

   private:
    RecordingTracerProvider* const owner_;
    const std::string name_;
  };

  std::shared_ptr<otel::ITracer> get_tracer(std::string_view name, std::string_view) override {
    // Each call makes a new tracer, but they all write to this provider's single list, with the
    // tracer name copied into each record.
    return std::make_shared<Tracer>(this, std::string(name));
  }

  std::vector<Record> records() const {
    // Returns a copy made under the lock, so callers can read it without holding the mutex, and
    // later changes don't show in it.
    absl::MutexLock lock(&mu_);
    return records_;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<Record> records_ ABSL_GUARDED_BY(mu_);
};

TEST(ScopedOtelSpanTest, IsActiveForItsScopeAndCarriesTheArtifact) {
  // The local pointer keeps the provider alive after it is taken out of the global slot, so the
  // records can still be read at the end.
  const auto provider = std::make_shared<RecordingTracerProvider>();
  otel::set_tracer_provider(provider);
  {
    const ScopedOtelSpan with_artifact("mi2:abc", "stage.verify");
    EXPECT_EQ(otel::get_current_span().get(), &with_artifact.span());
    {
      const ScopedOtelSpan without("", "stage.inner");
      EXPECT_EQ(otel::get_current_span().get(), &without.span());
    }
    // The inner scope's end makes the outer span current again, not merely none.
    EXPECT_EQ(otel::get_current_span().get(), &with_artifact.span());
    EXPECT_FALSE(provider->records()[0].ended);
  }
  // With no scope open, the current span is a non-null placeholder that doesn't record, so callers
  // needn't test for null.
  EXPECT_NE(otel::get_current_span().get(), nullptr);
  EXPECT_FALSE(otel::get_current_span()->is_recording());
  // Takes the recording provider out of the process-wide slot so that later tests don't write to
  // it.
  otel::set_tracer_provider(nullptr);

  const auto records = provider->records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    SCOPED_TRACE(record.name);
    EXPECT_EQ(record.tracer, "marrowgate.core");
    EXPECT_TRUE(record.ended);
    // Ended before it is detached, so whatever the end hands on still sees it as current.
    EXPECT_TRUE(record.active_at_end);
  }
  // Records are in start order, not end order: the outer span is index 0 although the inner one
  // ended first.
  EXPECT_EQ(records[0].name, "stage.verify");
  ASSERT_EQ(records[0].attributes.size(), 1u);
  EXPECT_EQ(records[0].attributes[0].first, "mw.artifact.id");
  EXPECT_EQ(std::get<std::string>(records[0].attributes[0].second), "mi2:abc");
  // The empty artifact id given to the inner span adds no attribute at all, rather than one with
  // an empty value.
  EXPECT_TRUE(records[1].attributes.empty());
}

}  // namespace
}  // namespace marrowgate::common::trace
