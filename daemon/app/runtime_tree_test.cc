/*
 * Drives the runtime tree functions, the local key loader and the socket path selection against
 * real directories, links, locks, signals and child processes. The fixture gives a test its own
 * scratch directory and runtime root, and the environment variables it changes are put back at the
 * end. Most tests walk a table of rows that plant a state on disk, call one function, then compare
 * the status code, the message and what is left on disk. What would harm the test process itself,
 * such as a fatal signal or a private mount of /tmp, happens in a forked child that reports
 * through its exit or a pipe.
 */
#include "daemon/app/runtime_tree.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/hex.h"
#include "daemon/app/local_capability_key.h"
#include "daemon/app/local_handle_socket_path.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

namespace fs = std::filesystem;

// A fresh directory under TEST_TMPDIR, with MARROWGATE_HOME pointing into it; the environment
// variables the tests touch are restored afterwards.
class RuntimeTreeTest : public ::testing::Test {
 protected:
  // The directory is named after the test, so a rerun finds what the last run left; it is cleared
  // here because TearDown leaves it in place. TEST_TMPDIR must be set, since a path cannot be
  // built from a null pointer.
  void SetUp() override {
    base_ = fs::path(std::getenv("TEST_TMPDIR")) /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(base_);
    fs::create_directories(base_);
    // Saved before anything below changes them. An unset variable is kept as nullopt, distinct
    // from one set to the empty string, so that TearDown can unset it again.
    for (const char* name : {"MARROWGATE_HOME", "HOME", "MARROWGATE_INSTANCE"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    // Only the name is set; base_/home does not exist until a call such as resolve_host_dir
    // creates it with its parents.
    setenv("MARROWGATE_HOME", (base_ / "home").c_str(), 1);
    // An inherited instance name would send socket discovery to a session directory instead of the
    // daemon's own.
    unsetenv("MARROWGATE_INSTANCE");
  }
  void TearDown() override {
    // gtest runs this after a failed ASSERT in the test body too, so one test's environment does
    // not reach the next.
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  // Uses lstat, so a link reports its own mode and not its target's. The mask 07777 drops the file
  // type but keeps the sticky bit, which tells 01777 from 0777.
  static mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // A file that cannot be opened gives the empty string, the same as an empty file; tests that
  // must tell the two apart check existence separately.
  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path base_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// resolve_runtime_root only reads the environment, so roots such as /srv/mg need not exist and are
// not created. An empty variable counts as unset: with MARROWGATE_HOME "" and HOME "/home/u" the
// result is "/home/u/.marrowgate".
TEST_F(RuntimeTreeTest, RuntimeRootComesFromMarrowgateHomeThenHome) {
  struct Case {
    const char* name;
    const char* marrowgate_home;  // null: unset
    const char* home;
    std::string want;  // empty: the HOME error
  };
  const Case cases[] = {
      {"override", "/srv/mg", "/home/u", "/srv/mg"},
      {"relative_override_kept", "rel/mg", "/home/u", "rel/mg"},
      {"empty_override_uses_home", "", "/home/u", "/home/u/.marrowgate"},
      {"neither", nullptr, nullptr, ""},
      {"both_empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or unset in each row, so neither SetUp's value nor the previous row's
    // carries over.
    c.marrowgate_home ? setenv("MARROWGATE_HOME", c.marrowgate_home, 1)
                      : unsetenv("MARROWGATE_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    absl::StatusOr<fs::path> root = resolve_runtime_root();
    if (c.want.empty()) {
      ASSERT_FALSE(root.ok());
      EXPECT_EQ(root.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(root.status().message(), "HOME is not set; cannot resolve MarrowGate runtime root");
      // The error of the root passes up through resolve_runtime_dir before any file is touched;
      // there is no fallback to the current directory.
      EXPECT_FALSE(resolve_daemon_id("").ok());
    } else {
      ASSERT_TRUE(root.ok()) << root.status();
      EXPECT_EQ(root->string(), c.want);
    }
  }
}

// Trimming comes before the join and the replacement after it. A blank machine id therefore adds
// no trailing "-", and "a/b" with "m" becomes "a_b-m". A failed gethostname ignores the machine id
// altogether.
TEST(HostIdTest, JoinsNameAndMachineIdWithSlashesReplaced) {
  struct Case {
    const char* name;
    bool ok;
    const char* host;
    const char* machine;
    const char* want;
  };
  const Case cases[] = {
      {"both", true, "a/b", "m", "a_b-m"},
      {"machine_id_trimmed", true, "h", "  m1\t\n", "h-m1"},
      {"no_machine_id", true, "a\\b", "", "a_b"},
      {"blank_machine_id", true, "h", " \n", "h"},
      {"empty_host_name", true, "", "m", "unknown-m"},
      {"gethostname_failed", false, "", "m", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compose_host_id(c.ok, c.host, c.machine), c.want);
  }
  // The real value depends on the machine, so only the promise that it is never empty can be
  // checked; an empty one would drop a level out of the path under "hosts".
  EXPECT_FALSE(compute_host_id().empty());
}

// The mode is checked after refusals as well as successes: an existing directory is judged as it
// stands and not repaired, so 0777 is still 0777 after the error.
TEST_F(RuntimeTreeTest, PrivateDirectoryRulesForNewAndExistingDirectories) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing_mode;  // nothing: the directory does not exist yet
    absl::StatusCode want;
    const char* message_prefix;
    mode_t mode_after;
  };
  const Case cases[] = {
      {"created_private", std::nullopt, absl::StatusCode::kOk, "", 0700},
      {"existing_0755_kept", 0755, absl::StatusCode::kOk, "", 0755},
      {"world_writable", 0777, absl::StatusCode::kPermissionDenied,
       "local handle parent dir is world-writable without sticky bit: ", 0777},
      {"sticky_world_writable", 01777, absl::StatusCode::kOk, "", 01777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two parents are missing as well as the leaf, so the created_private row also covers the
    // creation of the whole chain.
    const fs::path dir = base_ / c.name / "nested" / "leaf";
    if (c.existing_mode) {
      fs::create_directories(dir);
      // The mode is set by chmod because create_directories applies the umask: under a umask of
      // 022 a wanted 0777 would come out as 0755 and the row would be accepted.
      ASSERT_EQ(chmod(dir.c_str(), *c.existing_mode), 0);
    }
    absl::Status status = ensure_private_directory(dir);
    EXPECT_EQ(status.code(), c.want) << status;
    EXPECT_EQ(std::string(status.message()),
              c.want == absl::StatusCode::kOk ? "" : absl::StrCat(c.message_prefix, dir.string()));
    EXPECT_EQ(mode_of(dir), c.mode_after);
  }

  const fs::path file = base_ / "a_file";
  std::ofstream(file) << "x";
  // lstat finds the file, so nothing is created; the O_DIRECTORY open then fails and a second
  // lstat turns that failure into the "not a directory" message.
  absl::Status not_dir = ensure_private_directory(file);
  EXPECT_EQ(not_dir.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(not_dir.message(), "local handle parent is not a directory: " + file.string());
  // mkdir reports EEXIST for a regular file as well, so the refusal comes from the shared check
  // that follows and not from mkdir.
  EXPECT_EQ(ensure_private_directory_no_follow(file).code(), absl::StatusCode::kInvalidArgument);

  if (geteuid() == 0) {  // only root can hand a directory to another user
    const fs::path foreign = base_ / "foreign";
    fs::create_directories(foreign);
    // The uid only has to differ from the effective one. Root can still open the directory, so the
    // call gets as far as the owner check.
    ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
    absl::Status status = ensure_private_directory(foreign);
    EXPECT_EQ(status.code(), absl::StatusCode::kPermissionDenied);
    EXPECT_EQ(status.message(),
              "local handle parent dir not owned by daemon uid: " + foreign.string());
  }
}

TEST_F(RuntimeTreeTest, SharedPlaceDirectoryIsNeverFollowedThroughALink) {
  const fs::path target = base_ / "target";
  fs::create_directories(target);
  chmod(target.c_str(), 0700);
  const fs::path link = base_ / "link";
  fs::create_directory_symlink(target, link);
  // mkdir fails with EEXIST on the link and that is tolerated; the O_NOFOLLOW open is what stops
  // it. The lstat after the failed open gives the clear message in place of a bare errno.
  absl::Status status = ensure_private_directory_no_follow(link);
  EXPECT_EQ(status.code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(status.message(), "local handle parent is a symbolic link: " + link.string());
  // The form that creates parents refuses it too, although the link leads to a private directory
  // of ours; and so does every runtime directory built on it.
  status = ensure_private_directory(link);
  EXPECT_EQ(status.code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(status.message(), "local handle parent is a symbolic link: " + link.string());
  const fs::path hosts = base_ / "home" / "hosts";
  fs::create_directories(hosts);
  // A link in place of the host directory is the case that matters in use: the daemon id file, the
  // lock and the daemon directories are all below it.
  fs::create_directory_symlink(target, hosts / compute_host_id());
  EXPECT_EQ(resolve_host_dir().status().code(), absl::StatusCode::kPermissionDenied);
  // Shows that the refusals came before anything was created through either link.
  EXPECT_TRUE(fs::is_empty(target));

  const fs::path fresh = base_ / "fresh";
  EXPECT_TRUE(ensure_private_directory_no_follow(fresh).ok());
  EXPECT_EQ(mode_of(fresh), 0700);
  // mkdir makes one level only, so a missing parent is an error here, where
  // ensure_private_directory would have created it.
  EXPECT_FALSE(ensure_private_directory_no_follow(base_ / "missing_parent" / "x").ok());
}

TEST(PathComponentTest, AllowsOnlySafeNames) {
  // Only an exact "." or ".." is refused, so "..x" passes. Bytes from 0x80 up, as in the UTF-8
  // name, pass because the check compares them as unsigned char; as signed char they would be
  // negative and look like control characters.
  for (const char* ok :
       {"daemon-0123abcd", "a.b_c-d", "..x", "A9", "node 1", "a\\b", "n\xc3\xb6" "de"}) {
    EXPECT_TRUE(validate_path_component("daemon_id", ok).ok()) << ok;
  }
  // The control characters are tested at both ends of the range: tab and newline lie below 0x20,
  // and 0x7f is refused by its own comparison.
  for (const char* bad : {"", ".", "..", "a/b", "../x", "/x", "x\n", "a\tb", "a\x7f"}) {
    absl::Status status = validate_path_component("daemon_id", bad);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << bad;
  }
}

TEST_F(RuntimeTreeTest, IdFileHoldsExactlyTheIdAndIsReplacedWhole) {
  const fs::path file = base_ / "runtime" / "daemon_id";
  // The parent directory does not exist yet; the write creates it through
  // ensure_private_directory, hence the 0700 expected below.
  ASSERT_TRUE(write_daemon_id_file(file, "first-id").ok());
  EXPECT_EQ(contents(file), "first-id");
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_EQ(mode_of(file.parent_path()), 0700);

  ASSERT_TRUE(write_daemon_id_file(file, "id2").ok());  // shorter: nothing of the old id remains
  EXPECT_EQ(contents(file), "id2");
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
            1);  // no temporary file is left beside it

  // A write cut off part-way (here by the file size limit, as by a crash or a full disk) leaves
  // the old id whole: rewritten in place, the file would hold a prefix of the new one.
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  struct sigaction ignore = {}, previous = {};
  // Passing the size limit raises SIGXFSZ, whose default action ends the process. Ignored, the
  // signal is dropped and the write fails with an error that the call can return.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit small = limit;
  // Only the soft limit is lowered. The hard limit stays, so an unprivileged process may raise the
  // soft one again afterwards. Four bytes are fewer than the nine of "longer-id", so the write
  // cannot finish.
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const absl::Status cut = write_daemon_id_file(file, "longer-id");
  // The limit and the signal action are put back before the results are checked, because the limit
  // holds for any regular file this process writes, test output included.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &previous, nullptr), 0);
  EXPECT_FALSE(cut.ok());
  EXPECT_EQ(contents(file), "id2");
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
            1);

  // A bare file name has no parent to make private, so the call returns before it touches the
  // disk.
  EXPECT_EQ(write_daemon_id_file("daemon_id", "x").message(),
            "daemon_id file path missing parent directory");
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order; sorting makes the result comparable with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// A process that ends while the id is being written (here by the file size limit's SIGXFSZ, which
// the kernel raises inside the write, as a SIGTERM of start-up may come) leaves no temporary file:
// the signal waits until the temporary file is removed and then ends the process as it would have.
TEST_F(RuntimeTreeTest, AWriteEndedByASignalLeavesNoTemporaryFile) {
  const fs::path dir = base_ / "runtime";
  fs::create_directories(dir);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The default action of SIGXFSZ also dumps core; a zero limit keeps a core file from being
    // written.
    const struct rlimit no_core = {0, 0};
    const struct rlimit small = {4, RLIM_INFINITY};
    // An ignored signal stays ignored across fork and exec, so the default action is set
    // explicitly in case the test was started with SIGXFSZ ignored.
    signal(SIGXFSZ, SIG_DFL);
    // Status 3 marks a failed set-up; the parent prints it when the child turns out not to have
    // died by a signal.
    if (setrlimit(RLIMIT_CORE, &no_core) != 0 || setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(3);
    (void)write_daemon_id_file(dir / "daemon_id", "daemon-0123456789abcdef");
    // Reached only if the signal did not end the child, and then the WIFSIGNALED assertion fails.
    // _exit skips the exit handlers and stream buffers copied from the parent.
    _exit(0);
  }
  int wait_status = 0;
  ASSERT_EQ(waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(wait_status)) << "exit status " << WEXITSTATUS(wait_status);
  // The signal becomes pending inside the write and is delivered when write_daemon_id_file
  // restores the old mask, by which time the temporary file is gone.
  EXPECT_EQ(WTERMSIG(wait_status), SIGXFSZ);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{}) << "left beside the id file";
}

// Start-up removes the temporary files of id writes that never finished when their writer is gone
// (no such process, or this process's own pid, which an earlier process had), and nothing else: a
// live process's file may be another daemon's write in progress.
TEST_F(RuntimeTreeTest, StartRemovesOnlyTheTemporaryFilesOfGoneWriters) {
  // The same directory that resolve_daemon_id works out for itself below, so the files planted
  // here are the ones it sweeps.
  absl::StatusOr<fs::path> runtime_dir = resolve_runtime_dir();
  ASSERT_TRUE(runtime_dir.ok()) << runtime_dir.status();
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  // The child must be reaped before its pid counts as gone: a zombie still answers kill(pid, 0)
  // with success, and its file would be kept.
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  const pid_t live = fork();
  ASSERT_GE(live, 0);
  if (live == 0) {  // lives until the test closes its end of the pipe
    // The child has its own copy of the write end. Left open, it would keep the read below from
    // ever seeing end of file, and the child would outlive the test's close.
    close(hold[1]);
    char byte;
    (void)!read(hold[0], &byte, 1);
    _exit(0);
  }
  close(hold[0]);
  struct Case {
    std::string name;
    bool removed;
  };
  // The kept names check the strict form "<pid>.<digits>": no counter, text after the counter, a
  // sign before either number, or another file's prefix all make temporary_file_writer return
  // nothing. The signs are caught by the digit check, as SimpleAtoi alone would accept "+" before
  // a pid.
  const Case cases[] = {
      {absl::StrCat("daemon_id.tmp.", gone, ".0"), true},
      {absl::StrCat("daemon_id.tmp.", getpid(), ".7"), true},
      {absl::StrCat("daemon_id.tmp.", live, ".0"), false},
      {absl::StrCat("daemon_id.tmp.", gone), false},
      {absl::StrCat("daemon_id.tmp.", gone, ".0.x"), false},
      {absl::StrCat("daemon_id.tmp.+", gone, ".0"), false},
      {absl::StrCat("daemon_id.tmp.", gone, ".-1"), false},
      {absl::StrCat("capability_key.tmp.", gone, ".0"), false},
  };
  for (const Case& c : cases) std::ofstream(*runtime_dir / c.name) << "d";
  // The sweep runs before the id is written. That order lets a file bearing this process's own pid
  // count as a leftover: no write of its own is under way yet.
  absl::StatusOr<std::string> id = resolve_daemon_id("daemon-configured");
  // The live child is let go only after the sweep, which had to find it running.
  close(hold[1]);
  ASSERT_EQ(waitpid(live, nullptr, 0), live);
  ASSERT_TRUE(id.ok()) << id.status();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(*runtime_dir / c.name), !c.removed);
  }
  EXPECT_EQ(contents(*runtime_dir / "daemon_id"), "daemon-configured");
}

// The code matters to resolve_daemon_id: NotFound makes it generate and store a new id, while any
// other failure is returned and leaves the file alone.
TEST_F(RuntimeTreeTest, IdFileReadTrimsAndTellsMissingFromBroken) {
  const fs::path file = base_ / "daemon_id";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    absl::StatusCode want;
    std::string want_text;  // the id, or the message
  };
  // The long id does not fit the 256-byte read buffer: 1000 bytes need three full reads and one of
  // 232, so the row shows that the pieces are joined.
  const Case cases[] = {
      {"hand_written_newline", std::string("abc\n"), absl::StatusCode::kOk, "abc"},
      {"long_id", std::string(1000, 'x'), absl::StatusCode::kOk, std::string(1000, 'x')},
      {"only_blanks", std::string(" \t\n"), absl::StatusCode::kNotFound,
       "daemon_id file empty: " + file.string()},
      {"missing", std::nullopt, absl::StatusCode::kNotFound,
       "daemon_id file not found: " + file.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without the file; the "missing" row depends on it.
    fs::remove(file);
    if (c.content) std::ofstream(file, std::ios::binary) << *c.content;
    absl::StatusOr<std::string> id = read_daemon_id_file(file);
    EXPECT_EQ(id.status().code(), c.want);
    EXPECT_EQ(id.ok() ? *id : std::string(id.status().message()), c.want_text);
  }
  // A link where the file should be is refused, never followed to its target.
  fs::remove(file);
  const fs::path elsewhere = base_ / "elsewhere";
  std::ofstream(elsewhere) << "planted-id";
  fs::create_symlink(elsewhere, file);
  absl::StatusOr<std::string> linked = read_daemon_id_file(file);
  ASSERT_FALSE(linked.ok()) << *linked;
  // The O_NOFOLLOW open fails with an errno other than ENOENT, so a planted link is not mistaken
  // for a first start.
  EXPECT_TRUE(absl::StartsWith(linked.status().message(), "open failed for " + file.string()))
      << linked.status();
  // A directory where the file should be cannot be read: that is not a missing id.
  fs::remove(file);
  fs::create_directories(file);
  // Opening a directory for reading succeeds and the first read fails, which is why the message
  // expected below is "read failed" and not "open failed".
  absl::StatusOr<std::string> broken = read_daemon_id_file(file);
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.status().code(), absl::StatusCode::kNotFound);
  EXPECT_TRUE(absl::StartsWith(broken.status().message(), "read failed for " + file.string()))
      << broken.status();
}

TEST_F(RuntimeTreeTest, DaemonIdIsConfiguredReusedOrGenerated) {
  absl::StatusOr<fs::path> runtime_dir = resolve_runtime_dir();
  ASSERT_TRUE(runtime_dir.ok()) << runtime_dir.status();
  const fs::path file = *runtime_dir / "daemon_id";
  EXPECT_EQ(mode_of(*runtime_dir), 0700);
  EXPECT_EQ(mode_of(runtime_dir->parent_path()), 0700);  // the host directory

  absl::StatusOr<std::string> generated = resolve_daemon_id("");
  ASSERT_TRUE(generated.ok()) << generated.status();
  // 7 characters of "daemon-" and 32 hex digits for 16 random bytes make 39.
  ASSERT_EQ(generated->size(), 39u) << *generated;
  EXPECT_TRUE(absl::StartsWith(*generated, "daemon-"));
  // The search starts at index 7, past the prefix, whose own letters are not all hex digits.
  EXPECT_EQ(generated->find_first_not_of("0123456789abcdef", 7), std::string::npos) << *generated;
  EXPECT_EQ(contents(file), *generated);
  EXPECT_EQ(*resolve_daemon_id(""), *generated);  // a second start reuses it
  EXPECT_NE(*generate_daemon_id(), *generate_daemon_id());

  EXPECT_EQ(*resolve_daemon_id("node-7"), "node-7");  // configured: written whatever was there
  EXPECT_EQ(contents(file), "node-7");
  EXPECT_EQ(*resolve_daemon_id(""), "node-7");

  // A file of blanks trims to nothing and is treated like a missing one, so a new id is generated
  // and stored.
  std::ofstream(file, std::ios::trunc) << "  \n";
  absl::StatusOr<std::string> fresh = resolve_daemon_id("");
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(*fresh, "node-7");
  EXPECT_EQ(contents(file), *fresh);

  // Ids become directory names: neither a configured nor a stored one may leave its directory.
  EXPECT_EQ(resolve_daemon_id("../escape").status().code(), absl::StatusCode::kInvalidArgument);
  std::ofstream(file, std::ios::trunc) << "../../x";
  // A stored id that is not a path component is an error and is not replaced by a generated one,
  // so the daemon does not change identity unasked.
  EXPECT_EQ(resolve_daemon_id("").status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(resolve_daemon_runtime_dir("").status().message(),
            "daemon_id is empty; cannot resolve daemon runtime directory");
  // This function only composes the path under the runtime directory; creating the daemon's own
  // directory is left to its callers.
  EXPECT_EQ(*resolve_daemon_runtime_dir("d1"), *runtime_dir / "daemons" / "d1");
  EXPECT_FALSE(fs::exists(*runtime_dir / "daemons" / "d1"));
}

TEST_F(RuntimeTreeTest, LocalKeyIsMadeOwnerOnlyOnTheFirstRunAndKeptForTheNext) {
  absl::StatusOr<fs::path> runtime = resolve_runtime_dir();
  ASSERT_TRUE(runtime.ok()) << runtime.status();
  const fs::path file = local_capability_key_path(*runtime);
  EXPECT_EQ(file, *runtime / "keys" / "capability_token_key");
  absl::StatusOr<CapabilityKey> made = load_or_create_local_capability_key(*runtime);
  ASSERT_TRUE(made.ok()) << made.status();
  EXPECT_EQ(made->version, kLocalCapabilityKeyVersion);
  // The secret is 32 raw bytes, and the file holds it as 64 lower-case hex digits and a newline.
  EXPECT_EQ(made->secret.size(), 32u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(contents(file), common::to_lower_hex(made->secret) + "\n");

  absl::StatusOr<CapabilityKey> kept = load_or_create_local_capability_key(*runtime);
  ASSERT_TRUE(kept.ok()) << kept.status();
  // The second call must load the stored key: a fresh one on each start would not match anything
  // made with the first.
  EXPECT_EQ(kept->secret, made->secret);

  fs::create_directories(base_ / "other");
  absl::StatusOr<CapabilityKey> other = load_or_create_local_capability_key(base_ / "other");
  ASSERT_TRUE(other.ok()) << other.status();
  // A different directory gets a different secret, so the key is neither a built-in constant nor
  // shared between runtime directories.
  EXPECT_NE(other->secret, made->secret);
}

// A key that anyone else could have read or planted is refused, and what is there stays as it is.
TEST_F(RuntimeTreeTest, LocalKeyThatIsNotTheDaemonsAloneIsRefused) {
  // 64 hex digits decode to 32 bytes, a well-formed key; the rows about modes and links can thus
  // be refused only for those reasons.
  const std::string hex(64, 'a');
  const fs::path keys = base_ / "keys";
  const fs::path file = keys / "capability_token_key";
  const auto write = [](const fs::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    // chmod sets the exact mode whatever the umask did at creation. An ASSERT inside the lambda
    // ends the lambda only, not the test.
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> plant;
    absl::StatusCode want;
  };
  // The content rows have private modes, so only the text is at fault: "not_hex" has the right
  // length, "too_short" has 62 valid digits, which is 31 bytes, and an empty file is refused and
  // not filled with a new key.
  const Case cases[] = {
      {"file_readable_by_group", [&] { write(file, hex + "\n", 0640); },
       absl::StatusCode::kPermissionDenied},
      {"directory_open_to_others",
       [&] {
         write(file, hex + "\n", 0600);
         ASSERT_EQ(chmod(keys.c_str(), 0755), 0);
       },
       absl::StatusCode::kPermissionDenied},
      {"file_is_a_link",
       [&] {
         // The link's target is itself a valid private key file, so the link alone is the reason
         // for the refusal.
         write(base_ / "elsewhere", hex + "\n", 0600);
         fs::create_symlink(base_ / "elsewhere", file);
       },
       absl::StatusCode::kPermissionDenied},
      {"directory_is_a_link",
       [&] {
         // The directory is still empty at this point, which fs::remove needs; the link then takes
         // its name.
         fs::remove(keys);
         fs::create_directories(base_ / "elsewhere_dir");
         ASSERT_EQ(chmod((base_ / "elsewhere_dir").c_str(), 0700), 0);
         fs::create_directory_symlink(base_ / "elsewhere_dir", keys);
       },
       absl::StatusCode::kPermissionDenied},
      {"not_hex", [&] { write(file, std::string(64, 'g') + "\n", 0600); },
       absl::StatusCode::kInvalidArgument},
      {"too_short", [&] { write(file, hex.substr(2) + "\n", 0600); },
       absl::StatusCode::kInvalidArgument},
      {"empty", [&] { write(file, "", 0600); }, absl::StatusCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The link targets are removed by name because remove_all on a link deletes the link and does
    // not follow it.
    fs::remove_all(base_ / "elsewhere");
    fs::remove_all(base_ / "elsewhere_dir");
    fs::remove_all(keys);
    ASSERT_TRUE(fs::create_directory(keys));
    ASSERT_EQ(chmod(keys.c_str(), 0700), 0);
    c.plant();
    // Read through a link this is the target's text, and for a missing file it is empty. In the
    // linked directory row it is empty before and after, which shows that no key was created
    // behind the link.
    const std::string before = contents(file);
    absl::StatusOr<CapabilityKey> key = load_or_create_local_capability_key(base_);
    EXPECT_EQ(key.status().code(), c.want) << key.status();
    EXPECT_EQ(contents(file), before);
  }
}

TEST_F(RuntimeTreeTest, StorageRootIsCanonicalExistingDirectory) {
  const fs::path real = base_ / "data";
  fs::create_directories(real);
  fs::create_directory_symlink(real, base_ / "via_link");
  const fs::path file = base_ / "file";
  std::ofstream(file) << "x";

  EXPECT_EQ(*validate_storage_root(base_ / "via_link"), fs::canonical(real));
  // The next call passes a relative path, which is resolved against the working directory; the
  // result must still be absolute.
  fs::current_path(base_);
  EXPECT_EQ(*validate_storage_root("via_link/../data"), fs::canonical(real));

  // weakly_canonical accepts paths that do not exist, so the explicit existence check is what
  // refuses this one.
  absl::StatusOr<fs::path> missing = validate_storage_root(base_ / "nope");
  EXPECT_EQ(missing.status().message(),
            "storage root does not exist: " + (base_ / "nope").string());
  absl::StatusOr<fs::path> not_dir = validate_storage_root(file);
  EXPECT_EQ(not_dir.status().message(), "storage root must be a directory: " + file.string());
}

TEST(SocketPathTest, BoundedFileNameIsTheFnvHashOfTheKey) {
  EXPECT_EQ(bounded_socket_file_name(""), "lh-cbf29ce484222325.sock");
  EXPECT_EQ(socket_path_hash("a"), 0xaf63dc4c8601ec8cULL);  // FNV-1a reference value
  // "lh-" is 3 characters, the hash 16 hex digits and ".sock" 5, which makes 24 whatever the
  // length of the key.
  EXPECT_EQ(bounded_socket_file_name("/some/path").size(), 24u);
  EXPECT_EQ(bounded_socket_file_name("/some/path"), bounded_socket_file_name("/some/path"));
  // The name is the key's own: two daemons whose long socket paths differ in one byte fall back
  // to two sockets, not one.
  const std::string long_path = "/var/lib/marrowgate/" + std::string(120, 'x') + "/lh.sock";
  // The names are written out as literals, so a change to the hash or its formatting fails here
  // even if it stays consistent with itself.
  const struct {
    std::string key;
    const char* name;
  } cases[] = {
      {"a", "lh-af63dc4c8601ec8c.sock"},
      {"foobar", "lh-85944171f73967e8.sock"},  // FNV-1a reference value
      {long_path, "lh-e2ad8ef4c2e5fc2d.sock"},
      {long_path + "2", "lh-12e608e72ccb68ad.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(bounded_socket_file_name(c.key), c.name);
  }
  // The uid in the name gives users who share /tmp separate directories.
  EXPECT_EQ(bounded_socket_tmp_dir(), absl::StrCat("/tmp/marrowgate_lh_", geteuid()));
}

// With every fallback too long and the last-resort directory unusable (a file in its place,
// arranged on a private /tmp in a child process so that the shared one is never touched), the
// selection is refused and names the last failure.
TEST_F(RuntimeTreeTest, SocketPathIsRefusedWhenNoFallbackServes) {
  // Single components of 150 and 120 characters put both paths over the 107-byte limit, however
  // short the scratch directory is.
  const std::string preferred = (base_ / std::string(150, 'x')).string();
  const std::string long_fallback = (base_ / std::string(120, 'd')).string();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    std::string out;
    // Read before unshare: in a new user namespace the ids show as the overflow id until the maps
    // are written.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    // The same ids inside the namespace, so the last-resort directory keeps its name.
    auto write_file = [](const char* path, const std::string& text) {
      std::ofstream out(path);
      out << text;
      // Closed before the check because the text may sit in the stream's buffer until then, and a
      // refused write shows only at the close.
      out.close();
      return !out.fail();
    };
    // The order matters: the kernel lets an unprivileged process write gid_map only after
    // setgroups is denied, and the mounts are made private before the tmpfs covers /tmp so that it
    // does not spread to the parent's namespace. The first failing step ends the chain and the
    // test is skipped.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", absl::StrCat(uid, " ", uid, " 1")) ||
        !write_file("/proc/self/gid_map", absl::StrCat(gid, " ", gid, " 1")) ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/tmp", "tmpfs", 0, nullptr) != 0) {
      out = "skip";
    } else {
      // A regular file now holds the name of the last-resort directory, so that directory can be
      // neither created nor used.
      std::ofstream(bounded_socket_tmp_dir()) << "not a directory";
      std::vector<std::string> fallbacks = {long_fallback};
      absl::StatusOr<std::string> chosen =
          choose_bounded_socket_path(preferred, preferred, fallbacks);
      out = chosen.ok() ? "chosen " + *chosen
                        : absl::StrCat(absl::StatusCodeToString(chosen.status().code()), " ",
                                       chosen.status().message());
    }
    (void)!write(pipe_fds[1], out.data(), out.size());
    _exit(0);
  }
  // The parent's copy of the write end must be closed, or the read loop below would wait for ever
  // for end of file.
  close(pipe_fds[1]);
  std::string got;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0;) got.append(buffer, n);
  close(pipe_fds[0]);
  int wait_status = 0;
  // The pipe is drained first, so the child cannot be stuck in its write while the parent waits
  // for its exit.
  ASSERT_EQ(waitpid(child, &wait_status, 0), child);
  if (got == "skip") GTEST_SKIP() << "no private mount namespace here";
  EXPECT_TRUE(absl::StartsWith(got,
                               "INVALID_ARGUMENT local_handle_socket_path too long or unavailable "
                               "after bounded fallback selection: "))
      << got;
  EXPECT_TRUE(absl::StrContains(got, bounded_socket_tmp_dir())) << got;
}

TEST_F(RuntimeTreeTest, SocketPathKeepsFittingPathsAndFallsBackForLongOnes) {
  // A path of exactly `length` bytes under base_.
  auto path_of_length = [&](size_t length) {
    std::string dir = (base_ / "p").string();
    // One byte goes to the separator, so directory, "/" and name add up to exactly `length`.
    std::string name(length - dir.size() - 1, 's');
    return dir + "/" + name;
  };
  // Guards the subtraction above: with a longer scratch path the unsigned result would wrap round
  // to a huge name length.
  ASSERT_LT((base_ / "p").string().size() + 10, max_unix_socket_path_length());

  // 107 bytes and the terminating NUL fill the 108 bytes of sun_path on Linux, so this is the
  // longest path that is kept as it is.
  const std::string exact = path_of_length(107);
  std::vector<std::string> fallbacks = {(base_ / "uds").string()};
  EXPECT_EQ(*choose_bounded_socket_path(exact, exact, fallbacks), exact);
  EXPECT_EQ(mode_of(base_ / "p"), 0700);  // the parent was created private

  const std::string too_long = path_of_length(108);
  // An empty fallback entry is passed over, and the next one is used.
  fallbacks = {"", (base_ / "uds").string()};
  absl::StatusOr<std::string> chosen = choose_bounded_socket_path(too_long, too_long, fallbacks);
  ASSERT_TRUE(chosen.ok()) << chosen.status();
  EXPECT_EQ(*chosen, (base_ / "uds" / bounded_socket_file_name(too_long)).string());
  // The call adds the per-user directory under /tmp to the caller's list as the last entry, so the
  // vector is changed even when an earlier fallback serves.
  EXPECT_EQ(fallbacks.back(), bounded_socket_tmp_dir());

  absl::StatusOr<std::string> via_root =
      select_bounded_local_handle_socket_path((base_ / std::string(150, 'x')).string());
  ASSERT_TRUE(via_root.ok()) << via_root.status();
  // Without a list from the caller, the first fallback is "uds" under the runtime root.
  EXPECT_EQ(fs::path(*via_root).parent_path(), base_ / "home" / "uds");

  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  const Case refused[] = {
      {"empty", "", "local_handle_socket_path is empty"},
      {"bare_name", "local_handle.sock",
       "local_handle_socket_path must include a parent directory: local_handle.sock"},
      {"too_long", too_long,
       absl::StrCat("local_handle_socket_path is too long for AF_UNIX (len=108, max=107): ",
                    too_long)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    absl::Status status = validate_local_handle_socket_path(c.path);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), c.message);
  }
}

TEST_F(RuntimeTreeTest, DiscoveredSocketLivesInTheSessionOrDaemonDirectory) {
  // A short root keeps the discovered paths within the socket limit.
  const fs::path root = fs::path("/tmp") / absl::StrCat("mgt", getpid());
  fs::remove_all(root);
  setenv("MARROWGATE_HOME", root.c_str(), 1);
  const fs::path host_dir = *resolve_host_dir();

  absl::StatusOr<std::string> daemon_path = auto_discover_local_handle_socket_path("d1");
  ASSERT_TRUE(daemon_path.ok()) << daemon_path.status();
  EXPECT_EQ(*daemon_path, (host_dir / "runtime" / "daemons" / "d1" / "local_handle.sock").string());
  // Unlike resolve_daemon_runtime_dir, discovery does create the daemon's directory, and makes it
  // private.
  EXPECT_EQ(mode_of(host_dir / "runtime" / "daemons" / "d1"), 0700);

  setenv("MARROWGATE_INSTANCE", "abc", 1);
  // The same daemon id as before: a set instance name takes precedence over it.
  absl::StatusOr<std::string> session_path = auto_discover_local_handle_socket_path("d1");
  ASSERT_TRUE(session_path.ok()) << session_path.status();
  EXPECT_EQ(*session_path,
            (host_dir / "sessions" / "abc" / "session" / "local_handle.sock").string());
  EXPECT_EQ(mode_of(host_dir / "sessions" / "abc" / "session"), 0700);

  // The instance name becomes a directory name too, so it is held to the path component rule.
  setenv("MARROWGATE_INSTANCE", "../../x", 1);
  EXPECT_EQ(auto_discover_local_handle_socket_path("d1").status().code(),
            absl::StatusCode::kInvalidArgument);
  // This root lies outside base_, so the next SetUp would not clear it.
  fs::remove_all(root);
}

TEST_F(RuntimeTreeTest, OneHolderOfARuntimeDirectoryAtATime) {
  const fs::path dir = base_ / "runtime";
  fs::create_directories(dir);
  // Both holders are this process, so its own pid is the one expected in the refusal.
  const std::string busy =
      absl::StrCat("another marrowgate-daemon (pid ", getpid(), ") holds ", dir.string());
  {
    absl::StatusOr<RuntimeDirectoryLock> first = RuntimeDirectoryLock::acquire(dir);
    ASSERT_TRUE(first.ok()) << first.status();
    EXPECT_EQ(contents(dir / "daemon.lock"), absl::StrCat(getpid(), "\n"));
    EXPECT_EQ(mode_of(dir / "daemon.lock"), 0600);
    // A moved lock is still held; a second holder is refused with the first one's pid.
    RuntimeDirectoryLock moved = *std::move(first);
    // An flock belongs to the open file description, not to the process, so a second open
    // conflicts even within one process.
    absl::StatusOr<RuntimeDirectoryLock> second = RuntimeDirectoryLock::acquire(dir);
    EXPECT_EQ(second.status().code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_EQ(second.status().message(), busy);
  }
  // Released with its holder; a file naming no pid is named as such.
  std::ofstream(dir / "daemon.lock", std::ios::trunc).close();
  // The lock file stays on disk after the release. Its presence means nothing by itself, so no
  // clean-up is needed before the next holder.
  absl::StatusOr<RuntimeDirectoryLock> again = RuntimeDirectoryLock::acquire(dir);
  ASSERT_TRUE(again.ok()) << again.status();
  // Truncating the file removes the pid but not the lock, which is held on the open file: the next
  // attempt is still refused and has no pid to name.
  std::ofstream(dir / "daemon.lock", std::ios::trunc).close();
  EXPECT_TRUE(
      absl::StrContains(RuntimeDirectoryLock::acquire(dir).status().message(), "(pid unknown)"));

  // A link planted at the lock file's place is refused, never followed.
  const fs::path other = base_ / "other";
  fs::create_directories(other);
  fs::create_symlink(base_ / "elsewhere", other / "daemon.lock");
  EXPECT_FALSE(RuntimeDirectoryLock::acquire(other).ok());
  // The open uses O_CREAT, which through a followed dangling link would have created the target;
  // its absence shows that the link was not followed.
  EXPECT_FALSE(fs::exists(base_ / "elsewhere"));
}

}  // namespace
}  // namespace marrowgate::daemon
