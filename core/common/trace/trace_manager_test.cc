/*
 * Tests the span records, the summary table, the trace file names and the export to disk. The
 * first tests use their own TraceManager with a hand-driven clock, so durations are exact. The
 * export tests must go through the process-wide instance, because write_chrome_trace reads from
 * it, and so they remove their traces and reset the export directory before they end. Failures are
 * checked through captured log text, as the export returns no status.
 */
#include "core/common/trace/trace_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/common/memory/testing/log_capture.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace marrowgate::common::trace {
namespace {

// Shared by the tests and never reset; they depend on differences, not on the absolute time.
absl::Time fake_now = absl::FromUnixSeconds(1000);
absl::Time fake_clock() { return fake_now; }
// Goes through microseconds to keep fractions: 1.2 ms advances the clock by 1200 us.
void advance_ms(double ms) { fake_now += absl::Microseconds(ms * 1000); }

std::string summary(TraceManager& manager, const std::string& a, const std::string& r) {
  std::ostringstream out;
  manager.render_summary(a, r, out);
  return out.str();
}

TEST(TraceManagerTest, SummaryAggregatesEndedSpansAndIgnoresOpenOnes) {
  TraceManager manager(&fake_clock);
  size_t first = manager.begin_span("art", "req", "load");
  advance_ms(1.2);
  manager.end_span("art", "req", first);
  size_t second = manager.begin_span("art", "req", "load");
  advance_ms(2.6);
  manager.end_span("art", "req", second);
  advance_ms(10);
  manager.end_span("art", "req", second);  // a second end keeps the first duration
  // Gets id 2, which makes 3 the first invalid id below. Being open, it adds no row to the table.
  manager.begin_span("art", "req", "still-open");
  manager.end_span("art", "req", 3);  // one past the end: logged, nothing changes

  const std::string rule(57, '-');
  // 1.2 + 2.6 gives the total of 3.8 and the average of 1.9. The spans follow each other directly,
  // so the wall time is also 3.8, printed without decimals as 4. The 10 ms after the second end
  // count nowhere.
  EXPECT_EQ(summary(manager, "art", "req"),
            "[TRACE] art (req=req) SUMMARY\n"
            "stage                        calls   total(ms)    avg(ms)\n" +
                rule + "\n" + "load                             2         3.8        1.9\n" + rule +
                "\n" + "TOTAL" + std::string(40, ' ') + "4 ms\n");
}

TEST(TraceManagerTest, EdgeShapesOfTheSummary) {
  TraceManager manager(&fake_clock);
  EXPECT_EQ(summary(manager, "a", "r"), "No trace data for replica: a (request_id=r)\n");

  // A trace with only an open span still prints the header and a zero total, unlike a trace with
  // no spans.
  manager.begin_span("open", "", "copy");
  const std::string rule(57, '-');
  EXPECT_EQ(summary(manager, "open", ""),
            "[TRACE] open (req=) SUMMARY\n"
            "stage                        calls   total(ms)    avg(ms)\n" +
                rule + "\n" + rule + "\n" + "TOTAL" + std::string(40, ' ') + "0 ms\n");
  EXPECT_EQ(manager.chrome_trace_json("open", ""), "");

  // A span whose end reads the clock value of its beginning has no duration, so it is still
  // open: left out of both reports until a later end_span measures it.
  const std::string long_name(30, 'x');
  const size_t wide_id = manager.begin_span("wide", "", long_name);
  manager.end_span("wide", "", wide_id);
  EXPECT_EQ(manager.chrome_trace_json("wide", ""), "");
  EXPECT_EQ(summary(manager, "wide", "").find(long_name), std::string::npos);
  advance_ms(1);
  manager.end_span("wide", "", wide_id);
  std::string wide = summary(manager, "wide", "");
  // The 30-character name widens the first column to 32, so the rule is 32 + 33 = 65 dashes.
  EXPECT_NE(wide.find(std::string(65, '-') + "\n"), std::string::npos) << wide;
  // Two columns of padding follow the name, then the count right-aligned in ten.
  EXPECT_NE(wide.find(long_name + "  " + std::string(9, ' ') + "1"), std::string::npos) << wide;
}

TEST(TraceManagerTest, KeepsTheNewest256TracesAndRemovedOnesDoNotCount) {
  TraceManager manager(&fake_clock);
  // Open spans are enough for the "[TRACE]" header. Asking about a missing trace creates an empty
  // one, which may evict another, so the check for the evicted trace comes last.
  auto has_spans = [&](const std::string& a) {
    return summary(manager, a, "").rfind("[TRACE]", 0) == 0;
  };
  manager.begin_span("oldest", "", "s");
  // With "oldest" this makes 256 traces, exactly the limit.
  for (int i = 1; i < 256; ++i) manager.begin_span(absl::StrCat("t", i), "", "s");
  // If the removed key stayed in the creation order, adding t256 would count as the 257th and
  // evict "oldest" too early.
  manager.remove_trace("t1", "");
  manager.begin_span("t256", "", "s");  // 256 traces again
  EXPECT_TRUE(has_spans("oldest"));
  manager.begin_span("t257", "", "s");  // the 257th evicts the oldest created
  // Evicts t2, the oldest one left now that t1 and "oldest" are gone.
  manager.begin_span("t258", "", "s");
  EXPECT_FALSE(has_spans("oldest"));
}

// The stem is the ids as they are, but for the characters a path or a shell reads as its own;
// nothing is cut or added, so the file is found by its ids.
TEST(TraceManagerTest, ChromeTraceFileNamesReplaceOnlyPathAndShellCharacters) {
  struct Case {
    std::string artifact, request, want;
  };
  // The NUL case passes its length of 8, as a plain literal would stop at the NUL. UTF-8 bytes,
  // spaces and newlines pass unchanged, and the 300-character id is not shortened.
  const Case cases[] = {
      {"m/x", "r:1", "m_x+r_1.json"},
      {"mi2:abc", "", "mi2_abc.json"},  // an empty request id adds nothing
      {"a+b", "", "a+b.json"},
      {"a|b\\c*d?e\"f<g>h", "r", "a_b_c_d_e_f_g_h+r.json"},
      {"../../etc/passwd", "", ".._.._etc_passwd.json"},
      {"caf\xc3\xa9 x", "q\n", "caf\xc3\xa9 x+q\n.json"},
      {std::string("x.json\0y", 8), "", "x.json_y.json"},
      {std::string(300, 'a'), "r", std::string(300, 'a') + "+r.json"},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters to keep the 300-character name out of failure messages.
    SCOPED_TRACE(c.want.substr(0, 40));
    EXPECT_EQ(chrome_trace_file_name(c.artifact, c.request), c.want);
  }
}

TEST(TraceManagerTest, WritesChromeTraceFilesWithoutFollowingSymlinks) {
  // A fresh directory, so that no file of an earlier run of this test is found there.
  std::string fresh =
      (std::filesystem::path(std::getenv("TEST_TMPDIR")) / "traces-XXXXXX").string();
  // mkdtemp writes the real name over the X's in place, so the path is read from `fresh` only
  // afterwards.
  ASSERT_NE(mkdtemp(fresh.data()), nullptr);
  const std::filesystem::path dir = fresh;
  set_chrome_trace_dir(dir.string());
  TraceManager& manager = TraceManager::instance();
  // Only its address matters: it stands for a stream and is printed, not dereferenced.
  int stream_marker = 0;
  manager.end_span("m/x", "r:1", manager.begin_span("m/x", "r:1", "host"));
  manager.end_span("m/x", "r:1", manager.begin_span("m/x", "r:1", "H2D/Copy", &stream_marker));
  write_chrome_trace("m/x", "r:1");

  std::ifstream in(dir / "m_x+r_1.json");
  ASSERT_TRUE(in.good());
  nlohmann::json doc = nlohmann::json::parse(in);
  // Events keep the order in which the spans began, so doc[0] is "host" and doc[1] the stream
  // span.
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["ph"], "X");
  EXPECT_EQ(doc[0]["pid"], 1);
  EXPECT_EQ(doc[0]["cat"], "artifact");
  // Times are relative to the earliest ended span, which is this one.
  EXPECT_EQ(doc[0]["ts"], 0.0);
  EXPECT_TRUE(doc[0]["tid"].is_number_unsigned());
  EXPECT_EQ(doc[0]["args"]["request_id"], "r:1");
  EXPECT_FALSE(doc[0]["args"].contains("cuda_stream"));
  const std::string stream_text = doc[1]["args"]["cuda_stream"];
  EXPECT_EQ(stream_text.rfind("0x", 0), 0u);
  // The row is named after the stream, while the host span above has a numeric thread id.
  EXPECT_EQ(doc[1]["tid"], "cuda_stream_" + stream_text);
  manager.remove_trace("m/x", "r:1");

  // A symlink at the file's path is replaced, never written through: its target stays untouched.
  const std::filesystem::path target = dir / "target.txt";
  std::ofstream(target) << "keep";
  const std::filesystem::path evil = dir / chrome_trace_file_name("evil", "");
  // The link sits exactly where the export will write. Opening it for writing would truncate
  // target.txt, so "keep" surviving shows that the link itself was replaced.
  std::filesystem::create_symlink(target, evil);
  manager.end_span("evil", "", manager.begin_span("evil", "", "s"));
  write_chrome_trace("evil", "");
  std::ifstream kept(target);
  std::string content((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(evil));
  manager.remove_trace("evil", "");

  // All spans open: an empty file.
  manager.begin_span("open", "", "s");
  write_chrome_trace("open", "");
  EXPECT_EQ(std::filesystem::file_size(dir / chrome_trace_file_name("open", "")), 0u);
  manager.remove_trace("open", "");
  set_chrome_trace_dir("");
}

TEST(TraceManagerTest, AFailedWriteIsReportedAndNeverCalledSaved) {
  const std::filesystem::path dir = std::filesystem::path(std::getenv("TEST_TMPDIR")) / "failing";
  set_chrome_trace_dir(dir.string());
  // A non-empty directory where the file should go: the replace cannot land there.
  const std::filesystem::path path = dir / chrome_trace_file_name("busy", "r");
  // Also creates the export directory on the way. The child keeps the directory non-empty, so a
  // rename over it fails.
  std::filesystem::create_directories(path / "child");
  TraceManager& manager = TraceManager::instance();
  manager.end_span("busy", "r", manager.begin_span("busy", "r", "s"));
  memory::testing::LogCapture log;
  write_chrome_trace("busy", "r");
  EXPECT_EQ(log.count("[TraceSummary] Chrome trace saved to: "), 0) << log.text();
  // The path followed by ": " shows that the cause comes after the older wording.
  EXPECT_EQ(
      log.count(absl::StrCat("[TraceSummary] Failed to open for writing: ", path.string(), ": ")),
      1)
      << log.text();
  EXPECT_TRUE(std::filesystem::is_directory(path / "child"));
  manager.remove_trace("busy", "r");
  set_chrome_trace_dir("");
}

// An export directory that cannot be made, and a document the serialiser refuses, are logged and
// write no file.
TEST(TraceManagerTest, ExportFailuresAreLoggedAndWriteNothing) {
  const std::filesystem::path root =
      std::filesystem::path(std::getenv("TEST_TMPDIR")) / "export-failures";
  std::filesystem::create_directories(root);
  // A regular file used as a parent directory makes create_directories fail, even when the test
  // runs as root.
  std::ofstream(root / "plain-file") << "x";
  struct Case {
    const char* name;
    std::filesystem::path dir;
    std::string span_name;
    std::string want;
  };
  // The second case can create its directory but fails later: the byte 0xff never occurs in UTF-8,
  // so the serialiser throws before a file is written.
  const Case cases[] = {
      {"dir_under_a_file", root / "plain-file" / "traces", "s",
       absl::StrCat("[TraceSummary] Failed to create chrome trace dir: ",
                    (root / "plain-file" / "traces").string(), ", error: ")},
      {"invalid_utf8_name", root / "traces", "bad\xff",
       "[TraceSummary] Failed to save Chrome trace: "},
  };
  TraceManager& manager = TraceManager::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_chrome_trace_dir(c.dir.string());
    manager.end_span("failing", c.name, manager.begin_span("failing", c.name, c.span_name));
    // Begun after the span calls, right before the export whose messages are counted.
    memory::testing::LogCapture log;
    write_chrome_trace("failing", c.name);
    EXPECT_EQ(log.count(c.want), 1) << log.text();
    EXPECT_EQ(log.count("[TraceSummary] Chrome trace saved to: "), 0) << log.text();
    EXPECT_FALSE(std::filesystem::exists(c.dir / chrome_trace_file_name("failing", c.name)));
    manager.remove_trace("failing", c.name);
  }
  // The directory is process-wide, and an empty one turns the export off for whatever runs next.
  set_chrome_trace_dir("");
}

TEST(ScopedTraceRequestIdTest, RestoresThePreviousOne) {
  set_current_trace_request_id("outer");
  {
    ScopedTraceRequestId scoped("inner");
    EXPECT_EQ(current_trace_request_id(), "inner");
  }
  EXPECT_EQ(current_trace_request_id(), "outer");
  // Clears the thread's id, which would otherwise stay set for later tests on this thread.
  set_current_trace_request_id("");
}

}  // namespace
}  // namespace marrowgate::common::trace
