/*
 * Sets up glog in two stages: a one-time bootstrap with fixed defaults, then the configured levels
 * and file sinks, which can be applied repeatedly. A mutex makes concurrent init_logging calls
 * apply their options one after the other.
 */
#include "core/common/otel/logging_init.h"

#include <errno.h>

#include <mutex>

#include "absl/synchronization/mutex.h"
#include "core/common/otel/logging_sink.h"
#include "glog/logging.h"
#include "glog/vlog_is_on.h"

namespace marrowgate::common {
namespace {

google::LogSeverity severity_of(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return google::GLOG_ERROR;
    case LogLevel::kWarn:
      return google::GLOG_WARNING;
    // glog has no severity below INFO, so kDebug and kUnspecified also end up here.
    default:
      return google::GLOG_INFO;
  }
}

// Allocated once and never destroyed, so it stays usable during static destruction.
absl::Mutex& init_mutex() {
  static absl::Mutex* mu = new absl::Mutex();
  return *mu;
}

}  // namespace

void bootstrap_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    FLAGS_logtostderr = true;  // glog writes no files of its own; our sinks write the log files
    FLAGS_log_utc_time = false;
    if (!google::IsGoogleLoggingInitialized()) {
      google::InitGoogleLogging(program_invocation_short_name);
    }
    FLAGS_stderrthreshold = google::GLOG_INFO;
    FLAGS_minloglevel = google::GLOG_INFO;
  });
}

void init_logging(const LoggingOptions& options) {
  // Must come first: the bootstrap resets both thresholds to INFO and would overwrite the
  // configured level.
  bootstrap_logging();
  absl::MutexLock lock(&init_mutex());
  const google::LogSeverity severity = severity_of(options.level);
  FLAGS_stderrthreshold = severity;
  FLAGS_minloglevel = severity;
  if (options.vlog_level > 0) google::SetVLOGLevel("*", options.vlog_level);
  otel::install_plain_file_log_sink(options);
  otel::install_otel_log_sink(options);
  // Logged after the sinks are installed so that it reaches their files too, provided the level
  // lets INFO through.
  LOG(INFO) << "Logging initialized from config: \n" << logging_options_text(options);
}

}  // namespace marrowgate::common
