#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace marrowgate::common::trace {

// The timed stages of one replica operation of one request.
struct ReplicaTrace {
  struct Span {
    std::string name;
    absl::Time start;
    absl::Duration duration;  // zero while open; set by the first end_span that measures time
    std::thread::id thread;   // the thread that began the span
    void* stream = nullptr;   // the CUDA stream of a GPU span
  };
  // A span has ended once its duration is non-zero.
  static bool ended(const Span& span) { return span.duration != absl::ZeroDuration(); }

  absl::Mutex mu;
  std::vector<Span> spans ABSL_GUARDED_BY(mu);  // a span id is an index
};

// Records per-request stage spans in memory and turns them into a summary table and a Chrome
// trace file when the operation ends. A trace is keyed by artifact id and request id; at most 256
// traces are kept (the oldest created goes first). Thread-safe: the manager's lock and a
// trace's lock are never held together. Nothing here fails the traced work: problems are
// logged.
class TraceManager {
 public:
  using Clock = absl::Time (*)();

  static TraceManager& instance();
  // The process-wide instance reads the wall clock; tests may give their own.
  explicit TraceManager(Clock clock = &absl::Now) : clock_(clock) {}

  size_t begin_span(const std::string& artifact_id, const std::string& request_id,
                    const std::string& name, void* stream = nullptr);
  void end_span(const std::string& artifact_id, const std::string& request_id, size_t span_id);
  void render_summary(const std::string& artifact_id, const std::string& request_id,
                      std::ostream& out);
  // The ended spans as a Chrome trace-event document; empty when none has ended. Throws what the
  // JSON serialiser throws (invalid UTF-8 in a name or id).
  std::string chrome_trace_json(const std::string& artifact_id, const std::string& request_id);
  void remove_trace(const std::string& artifact_id, const std::string& request_id);

  static constexpr size_t kMaxTraces = 256;

 private:
  std::shared_ptr<ReplicaTrace> get_or_create_trace_(const std::string& key);

  const Clock clock_;
  absl::Mutex mu_;
  absl::flat_hash_map<std::string, std::shared_ptr<ReplicaTrace>> traces_ ABSL_GUARDED_BY(mu_);
  std::deque<std::string> creation_order_ ABSL_GUARDED_BY(mu_);
};

// Directory for Chrome trace files; empty (the default) writes none.
void set_chrome_trace_dir(const std::string& dir);
// Writes the trace's Chrome trace file into the directory when one is set.
void write_chrome_trace(const std::string& artifact_id, const std::string& request_id);
// The file name write_chrome_trace uses: the artifact id, "+" and the request id when that is not
// empty, each | / \ * : ? " < > (and NUL) replaced by "_", then ".json" ("m/x" with "r:1" gives
// "m_x+r_1.json"). Ids that differ only in replaced characters share a file: the later export
// replaces the earlier one.
std::string chrome_trace_file_name(const std::string& artifact_id, const std::string& request_id);

// The calling thread's current trace ids.
std::string& current_trace_request_id();
void set_current_trace_request_id(const std::string& request_id);
std::string& current_trace_artifact_id();
void set_current_trace_artifact_id(const std::string& artifact_id);

// Installs a request id on the calling thread for the scope and restores the previous one.
class ScopedTraceRequestId {
 public:
  explicit ScopedTraceRequestId(const std::string& request_id);
  ScopedTraceRequestId(const ScopedTraceRequestId&) = delete;
  ScopedTraceRequestId& operator=(const ScopedTraceRequestId&) = delete;
  ~ScopedTraceRequestId();

 private:
  std::string saved_;
};

// Installs an artifact id on the calling thread for the scope and restores the previous one.
class ScopedTraceArtifactId {
 public:
  explicit ScopedTraceArtifactId(const std::string& artifact_id);
  ScopedTraceArtifactId(const ScopedTraceArtifactId&) = delete;
  ScopedTraceArtifactId& operator=(const ScopedTraceArtifactId&) = delete;
  ~ScopedTraceArtifactId();

 private:
  std::string saved_;
};

}  // namespace marrowgate::common::trace
