#include "core/common/otel/logging_init.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "core/common/otel/trace.h"
#include "glog/logging.h"
#include "glog/vlog_is_on.h"
#include "gtest/gtest.h"

namespace marrowgate::common {
namespace {

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line of `path` whose message ends with `text`; empty when none.
std::string find_line(const std::string& path, const std::string& text) {
  for (const auto& line : read_lines(path)) {
    if (absl::EndsWith(line, text)) return line;
  }
  return "";
}

int count_lines(const std::string& path, const std::string& text) {
  int n = 0;
  for (const auto& line : read_lines(path)) n += absl::StrContains(line, text) ? 1 : 0;
  return n;
}

LoggingOptions both_files(const std::string& plain, const std::string& traced) {
  LoggingOptions options;
  options.file = plain;
  options.otel_context_enabled = true;
  options.sink_file = traced;
  return options;
}

// The sinks append, so each test writes its files into a fresh directory of its own: a file left
// by an earlier run of the test in the same program must not be read as this run's.
class LoggingInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = absl::StrCat(std::getenv("TEST_TMPDIR"), "/logging-XXXXXX");
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
  }
  std::string tmp(const std::string& name) const { return absl::StrCat(dir_, "/", name); }

  std::string dir_;
};

TEST_F(LoggingInitTest, BothLineFormatsWithAndWithoutAnActiveSpan) {
  const std::string plain = tmp("plain.log"), traced = tmp("traced.log");
  init_logging(both_files(plain, traced));
  LOG(INFO) << "outside any span";
  otel::SpanContext context;
  for (int i = 0; i < 16; ++i) context.trace_id.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  for (int i = 0; i < 8; ++i) context.span_id.bytes[i] = static_cast<uint8_t>(0x10 + i);
  {
    otel::Scope scope(std::make_shared<otel::NonRecordingSpan>(context));
    LOG(WARNING) << "inside a span";
  }

  struct Case {
    const char* message;
    const char* letter;
    const char* trace_id;
    const char* span_id;
  };
  const Case cases[] = {
      {"outside any span", "I", "00000000000000000000000000000000", "0000000000000000"},
      {"inside a span", "W", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", "1011121314151617"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // time, letter, "tid=N", "file:line", then the message (plain) or the two ids and the message.
    std::vector<std::string> p =
        absl::StrSplit(find_line(plain, c.message), absl::MaxSplits(' ', 4));
    std::vector<std::string> t =
        absl::StrSplit(find_line(traced, c.message), absl::MaxSplits(' ', 6));
    ASSERT_EQ(p.size(), 5u);
    ASSERT_EQ(t.size(), 7u);
    absl::Time time;
    std::string error;
    EXPECT_TRUE(absl::ParseTime("%Y-%m-%d%ET%H:%M:%E*S%Ez", p[0], &time, &error)) << p[0];
    EXPECT_EQ(p[1], c.letter);
    EXPECT_TRUE(absl::StartsWith(p[2], "tid=")) << p[2];
    EXPECT_TRUE(absl::StartsWith(p[3], "logging_init_test.cc:")) << p[3];
    EXPECT_EQ(p[4], c.message);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(p[i], t[i]);  // one time, letter, thread, file:line
    EXPECT_EQ(t[4], absl::StrCat("trace_id=", c.trace_id));
    EXPECT_EQ(t[5], absl::StrCat("span_id=", c.span_id));
    EXPECT_EQ(t[6], c.message);
  }
}

// A span whose context cannot be read, as a broken tracer's span would be.
class ThrowingSpan final : public otel::ISpan {
 public:
  void set_attribute(std::string_view, otel::AttributeValue) override {}
  void add_event(std::string_view, const otel::Attributes&) override {}
  void set_status(otel::StatusCode, std::string_view) override {}
  void end() override {}
  otel::SpanContext context() const override { throw std::runtime_error("no context"); }
  bool is_recording() const override { return false; }
};

TEST_F(LoggingInitTest, AnUnreadableSpanGivesDashesAndAVerboseNote) {
  const std::string plain = tmp("plain.log"), traced = tmp("traced.log");
  const int verbosity_before = google::SetVLOGLevel("*", 1);
  init_logging(both_files(plain, traced));
  ::testing::internal::CaptureStderr();
  {
    otel::Scope scope(std::make_shared<ThrowingSpan>());
    LOG(INFO) << "span unreadable";
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  google::SetVLOGLevel("*", verbosity_before);

  EXPECT_TRUE(
      absl::EndsWith(find_line(traced, "span unreadable"), " trace_id=- span_id=- span unreadable"))
      << find_line(traced, "span unreadable");
  EXPECT_NE(find_line(plain, "span unreadable"), "");  // the entry still reaches every sink
  EXPECT_TRUE(absl::StrContains(err, "OTel context unavailable; skipping trace fields")) << err;
  EXPECT_TRUE(absl::StrContains(err, "span unreadable")) << err;
}

TEST_F(LoggingInitTest, AFatalEntryCarriesTheLetterF) {
  const std::string plain = tmp("plain.log"), traced = tmp("traced.log");
  ::testing::FLAGS_gtest_death_test_style = "fast";  // the child writes into this test's dir
  EXPECT_DEATH(
      {
        init_logging(both_files(plain, traced));
        LOG(FATAL) << "fatal-line";
      },
      "fatal-line");
  for (const std::string& path : {plain, traced}) {
    SCOPED_TRACE(path);
    std::vector<std::string> fields = absl::StrSplit(find_line(path, "fatal-line"), ' ');
    ASSERT_GE(fields.size(), 2u);
    EXPECT_EQ(fields[1], "F");
  }
}

TEST_F(LoggingInitTest, LevelsAndVerbosityFromTheOptions) {
  struct Case {
    const char* name;
    LogLevel level;
    int vlog_level;
    bool info, warning, vlog1, vlog2;
  };
  const Case cases[] = {
      {"info", LogLevel::kInfo, 0, true, true, false, false},
      {"debug_is_info", LogLevel::kDebug, 0, true, true, false, false},
      {"warn", LogLevel::kWarn, 0, false, true, false, false},
      {"error", LogLevel::kError, 0, false, false, false, false},
      {"vlog2", LogLevel::kInfo, 2, true, true, true, true},
      {"negative_vlog_keeps_2", LogLevel::kUnspecified, -1, true, true, true, true},
  };
  // A level of 0 or less leaves the verbosity as it is, so the cases start from none and the
  // program's verbosity is put back after them.
  const int verbosity_before = google::SetVLOGLevel("*", 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp(absl::StrCat(c.name, ".log"));
    const std::string traced = tmp(absl::StrCat(c.name, ".traced.log"));
    LoggingOptions options = both_files(path, traced);
    options.level = c.level;
    options.vlog_level = c.vlog_level;
    init_logging(options);
    ::testing::internal::CaptureStderr();
    LOG(INFO) << "info-line";
    LOG(WARNING) << "warning-line";
    VLOG(1) << "vlog1-line";
    VLOG(2) << "vlog2-line";
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Standard error and both files follow the one level.
    const auto count_err = [&err](const std::string& text) {
      int n = 0;
      for (absl::string_view line : absl::StrSplit(err, '\n')) {
        n += absl::StrContains(line, text) ? 1 : 0;
      }
      return n;
    };
    for (const auto& [text, want] :
         {std::pair{"info-line", c.info}, std::pair{"warning-line", c.warning},
          std::pair{"vlog1-line", c.vlog1}, std::pair{"vlog2-line", c.vlog2}}) {
      SCOPED_TRACE(text);
      EXPECT_EQ(count_lines(path, text), want ? 1 : 0);
      EXPECT_EQ(count_lines(traced, text), want ? 1 : 0);
      EXPECT_EQ(count_err(text), want ? 1 : 0);
    }
  }
  google::SetVLOGLevel("*", verbosity_before);
}

TEST_F(LoggingInitTest, ReconcilesSinksWithChangedOptions) {
  const std::string a = tmp("a.log"), b = tmp("b.log"), traced = tmp("t.log");
  { std::ofstream(a) << "existing line\n"; }
  init_logging(both_files(a, traced));
  init_logging(both_files(a, traced));  // same paths: sinks and files kept, nothing reinstalled
  EXPECT_EQ(read_lines(a).front(), "existing line");  // appended, never truncated
  EXPECT_EQ(count_lines(a, "Installed plain logfile sink: "), 1);
  EXPECT_EQ(count_lines(a, "Logging initialized from config: "), 2);

  init_logging(both_files(b, traced));  // the plain file moves to b
  LOG(INFO) << "after-move";
  EXPECT_EQ(count_lines(a, "after-move"), 0);
  EXPECT_EQ(count_lines(b, "after-move"), 1);

  LoggingOptions cleared = both_files("", traced);
  init_logging(cleared);
  EXPECT_EQ(count_lines(traced, "Removed plain logfile sink"), 1);

  // Enabled with an empty path, and a path without the switch, both mean no trace-context sink.
  LoggingOptions no_path = both_files(b, "");
  init_logging(no_path);
  LoggingOptions disabled = both_files(b, traced);
  disabled.otel_context_enabled = false;
  init_logging(disabled);
  LOG(INFO) << "untraced";
  EXPECT_EQ(count_lines(traced, "untraced"), 0);
  EXPECT_EQ(count_lines(b, "Removed OTel log sink"), 1);

  // One path for both sinks: both append to it.
  const std::string shared = tmp("shared.log");
  init_logging(both_files(shared, shared));
  LOG(INFO) << "twice";
  EXPECT_EQ(count_lines(shared, "twice"), 2);

  // An unopenable file warns and drops its lines without failing.
  const std::string missing_dir = tmp("no/such/dir.log");
  init_logging(both_files(missing_dir, shared));
  EXPECT_EQ(count_lines(shared, "PlainFileLogSink failed to open file: " + missing_dir), 1);
}

}  // namespace
}  // namespace marrowgate::common
