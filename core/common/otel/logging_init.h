#pragma once

#include "core/common/logging_options.h"

namespace marrowgate::common {

// One-time set-up of glog: everything at INFO and above to standard error, no log files of
// glog's own. Runs once per process; later calls do nothing.
void bootstrap_logging();

// Bootstraps if needed, then applies `options`: minimum level and standard-error threshold,
// verbose level of every module (when > 0), and the two log-file sinks. May be called again
// with changed options; sinks whose path did not change stay as they are.
void init_logging(const LoggingOptions& options);

}  // namespace marrowgate::common
