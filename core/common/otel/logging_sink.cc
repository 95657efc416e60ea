#include "core/common/otel/logging_sink.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/otel/trace.h"
#include "glog/logging.h"
#include "glog/raw_logging.h"

namespace marrowgate::common::otel {
namespace {

char severity_letter(google::LogSeverity severity) {
  switch (severity) {
    case google::GLOG_WARNING:
      return 'W';
    case google::GLOG_ERROR:
      return 'E';
    case google::GLOG_FATAL:
      return 'F';
    default:
      return 'I';
  }
}

// time, severity letter, thread id, file and line: the part both sinks share.
std::string line_prefix(google::LogSeverity severity, const char* base_filename, int line,
                        const google::LogMessageTime& time) {
  const absl::Time t = absl::FromUnixSeconds(time.timestamp()) + absl::Microseconds(time.usec());
  return absl::StrCat(absl::FormatTime("%Y-%m-%d%ET%H:%M:%E*S%Ez", t, absl::LocalTimeZone()), " ",
                      std::string(1, severity_letter(severity)),
                      " tid=", static_cast<int64_t>(::syscall(SYS_gettid)), " ", base_filename, ":",
                      line);
}

// Appends one flushed line per entry to a file. The file is opened once, at construction.
class FileLogSink : public google::LogSink {
 public:
  explicit FileLogSink(std::string path) : path_(std::move(path)) {
    out_.open(path_, std::ios::out | std::ios::app);
  }
  ~FileLogSink() override {
    absl::MutexLock lock(&mu_);
    if (out_.is_open()) {
      out_.flush();
      out_.close();
    }
  }
  bool is_open() {
    absl::MutexLock lock(&mu_);
    return out_.is_open();
  }

 protected:
  void write_line_(const std::string& line) {
    absl::MutexLock lock(&mu_);
    if (!out_.is_open()) return;
    out_ << line;
    out_.flush();
  }

 private:
  absl::Mutex mu_;
  const std::string path_;
  std::ofstream out_ ABSL_GUARDED_BY(mu_);
};

class PlainFileLogSink final : public FileLogSink {
 public:
  using FileLogSink::FileLogSink;
  void send(google::LogSeverity severity, const char*, const char* base_filename, int line,
            const google::LogMessageTime& time, const char* message, size_t message_len) override {
    write_line_(absl::StrCat(line_prefix(severity, base_filename, line, time), " ",
                             absl::string_view(message, message_len), "\n"));
  }
};

class OtelLogSink final : public FileLogSink {
 public:
  using FileLogSink::FileLogSink;
  void send(google::LogSeverity severity, const char*, const char* base_filename, int line,
            const google::LogMessageTime& time, const char* message, size_t message_len) override {
    // With no span active the current span carries the invalid (all-zero) ids.
    std::string trace_id = "-", span_id = "-";
    try {
      const SpanContext context = get_current_span()->context();
      trace_id = context.trace_id.to_hex();
      span_id = context.span_id.to_hex();
    } catch (...) {
      // A span that throws must not take the logging thread down with it. glog holds its sink
      // lock while send() runs, so LOG/VLOG here would deadlock: the raw logger writes to
      // standard error without it.
      RAW_VLOG(1, "OTel context unavailable; skipping trace fields");
    }
    write_line_(absl::StrCat(line_prefix(severity, base_filename, line, time),
                             " trace_id=", trace_id, " span_id=", span_id, " ",
                             absl::string_view(message, message_len), "\n"));
  }
};

// One installed sink of a kind and the path it was installed for.
struct SinkSlot {
  ~SinkSlot() {
    absl::MutexLock lock(&mu);
    if (sink != nullptr) google::RemoveLogSink(sink.get());
  }
  absl::Mutex mu;
  std::unique_ptr<FileLogSink> sink ABSL_GUARDED_BY(mu);
  std::string path ABSL_GUARDED_BY(mu);
};

SinkSlot& plain_slot() {
  static SinkSlot slot;
  return slot;
}

SinkSlot& otel_slot() {
  static SinkSlot slot;
  return slot;
}

struct SinkKind {
  const char* open_failed;
  const char* installed;
  const char* removed;
};

template <typename Sink>
void reconcile(SinkSlot& slot, const std::string& path, const SinkKind& kind) {
  absl::MutexLock lock(&slot.mu);
  if (!path.empty() && slot.sink != nullptr && slot.path == path) return;
  if (slot.sink != nullptr) {
    // RemoveLogSink waits for every running send() of the sink.
    google::RemoveLogSink(slot.sink.get());
    slot.sink.reset();
    slot.path.clear();
    if (path.empty()) {
      LOG(INFO) << kind.removed;
      return;
    }
  }
  if (path.empty()) return;
  auto sink = std::make_unique<Sink>(path);
  if (!sink->is_open()) LOG(WARNING) << kind.open_failed << path;
  google::AddLogSink(sink.get());
  slot.sink = std::move(sink);
  slot.path = path;
  LOG(INFO) << kind.installed << path;
}

}  // namespace

void install_plain_file_log_sink(const LoggingOptions& options) {
  reconcile<PlainFileLogSink>(plain_slot(), options.file,
                              {"PlainFileLogSink failed to open file: ",
                               "Installed plain logfile sink: ", "Removed plain logfile sink"});
}

void install_otel_log_sink(const LoggingOptions& options) {
  reconcile<OtelLogSink>(otel_slot(), options.otel_context_enabled ? options.sink_file : "",
                         {"OtelLogSink failed to open file: ", "Installed OTel log sink (file): ",
                          "Removed OTel log sink"});
}

}  // namespace marrowgate::common::otel
