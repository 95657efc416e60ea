#pragma once

#include <string>

#include "absl/strings/match.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "glog/logging.h"

namespace marrowgate::common::memory::testing {

// Collects every glog message while it is alive, so tests can check a log line or wait until a
// blocked thread has logged that it is waiting. With `verbosity`, VLOG lines up to that level are
// logged (and collected) meanwhile, for tests of the developer detail.
class LogCapture final : public google::LogSink {
 public:
  explicit LogCapture(int verbosity = 0) : saved_v_(FLAGS_v) {
    if (verbosity > FLAGS_v) FLAGS_v = verbosity;
    google::AddLogSink(this);
  }
  ~LogCapture() override {
    google::RemoveLogSink(this);
    FLAGS_v = saved_v_;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void send(google::LogSeverity severity, const char*, const char*, int, const struct ::tm*,
            const char* message, size_t length) override {
    absl::MutexLock lock(&mu_);
    text_.append(message, length).append("\n");
    if (severity >= 0 && severity < google::NUM_SEVERITIES) {
      by_severity_[severity].append(message, length).append("\n");
    }
    grew_.SignalAll();
  }

  std::string text() const {
    absl::MutexLock lock(&mu_);
    return text_;
  }

  // Number of occurrences of `needle` in everything captured.
  int count(absl::string_view needle) const { return count_in(text(), needle); }

  // Number of occurrences of `needle` in the lines logged at `severity` (INFO, WARNING, ...).
  int count_at(google::LogSeverity severity, absl::string_view needle) const {
    if (severity < 0 || severity >= google::NUM_SEVERITIES) return 0;
    std::string lines;
    {
      absl::MutexLock lock(&mu_);
      lines = by_severity_[severity];
    }
    return count_in(lines, needle);
  }

  // Blocks until some message contains `needle`. A line that never comes ends the test process
  // with a message naming it after `bound`, instead of hanging until the test runner's timeout.
  void wait_for(absl::string_view needle, absl::Duration bound = absl::Seconds(60)) const {
    const absl::Time deadline = absl::Now() + bound;
    bool found = false;
    {
      absl::MutexLock lock(&mu_);
      while (!(found = absl::StrContains(text_, needle))) {
        if (grew_.WaitWithDeadline(&mu_, deadline)) {
          found = absl::StrContains(text_, needle);
          break;
        }
      }
    }
    // Logged outside the lock: this sink receives the line too.
    LOG_IF(FATAL, !found) << "LogCapture: no log line containing \"" << needle << "\" within "
                          << absl::FormatDuration(bound);
  }

 private:
  static int count_in(const std::string& all, absl::string_view needle) {
    int n = 0;
    for (size_t pos = all.find(needle.data(), 0, needle.size()); pos != std::string::npos;
         pos = all.find(needle.data(), pos + needle.size(), needle.size())) {
      ++n;
    }
    return n;
  }

  const int saved_v_;
  mutable absl::Mutex mu_;
  mutable absl::CondVar grew_;
  std::string text_ ABSL_GUARDED_BY(mu_);
  std::string by_severity_[google::NUM_SEVERITIES] ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::common::memory::testing
