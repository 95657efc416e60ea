/*
 * Keeps the spans of recent requests in memory and renders them as a text table or a Chrome trace
 * document. Callers open a span with begin_span and pass the returned index to end_span; the two
 * renderers then read the ended spans of the same trace. The manager's mutex guards the map of
 * traces and their creation order, while each trace has its own mutex for its spans. The file also
 * holds the export directory, shared by the process, and the current trace ids, which are separate
 * for each thread.
 */
#include "core/common/trace/trace_manager.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <map>
#include <sstream>
#include <system_error>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/file_util.h"
#include "glog/logging.h"
#include "nlohmann/json.hpp"

namespace marrowgate::common::trace {
namespace {

// "art" with "req" gives "art|req", and "art" with an empty request id gives plain "art".
std::string trace_key(const std::string& artifact_id, const std::string& request_id) {
  return request_id.empty() ? artifact_id : absl::StrCat(artifact_id, "|", request_id);
}

struct ExportDir {
  absl::Mutex mu;
  std::string dir ABSL_GUARDED_BY(mu);
};

ExportDir& export_dir() {
  static ExportDir* dir = new ExportDir();  // read until process exit
  return *dir;
}

std::string pointer_text(void* pointer) {
  std::ostringstream out;
  out << pointer;
  return out.str();
}

nlohmann::json thread_id_json(std::thread::id id) {
  // A default id prints as words, on which stoull would throw, so it is answered before the
  // conversion.
  if (id == std::thread::id()) return "thread::id of a non-executing thread";
  std::ostringstream out;
  out << id;
  return std::stoull(out.str());
}

// The characters of an id that a file name does not keep. A NUL among them too: the system call
// would end the path there, so an id "x.json" NUL "y" would write over the trace of "x".
bool replaced_in_file_name(char c) {
  switch (c) {
    case '|':
    case '/':
    case '\\':
    case '*':
    case ':':
    case '?':
    case '"':
    case '<':
    case '>':
    case '\0':
      return true;
    default:
      return false;
  }
}

}  // namespace

TraceManager& TraceManager::instance() {
  static TraceManager manager;
  return manager;
}

// An unknown key gets an empty trace whoever asks, end_span and the renderers included, and that
// trace counts towards kMaxTraces. The returned shared_ptr keeps a trace alive for its caller even
// if another thread evicts it meanwhile.
std::shared_ptr<ReplicaTrace> TraceManager::get_or_create_trace_(const std::string& key) {
  absl::MutexLock lock(&mu_);
  // A first sight of the key leaves a null pointer in the map; it is filled below under the same
  // lock, so no other thread finds it null.
  auto [it, inserted] = traces_.try_emplace(key);
  if (!inserted) return it->second;
  it->second = std::make_shared<ReplicaTrace>();
  std::shared_ptr<ReplicaTrace> trace = it->second;
  creation_order_.push_back(key);
  // The 257th key pushes out the oldest one. The map entry goes first because its key is read from
  // the front of the queue. Using a trace does not renew its place.
  if (creation_order_.size() > kMaxTraces) {
    traces_.erase(creation_order_.front());
    creation_order_.pop_front();
  }
  return trace;
}

size_t TraceManager::begin_span(const std::string& artifact_id, const std::string& request_id,
                                const std::string& name, void* stream) {
  std::shared_ptr<ReplicaTrace> trace = get_or_create_trace_(trace_key(artifact_id, request_id));
  absl::MutexLock lock(&trace->mu);
  // The zero duration marks the span as open.
  trace->spans.push_back(
      ReplicaTrace::Span{name, clock_(), absl::ZeroDuration(), std::this_thread::get_id(), stream});
  // Spans are only appended, so the index stays valid as the span's id for as long as the trace is
  // kept.
  return trace->spans.size() - 1;
}

void TraceManager::end_span(const std::string& artifact_id, const std::string& request_id,
                            size_t span_id) {
  std::shared_ptr<ReplicaTrace> trace = get_or_create_trace_(trace_key(artifact_id, request_id));
  absl::MutexLock lock(&trace->mu);
  // Also reached when the trace was evicted or removed in between: the lookup above then made an
  // empty one, and even id 0 is out of range.
  if (span_id >= trace->spans.size()) {
    LOG(WARNING) << "TraceManager::end_span invalid span id " << span_id;
    return;
  }
  ReplicaTrace::Span& span = trace->spans[span_id];
  // The first measured end wins: a span ended after 2.6 ms and again 10 ms later keeps 2.6 ms.
  if (ReplicaTrace::ended(span)) return;
  span.duration = clock_() - span.start;
}

void TraceManager::render_summary(const std::string& artifact_id, const std::string& request_id,
                                  std::ostream& out) {
  std::shared_ptr<ReplicaTrace> trace = get_or_create_trace_(trace_key(artifact_id, request_id));
  absl::MutexLock lock(&trace->mu);
  if (trace->spans.empty()) {
    out << "No trace data for replica: " << artifact_id << " (request_id=" << request_id << ")\n";
    return;
  }
  struct Stage {
    size_t calls = 0;
    absl::Duration total;
  };
  std::map<std::string, Stage> stages;
  size_t width = 24;
  bool any_ended = false;
  // Starting from the two infinities lets the first ended span replace both bounds.
  absl::Time earliest = absl::InfiniteFuture(), latest = absl::InfinitePast();
  for (const auto& span : trace->spans) {
    if (!ReplicaTrace::ended(span)) continue;
    Stage& stage = stages[span.name];
    ++stage.calls;
    stage.total += span.duration;
    // The two extra columns keep a gap after the longest name: 30 characters give a width of 32,
    // while names up to 22 leave it at 24.
    width = std::max(width, span.name.size() + 2);
    any_ended = true;
    earliest = std::min(earliest, span.start);
    latest = std::max(latest, span.start + span.duration);
  }
  // Time from the first start to the last end, so gaps count and overlapping spans are not added
  // twice. With no ended span the bounds are still infinite, hence the explicit 0.
  const double wall_ms = any_ended ? absl::ToDoubleMilliseconds(latest - earliest) : 0.0;
  const int w = static_cast<int>(width);
  // 33 is the sum of the three number columns, 10 + 12 + 11.
  const std::string rule(width + 33, '-');
  out << "[TRACE] " << artifact_id << " (req=" << request_id << ") SUMMARY\n";
  out << std::left << std::setw(w) << "stage" << std::right << std::setw(10) << "calls"
      << std::setw(12) << "total(ms)" << std::setw(11) << "avg(ms)"
      << "\n";
  out << rule << "\n";
  // Rows come out in name order, not in time order. A stage exists only once a call was counted,
  // so the average never divides by zero.
  for (const auto& [name, stage] : stages) {
    const double total_ms = absl::ToDoubleMilliseconds(stage.total);
    out << std::left << std::setw(w) << name << std::right << std::setw(10) << stage.calls
        << std::fixed << std::setprecision(1) << std::setw(12) << total_ms << std::setw(11)
        << total_ms / static_cast<double>(stage.calls) << "\n";
  }
  out << rule << "\n";
  // The label spans the stage and calls columns, which puts the figure under total(ms).
  out << std::left << std::setw(w + 10) << "TOTAL" << std::right << std::fixed
      << std::setprecision(0) << std::setw(12) << wall_ms << " ms\n";
  // Puts back a stream's default number format, not whatever the caller had set before.
  out.unsetf(std::ios::floatfield);
  out << std::setprecision(6);
}

std::string TraceManager::chrome_trace_json(const std::string& artifact_id,
                                            const std::string& request_id) {
  std::shared_ptr<ReplicaTrace> trace = get_or_create_trace_(trace_key(artifact_id, request_id));
  absl::MutexLock lock(&trace->mu);
  absl::Time earliest = absl::InfiniteFuture();
  // A pass of its own, since spans may end in any order and the start of the time axis must be
  // known before the first "ts" is written.
  for (const auto& span : trace->spans) {
    if (ReplicaTrace::ended(span)) earliest = std::min(earliest, span.start);
  }
  if (earliest == absl::InfiniteFuture()) return "";
  nlohmann::json events = nlohmann::json::array();
  for (const auto& span : trace->spans) {
    if (!ReplicaTrace::ended(span)) continue;
    nlohmann::json args = {{"artifact_id", artifact_id}, {"request_id", request_id}};
    nlohmann::json tid = thread_id_json(span.thread);
    if (span.stream != nullptr) {
      args["cuda_stream"] = pointer_text(span.stream);
      // Viewers draw one row per tid, so GPU spans get a row for their stream instead of mixing
      // with the thread that began them.
      tid = "cuda_stream_" + pointer_text(span.stream);
    }
    // "X" is a complete event, with ts and dur in microseconds: a span that began 1.2 ms after the
    // earliest one gets ts 1200.
    events.push_back({{"args", std::move(args)},
                      {"cat", "artifact"},
                      {"dur", absl::ToDoubleMicroseconds(span.duration)},
                      {"name", span.name},
                      {"ph", "X"},
                      {"pid", 1},
                      {"tid", std::move(tid)},
                      {"ts", absl::ToDoubleMicroseconds(span.start - earliest)}});
  }
  // Non-ASCII text stays as UTF-8. Invalid UTF-8 makes dump throw, which write_chrome_trace
  // catches.
  return events.dump(2, ' ', /*ensure_ascii=*/false);
}

void TraceManager::remove_trace(const std::string& artifact_id, const std::string& request_id) {
  const std::string key = trace_key(artifact_id, request_id);
  absl::MutexLock lock(&mu_);
  if (traces_.erase(key) == 0) return;
  // The key must leave the queue too. A stale entry would count towards the limit and could later
  // evict a new trace made under the same key.
  auto it = std::find(creation_order_.begin(), creation_order_.end(), key);
  if (it != creation_order_.end()) creation_order_.erase(it);
}

void set_chrome_trace_dir(const std::string& dir) {
  absl::MutexLock lock(&export_dir().mu);
  export_dir().dir = dir;
}

std::string chrome_trace_file_name(const std::string& artifact_id, const std::string& request_id) {
  std::string stem = artifact_id;
  if (!request_id.empty()) absl::StrAppend(&stem, "+", request_id);
  // Replaced one for one after joining, so the "+" stays. Without a slash the name is a single
  // path component: "../a" becomes ".._a.json" inside the export directory.
  for (char& c : stem) {
    if (replaced_in_file_name(c)) c = '_';
  }
  return stem + ".json";
}

void write_chrome_trace(const std::string& artifact_id, const std::string& request_id) {
  std::string dir;
  {
    // Copied under the lock and used after it, so that slow file work does not block
    // set_chrome_trace_dir.
    absl::MutexLock lock(&export_dir().mu);
    dir = export_dir().dir;
  }
  if (dir.empty()) return;
  try {
    std::error_code error;
    // The error_code form reports a failure without throwing; a directory that already exists is
    // no error.
    std::filesystem::create_directories(dir, error);
    if (error) {
      LOG(WARNING) << "[TraceSummary] Failed to create chrome trace dir: " << dir
                   << ", error: " << error.message();
      return;
    }
    // With no ended span the document is empty, and an empty file is still written.
    const std::string document =
        TraceManager::instance().chrome_trace_json(artifact_id, request_id);
    const std::string path =
        (std::filesystem::path(dir) / chrome_trace_file_name(artifact_id, request_id)).string();
    // Replaced whole rather than opened and truncated in place: the ids come from requests and
    // the daemon may run as root, so a link planted at the path must be replaced, never written
    // through (that would overwrite whatever file the link names); a reader never sees half a
    // file either. The failure keeps the open failure's text, with the cause after it.
    const absl::Status written = write_file_atomically(path, document, {.mode = 0644});
    if (!written.ok()) {
      LOG(WARNING) << "[TraceSummary] Failed to open for writing: " << path << ": " << written;
      return;
    }
    LOG(INFO) << "[TraceSummary] Chrome trace saved to: " << path;
  } catch (const std::exception& e) {
    LOG(WARNING) << "[TraceSummary] Failed to save Chrome trace: " << e.what();
  }
}

namespace {

// Each thread gets its own string, empty at first use.
std::string& thread_request_id() {
  thread_local std::string id;
  return id;
}

std::string& thread_artifact_id() {
  thread_local std::string id;
  return id;
}

}  // namespace

std::string& current_trace_request_id() { return thread_request_id(); }

void set_current_trace_request_id(const std::string& request_id) {
  std::string& slot = thread_request_id();
  // current_trace_request_id() returns the slot by reference, so a caller can pass the slot
  // itself; there is nothing to copy then.
  if (&slot != &request_id) slot = request_id;
}

std::string& current_trace_artifact_id() { return thread_artifact_id(); }

void set_current_trace_artifact_id(const std::string& artifact_id) {
  std::string& slot = thread_artifact_id();
  if (&slot != &artifact_id) slot = artifact_id;
}

// The initialiser copies the old id before the body overwrites it. Nested scopes end in reverse
// order, so each puts back what it found.
ScopedTraceRequestId::ScopedTraceRequestId(const std::string& request_id)
    : saved_(current_trace_request_id()) {
  set_current_trace_request_id(request_id);
}

ScopedTraceRequestId::~ScopedTraceRequestId() { set_current_trace_request_id(saved_); }

ScopedTraceArtifactId::ScopedTraceArtifactId(const std::string& artifact_id)
    : saved_(current_trace_artifact_id()) {
  set_current_trace_artifact_id(artifact_id);
}

ScopedTraceArtifactId::~ScopedTraceArtifactId() { set_current_trace_artifact_id(saved_); }

}  // namespace marrowgate::common::trace
