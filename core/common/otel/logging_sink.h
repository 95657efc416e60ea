#pragma once

#include "core/common/logging_options.h"

namespace marrowgate::common::otel {

// Reconcile the process's plain log-file sink (`file`) and trace-context log-file sink
// (`sink_file`, only with `otel_context_enabled`) with `options`: a sink already installed for
// the same path stays, one for another path is replaced, one no longer wanted is removed. A file
// that cannot be opened gives one WARNING; that sink then drops its lines. Files are appended to,
// never truncated, and every line is flushed as it is written. Called by init_logging.
void install_plain_file_log_sink(const LoggingOptions& options);
void install_otel_log_sink(const LoggingOptions& options);

}  // namespace marrowgate::common::otel
