#pragma once

#include <cstdint>
#include <string>

#include "absl/strings/str_cat.h"

namespace marrowgate::common {

enum class LogLevel { kUnspecified, kDebug, kInfo, kWarn, kError };

// What the logging set-up reads of the configuration's logging section.
struct LoggingOptions {
  LogLevel level = LogLevel::kUnspecified;  // ERROR and WARN as named; anything else is INFO
  std::string file;                         // plain log file; empty: none
  bool otel_context_enabled = false;        // the trace-context log file exists only when set
  std::string sink_file;                    // trace-context log file; empty: none
  int32_t vlog_level = 0;                   // > 0: verbose level of every module
};

// The options one field per line, as the configuration names them; fields at their defaults are
// left out.
inline std::string logging_options_text(const LoggingOptions& options) {
  static constexpr const char* kLevels[] = {"LOG_LEVEL_UNSPECIFIED", "LOG_LEVEL_DEBUG",
                                            "LOG_LEVEL_INFO", "LOG_LEVEL_WARN", "LOG_LEVEL_ERROR"};
  std::string out;
  if (options.level != LogLevel::kUnspecified) {
    absl::StrAppend(&out, "level: ", kLevels[static_cast<int>(options.level)], "\n");
  }
  if (!options.file.empty()) absl::StrAppend(&out, "file: \"", options.file, "\"\n");
  if (options.otel_context_enabled) absl::StrAppend(&out, "otel_context_enabled: true\n");
  if (!options.sink_file.empty()) absl::StrAppend(&out, "sink_file: \"", options.sink_file, "\"\n");
  if (options.vlog_level != 0) absl::StrAppend(&out, "vlog_level: ", options.vlog_level, "\n");
  return out;
}

}  // namespace marrowgate::common
