/*
 * Tests the loader at two levels. Direct calls to the load functions fill local tables from stub
 * libraries and leave the process-wide state alone. The one-time load can happen only once per
 * process, so it is tested through a separate probe program, started anew for each scenario with a
 * chosen library directory, whose output and log are read back from files.
 */
#include "core/communicator/misc/ibv_wrap.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "absl/strings/str_cat.h"
#include "core/common/memory/testing/log_capture.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::misc {
namespace {

namespace fs = std::filesystem;
using common::memory::testing::LogCapture;

// Tells the two -2 failures apart: it is logged when no name opens, and not when a symbol is
// missing.
constexpr char kOpenFailed[] = "failed to open libibverbs.so[.1]";

// Samples entries from across the lookup order. get_device_list and query_port are resolved before
// query_qp, so when that symbol is missing they are null only if the loader cleared the table
// again.
bool all_null(const VerbsApi& api) {
  return api.get_device_list == nullptr && api.query_port == nullptr && api.reg_mr == nullptr &&
         api.reg_dmabuf_mr == nullptr && api.fork_init == nullptr && api.post_send == nullptr;
}

TEST(LoadIbvSymbolsTest, FailureModesOfTheLoader) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    int want;
    int open_warnings;
    bool has_dmabuf;
  };
  // The first and second cases both want -2 but differ in warnings, 1 against 0. In the third, the
  // failed first name must log nothing because the second one opens.
  const Case cases[] = {
      {"no_library_opens",
       {"/nonexistent/libibverbs.so", "/nonexistent/libibverbs.so.1"},
       -2,
       1,
       false},
      {"required_symbol_missing", {MG_STUB_VERBS_WITHOUT_QUERY_QP}, -2, 0, false},
      {"second_name_opens", {"/nonexistent/libibverbs.so", MG_STUB_VERBS_FULL}, 0, 0, true},
      {"optional_dmabuf_missing", {MG_STUB_VERBS_WITHOUT_DMABUF}, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so a warning from one case is not counted in the next.
    LogCapture logs;
    VerbsApi api;
    EXPECT_EQ(load_ibv_symbols(&api, c.names), c.want);
    EXPECT_EQ(logs.count(kOpenFailed), c.open_warnings);
    if (c.want != 0) {
      EXPECT_TRUE(all_null(api));
    } else {
      EXPECT_NE(api.query_qp, nullptr);
      EXPECT_NE(api.post_send, nullptr);
      EXPECT_NE(api.poll_cq, nullptr);
      EXPECT_EQ(api.reg_dmabuf_mr != nullptr, c.has_dmabuf);
    }
  }

  Mlx5Api mlx5;
  EXPECT_EQ(load_mlx5dv_symbols(&mlx5, {"/nonexistent/libmlx5.so"}), -1);
  EXPECT_EQ(load_mlx5dv_symbols(&mlx5, {MG_STUB_MLX5}), 1);  // opened, entries missing
  EXPECT_EQ(mlx5.query_qp_lag_port, nullptr);
  EXPECT_EQ(mlx5.modify_qp_lag_port, nullptr);
}

// A file that cannot be opened yields an empty string, which then fails the caller's text
// comparisons.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs the probe program in its own process with `dir` (when not empty) first on the library
// path, so the process-wide one-time load meets the chosen libraries.
struct ProbeRun {
  std::string out;
  std::string err;
};
// Both output files have fixed names and are overwritten by each run, so runs must follow one
// another; the contents are read before returning. The library path is set as a prefix of the
// command and so affects only the probe.
ProbeRun run_probe(const std::string& dir, const std::string& arg) {
  const fs::path tmp = std::getenv("TEST_TMPDIR") ? std::getenv("TEST_TMPDIR") : "/tmp";
  const fs::path out = tmp / "probe.out";
  const fs::path err = tmp / "probe.err";
  std::string command;
  if (!dir.empty()) command = absl::StrCat("LD_LIBRARY_PATH=", dir, " ");
  absl::StrAppend(&command, MG_IBV_PROBE, " ", arg, " >", out.string(), " 2>", err.string());
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return {read_file(out), read_file(err)};
}

// Copies each source library to the file name given as the second of its pair, so a stub can take
// a name that the default lists try. Overwriting lets a directory left by an earlier run be
// reused.
fs::path library_dir(const std::string& name,
                     std::vector<std::pair<std::string, std::string>> files) {
  const fs::path tmp = std::getenv("TEST_TMPDIR") ? std::getenv("TEST_TMPDIR") : "/tmp";
  const fs::path dir = tmp / name;
  fs::create_directories(dir);
  for (const auto& [from, to] : files) {
    fs::copy_file(from, dir / to, fs::copy_options::overwrite_existing);
  }
  return dir;
}

TEST(EnsureIbvLoadedTest, LoadsOnceAndWrappersFollowTheResult) {
  {
    SCOPED_TRACE("stub library loads");
    const fs::path dir =
        library_dir("full", {{MG_STUB_VERBS_FULL, "libibverbs.so"}, {MG_STUB_MLX5, "libmlx5.so"}});
    const ProbeRun run = run_probe(dir.string(), "stub");
    // The mlx5 load answers 1 although the stub lacks the entries, so the later port change prints
    // the not-initialized text and returns -1.
    EXPECT_EQ(run.out,
              "ensure=0\nagain=0\ndevice_list=0\ncount=0\nnull_list=1\nquery_port=-2\nmlx5=1\n"
              "lib wrapper not initialized.\nmodify_lag=-1\n");
    // The library's code is stored into errno before the warning is written.
    EXPECT_NE(run.err.find("Call to ibv_query_port failed: Invalid argument [22]"),
              std::string::npos)
        << run.err;
  }
  {
    SCOPED_TRACE("stub library lacks a required symbol");
    const fs::path dir =
        library_dir("partial", {{MG_STUB_VERBS_WITHOUT_QUERY_QP, "libibverbs.so"}});
    const ProbeRun run = run_probe(dir.string(), "");
    // The repeated -2 is the saved result, and the -3 shows that the wrapper found a cleared table
    // rather than a half-filled one.
    EXPECT_NE(run.out.find("ensure=-2\nagain=-2\nquery_port=-3\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("lib wrapper not initialized."), std::string::npos);
    EXPECT_EQ(run.err.find(kOpenFailed), std::string::npos);  // a missing symbol is silent
  }
  {
    SCOPED_TRACE("the host's own library finds no device");
    // An empty directory leaves the library path as it is, so this needs a libibverbs installed on
    // the host and no RDMA device present.
    const ProbeRun run = run_probe("", "");
    EXPECT_NE(run.out.find("ensure=0\nagain=0\ndevice_list=0\ncount=0\n"), std::string::npos)
        << run.out << run.err;
  }
}

}  // namespace
}  // namespace marrowgate::communicator::misc
