/*
 * Runs the real daemon binary as a child process and tells tests what it does. TestDaemon::start
 * writes a configuration into a fresh directory, and launch_ starts a DaemonProcess on it, reads
 * the ports from the log and /proc, and polls until the daemon is READY. DaemonProcess forks and
 * execs, and a reader thread gathers standard error into lines guarded by mu_, which the waiting
 * and searching methods share. An exit is reaped once, in wait_exit, and its status kept. Helpers
 * fake the host's memory size, write a small safetensors model and raise the descriptor limit.
 */
#include "tests/support/daemon_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "core/common/host_address.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"

extern char** environ;

namespace marrowgate::testing {
namespace {

namespace fs = std::filesystem;

// The variables glog and gRPC read their verbosity, thresholds and destinations from. A daemon
// under test logs as its configuration says, whatever the shell that runs the suite has set: a
// GLOG_v=2 left in a developer's shell adds lines the log tests count, a GLOG_minloglevel drops
// the lines they wait for. A test that wants one passes it in `env`.
bool logging_variable(std::string_view name) {
  // GLOG_ matches as a prefix, the other names in full.
  return name.starts_with("GLOG_") || name == "GOOGLE_LOG_DIR" || name == "GRPC_VERBOSITY" ||
         name == "GRPC_TRACE";
}

// The socket inodes among the open descriptors of `pid`.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> out;
  const std::string fd_dir = absl::StrCat("/proc/", pid, "/fd");
  DIR* dir = opendir(fd_dir.c_str());
  // A process that is gone or unreadable yields an empty set, so listening_tcp_ports then finds no
  // ports.
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[128];
    const ssize_t len =
        readlink(absl::StrCat(fd_dir, "/", entry->d_name).c_str(), target, sizeof(target) - 1);
    const absl::string_view link(target, len > 0 ? len : 0);
    if (absl::StartsWith(link, "socket:[") && absl::EndsWith(link, "]")) {
      // Cuts the number out of the link text: "socket:[12345]" has 14 characters, so 5 are taken
      // from position 8, giving "12345".
      out.emplace(link.substr(8, link.size() - 9));
    }
  }
  closedir(dir);
  return out;
}

// Waits up to `timeout` for `fd` to become readable; false on timeout.
bool wait_readable(int fd, absl::Duration timeout) {
  pollfd pfd{fd, POLLIN, 0};
  const int ms = static_cast<int>(absl::ToInt64Milliseconds(timeout));
  int n;
  do {
    // poll takes a negative timeout as waiting forever, so a deadline already past is turned into
    // 0, which checks once and returns.
    n = poll(&pfd, 1, ms < 0 ? 0 : ms);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// What a child writes to enter a host memory view, made before the fork.
struct MemoryViewText {
  std::string uid_map, gid_map, meminfo;
};

// Each map line reads "inside outside count": user 1000 gives "1000 1000 1", one id mapped to
// itself.
MemoryViewText memory_view_text(const fs::path& meminfo) {
  return {absl::StrCat(geteuid(), " ", geteuid(), " 1\n"),
          absl::StrCat(getegid(), " ", getegid(), " 1\n"), meminfo.string()};
}

// The text goes out in a single write, because the kernel accepts an id map just once and whole; a
// short write counts as failure.
bool write_proc_file(const char* path, const char* text, size_t size) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool whole = write(fd, text, size) == static_cast<ssize_t>(size);
  close(fd);
  return whole;
}

// Enters new user and mount namespaces with the ids mapped to themselves, /proc/meminfo bound to
// the view's file and an empty tmpfs on /sys/fs/cgroup. Only async-signal-safe calls: it runs
// between fork and exec. False when a step is refused.
bool enter_memory_view(const MemoryViewText& view) {
  // A new user namespace lets an unprivileged process mount in its own mount namespace. The kernel
  // refuses this to a process with several threads, but a freshly forked child has one.
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  // An unprivileged process must deny setgroups before it may write gid_map, so the order of these
  // writes matters.
  if (!write_proc_file("/proc/self/setgroups", "deny", 4) ||
      !write_proc_file("/proc/self/uid_map", view.uid_map.data(), view.uid_map.size()) ||
      !write_proc_file("/proc/self/gid_map", view.gid_map.data(), view.gid_map.size())) {
    return false;
  }
  // Nothing mounted here reaches the test's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // The bind covers /proc/meminfo for this process and its descendants, and it survives the exec.
  if (mount(view.meminfo.c_str(), "/proc/meminfo", nullptr, MS_BIND, nullptr) != 0) return false;
  // The empty tmpfs hides the host's cgroup files. A host without that directory has nothing to
  // hide, so ENOENT is accepted.
  if (mount("none", "/sys/fs/cgroup", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 &&
      errno != ENOENT) {
    return false;
  }
  return true;
}

// The first line of a sanitizer's report: "==<pid>==ERROR: AddressSanitizer: ..." (LeakSanitizer
// alike) or UndefinedBehaviorSanitizer's "<file>:<line>:<column>: runtime error: ...".
// A log line of the daemon's own ("E20260101 ...") is never one.
bool starts_sanitizer_report(absl::string_view line) {
  // A severity letter followed by a digit marks a log line, so a daemon message that merely quotes
  // "runtime error: " does not count as a report.
  const bool log_line = line.size() > 1 && absl::StrContains("IWEF", line[0]) &&
                        isdigit(static_cast<unsigned char>(line[1]));
  return !log_line && ((absl::StartsWith(line, "==") && absl::StrContains(line, "==ERROR: ")) ||
                       absl::StrContains(line, ": runtime error: "));
}

// How many lines of a daemon's standard error a failed test shows.
constexpr size_t kFailureTailLines = 60;

// Whole megabytes print as MB and the rest as KB, so 2097152 gives "2MB" and 1572864 gives
// "1536KB". Sizes should be multiples of 1024, since the division drops the remainder.
std::string human_bytes(uint64_t bytes) {
  if (bytes % (1024 * 1024) == 0) return absl::StrCat(bytes / (1024 * 1024), "MB");
  return absl::StrCat(bytes / 1024, "KB");
}

}  // namespace

const char* daemon_binary() { return MG_DAEMON_BINARY; }

// Looks for the sanitizer's handler in the test's own process, so the answer fits the daemon when
// both are built with the same sanitizers.
bool daemon_checks_dynamic_types() {
  return dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss") != nullptr;
}

fs::path fresh_test_dir(const std::string& name) {
  const char* root = std::getenv("TEST_TMPDIR");
  const fs::path dir = fs::path(root != nullptr ? root : "/tmp") / name;
  // Whatever an earlier run left under this name is deleted, so two users of one name in the same
  // root would wipe each other's files.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The tables under /proc/<pid>/net list the sockets of the whole network namespace, so rows are
// matched to the process by inode. The set sorts the ports and merges one that appears in both
// tables.
std::vector<uint16_t> listening_tcp_ports(pid_t pid) {
  const std::set<std::string> inodes = socket_inodes(pid);
  std::set<uint16_t> ports;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(absl::StrCat("/proc/", pid, "/net/", table));
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      const std::vector<std::string> f = absl::StrSplit(line, ' ', absl::SkipEmpty());
      // State 0A is LISTEN, and field 9 is the socket's inode.
      if (f.size() < 10 || f[3] != "0A" || !inodes.contains(f[9])) continue;
      const size_t colon = f[1].rfind(':');
      uint32_t port = 0;
      // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 8080.
      if (colon != std::string::npos && absl::SimpleHexAtoi(f[1].substr(colon + 1), &port)) {
        ports.insert(static_cast<uint16_t>(port));
      }
    }
  }
  return {ports.begin(), ports.end()};
}

std::string routable_host_address() {
  std::string host = common::first_up_ipv4_address();
  return absl::StartsWith(host, "127.") ? "" : host;
}

// Tries the view in a forked child, because the test process itself could not leave the namespaces
// again. A refused step shows as exit status 1.
bool host_memory_view_supported() {
  const fs::path meminfo = fresh_test_dir("host-memory-view-probe") / "meminfo";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child binds it.
  std::ofstream(meminfo) << meminfo_reporting(uint64_t{1} << 40);
  const MemoryViewText view = memory_view_text(meminfo);
  const pid_t pid = fork();
  // _exit skips the exit handlers and buffered output that the child copied from the test process.
  if (pid == 0) _exit(enter_memory_view(view) ? 0 : 1);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Copies the host's own meminfo and rewrites three totals, so other fields keep their real values.
// For 8 GiB the rewritten lines say 8388608 kB.
std::string meminfo_reporting(uint64_t bytes) {
  std::ifstream in("/proc/meminfo");
  std::string out, line;
  while (std::getline(in, line)) {
    for (const char* field : {"MemTotal:", "MemFree:", "MemAvailable:"}) {
      if (absl::StartsWith(line, field)) line = absl::StrCat(field, " ", bytes / 1024, " kB");
    }
    absl::StrAppend(&out, line, "\n");
  }
  return out;
}

// ---- DaemonProcess ----

DaemonProcess::DaemonProcess(const fs::path& home, std::vector<std::string> args, Env env,
                             const fs::path& meminfo, uint64_t descriptor_limit,
                             uint64_t file_size_limit) {
  // Everything the child needs is built here: between fork and exec only async-signal-safe
  // calls are allowed (the test process has other threads).
  std::vector<std::string> env_text;
  // MARROWGATE_HOME is set anew below; MARROWGATE_INSTANCE is dropped from the inherited
  // environment unless `env` supplies it.
  std::set<std::string> replaced = {"MARROWGATE_HOME", "MARROWGATE_INSTANCE"};
  for (const auto& [name, value] : env) replaced.insert(name);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (!replaced.contains(std::string(name)) && !logging_variable(name)) {
      env_text.emplace_back(entry);
    }
  }
  env_text.push_back("MARROWGATE_HOME=" + home.string());
  for (const auto& [name, value] : env) {
    // kUnset removes an inherited variable without giving the child a new value, since its name is
    // already in `replaced`.
    if (value != kUnset) env_text.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  // envp points into the strings of env_text, which must not grow or change from here until the
  // exec.
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(daemon_binary())};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const MemoryViewText view = memory_view_text(meminfo);
  const bool in_view = !meminfo.empty();
  // Soft and hard limits are both set, so an unprivileged daemon cannot raise its limit again.
  const rlimit descriptors{static_cast<rlim_t>(descriptor_limit),
                           static_cast<rlim_t>(descriptor_limit)};
  rlimit file_size{};
  EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &file_size), 0);
  // The hard limit stays as inherited and caps the soft one, since setrlimit refuses a soft limit
  // above the hard limit.
  file_size.rlim_cur = std::min(static_cast<rlim_t>(file_size_limit), file_size.rlim_max);
  struct sigaction ignore_file_size {};
  // An ignored signal stays ignored across exec, so a write beyond the limit fails with EFBIG
  // instead of killing the daemon.
  ignore_file_size.sa_handler = SIG_IGN;

  int fds[2];
  // Both ends close on exec, so the daemon keeps just the copy placed on its standard error.
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], STDERR_FILENO);  // dup2 clears close-on-exec on the copy
    // The exit status tells which step failed before the daemon ran: 125 for the memory view, 126
    // for a limit, 127 for the exec. The view comes before the descriptor limit because entering
    // it opens files.
    if (in_view && !enter_memory_view(view)) _exit(125);
    if (descriptor_limit > 0 && setrlimit(RLIMIT_NOFILE, &descriptors) != 0) _exit(126);
    if (file_size_limit > 0 && (sigaction(SIGXFSZ, &ignore_file_size, nullptr) != 0 ||
                                setrlimit(RLIMIT_FSIZE, &file_size) != 0)) {
      _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its write end, or the reader would not see the end of output when the
  // daemon exits.
  close(fds[1]);
  out_fd_ = fds[0];
  EXPECT_GT(pid_, 0);
  // A kernel without this call leaves -1 here, and wait_exit then polls instead.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  reader_ = std::thread([this] { read_output_(); });
}

DaemonProcess::~DaemonProcess() {
  // A daemon still running is killed and reaped here, so no child outlives its object.
  if (pid_ > 0 && status_ == kRunning) {
    kill(pid_, SIGKILL);
    wait_exit();
  }
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
  if (pidfd_ >= 0) close(pidfd_);
  // The report is gathered after the reader has been joined, when the lines are complete. A report
  // fails the test by itself; otherwise the tail of the output is printed for a test that has
  // failed already.
  if (const std::string report = sanitizer_report_(); !report.empty()) {
    ADD_FAILURE() << "marrowgate-daemon pid " << pid_ << " wrote a sanitizer report:\n" << report;
  } else if (::testing::Test::HasFailure()) {
    absl::MutexLock lock(&mu_);
    // With 150 lines the tail starts at index 90; with 60 or fewer it starts at 0.
    const size_t from = lines_.size() > kFailureTailLines ? lines_.size() - kFailureTailLines : 0;
    std::cerr << "---- marrowgate-daemon pid " << pid_ << ": the last " << lines_.size() - from
              << " of " << lines_.size() << " lines of its standard error ----\n";
    for (size_t i = from; i < lines_.size(); ++i) std::cerr << lines_[i];
    std::cerr << "---- end of marrowgate-daemon pid " << pid_ << " ----" << std::endl;
  }
}

std::string DaemonProcess::sanitizer_report_() const {
  std::string report;
  {
    absl::MutexLock lock(&mu_);
    const auto first = std::find_if(lines_.begin(), lines_.end(), [](const std::string& line) {
      return starts_sanitizer_report(line);
    });
    // The report runs from its first line to the end of the output, including log lines written in
    // between.
    for (auto line = first; line != lines_.end(); ++line) report += *line;
  }
  // With log_path set, a sanitizer writes its report to "<log_path>.<pid>" instead.
  for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* options = std::getenv(variable);
    if (options == nullptr) continue;
    // Options are separated by colons or spaces: "log_path=/tmp/a:detect_leaks=1" for pid 42 leads
    // to "/tmp/a.42". A file that does not exist adds nothing.
    for (absl::string_view option : absl::StrSplit(options, absl::ByAnyChar(": "))) {
      if (!absl::ConsumePrefix(&option, "log_path=")) continue;
      std::ifstream in(absl::StrCat(option, ".", pid_));
      std::stringstream text;
      text << in.rdbuf();
      absl::StrAppend(&report, text.str());
    }
  }
  return report;
}

void DaemonProcess::read_output_() {
  // Holds the unfinished line between reads: after "ab\ncd" arrives, "ab\n" is stored and "cd"
  // waits for the next chunk.
  std::string partial;
  char buf[4096];
  while (true) {
    const ssize_t n = read(out_fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t start = 0, end;
    // The lock is taken after the blocking read, so searches are not held up while the daemon is
    // silent.
    absl::MutexLock lock(&mu_);
    while ((end = partial.find('\n', start)) != std::string::npos) {
      lines_.push_back(partial.substr(start, end + 1 - start));
      start = end + 1;
    }
    partial.erase(0, start);
    output_cv_.SignalAll();
  }
  absl::MutexLock lock(&mu_);
  // A last line without a newline is kept too, before the end is announced to waiters.
  if (!partial.empty()) lines_.push_back(partial);
  output_ended_ = true;
  output_cv_.SignalAll();
}

// The position in the output persists between calls, and lines passed over are not searched again.
// Callers must therefore look for messages in the order the daemon logs them; count() searches
// from the beginning.
bool DaemonProcess::read_until(const std::string& needle, absl::Duration timeout) {
  const absl::Time deadline = absl::Now() + timeout;
  absl::MutexLock lock(&mu_);
  while (true) {
    for (; next_line_ < lines_.size(); ++next_line_) {
      if (absl::StrContains(lines_[next_line_], needle)) {
        last_match_ = lines_[next_line_++];
        return true;
      }
    }
    // The end of output is checked under the same lock as the scan, so no line can arrive unseen
    // between the two. WaitWithDeadline answers true once the deadline has passed.
    if (output_ended_ || output_cv_.WaitWithDeadline(&mu_, deadline)) return false;
  }
}

// A zero timeout asks for the current state without waiting, as serving() does.
bool DaemonProcess::wait_output_end(absl::Duration timeout) {
  absl::MutexLock lock(&mu_);
  const auto ended = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return output_ended_; };
  return mu_.AwaitWithTimeout(absl::Condition(&ended), timeout);
}

// Waits for the exit, reaps the child and joins the reader, so the collected output is complete
// afterwards. Later calls return the kept status. A daemon ended by a signal, or killed here for
// running too long, gives -1.
int DaemonProcess::wait_exit(absl::Duration timeout) {
  if (status_ != kRunning) return status_;
  bool exited = false;
  if (pidfd_ >= 0) {
    // A pidfd becomes readable when the process exits, but this does not reap it; waitpid below
    // does.
    exited = wait_readable(pidfd_, timeout);
  } else {  // kernels without pidfd_open: a bounded poll of the child's state
    const absl::Time give_up = absl::Now() + timeout;
    int raw = 0;
    while (!exited && absl::Now() < give_up) {
      const pid_t done = waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        // This waitpid has already reaped the child, so the status is set here and the blocking
        // wait below is skipped.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        exited = true;
      } else {
        absl::SleepFor(absl::Milliseconds(5));
      }
    }
  }
  if (!exited) {
    ADD_FAILURE() << "marrowgate-daemon pid " << pid_ << " still running after " << timeout
                  << "; killed";
    kill(pid_, SIGKILL);
  }
  if (status_ == kRunning) {
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    // `exited` is false after a timeout, so the result is -1 even if the daemon exits normally
    // just before the kill.
    status_ = exited && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // A daemon ended by a signal it did not log (SIGKILL from outside, a signal without a
    // handler) would otherwise leave its test no trace of how it ended.
    if (WIFSIGNALED(raw)) {
      std::cerr << "marrowgate-daemon pid " << pid_ << " ended by signal " << WTERMSIG(raw)
                << " (" << strsignal(WTERMSIG(raw)) << ")" << std::endl;
    }
  }
  // The output ends once the last holder of the pipe is gone; the daemon forks no helpers.
  if (reader_.joinable()) reader_.join();
  return status_;
}

void DaemonProcess::signal(int sig) {
  // Once the child is reaped its pid may belong to another process, so no signal is sent then.
  if (status_ == kRunning) kill(pid_, sig);
}

int DaemonProcess::count(const std::string& needle) const {
  absl::MutexLock lock(&mu_);
  int n = 0;
  // Counts matching lines, so a line holding the text twice adds 1.
  for (const std::string& l : lines_) n += absl::StrContains(l, needle) ? 1 : 0;
  return n;
}

std::vector<std::string> DaemonProcess::errors() const {
  absl::MutexLock lock(&mu_);
  std::vector<std::string> out;
  for (const std::string& l : lines_) {
    // Picks log lines of severity E, a letter followed by a digit, and leaves out the fake CUDA
    // notice, which is no error of the test.
    if (l.size() > 1 && l[0] == 'E' && isdigit(static_cast<unsigned char>(l[1])) &&
        !absl::StrContains(l, "MARROWGATE FAKE CUDA ENABLED")) {
      out.push_back(l);
    }
  }
  return out;
}

std::string DaemonProcess::all() const {
  absl::MutexLock lock(&mu_);
  return absl::StrJoin(lines_, "");
}

std::string DaemonProcess::last_line() const {
  absl::MutexLock lock(&mu_);
  return last_match_;
}

// ---- TestDaemon ----

absl::StatusOr<std::unique_ptr<TestDaemon>> TestDaemon::start(Setup setup) {
  std::unique_ptr<TestDaemon> daemon(new TestDaemon());
  daemon->dir_ = fresh_test_dir(setup.name);
  daemon->storage_root_ = daemon->dir_ / "storage";
  fs::create_directories(daemon->storage_root_);
  // A socket address holds at most 107 bytes; a long test directory gets a short one in /tmp.
  std::string socket_dir = (daemon->dir_ / "lh").string();
  // The 16 covers the 13 characters of "/handles.sock" with 3 to spare: a directory of 91
  // characters is kept, one of 92 moves to /tmp.
  if (socket_dir.size() + 16 > 107) {
    char short_dir[] = "/tmp/mg-dh-XXXXXX";
    if (mkdtemp(short_dir) == nullptr) return absl::InternalError("mkdtemp failed");
    socket_dir = short_dir;
    daemon->socket_dir_ = socket_dir;  // removed with the daemon
  } else {
    fs::create_directories(socket_dir);
    // Gives the directory the owner-only access that mkdtemp gives the short one.
    fs::permissions(socket_dir, fs::perms::owner_all);
  }
  daemon->socket_path_ = socket_dir + "/handles.sock";

  // The pool sizes follow from the lanes: 3 lanes need 4 x 4 buffers of 64KB, written as 1MB, and
  // 2 lanes need 768KB. Sections are kept by name so that the steps below can add to them.
  const uint32_t lanes = setup.tcp_lanes;
  // The start-up checks: comm_gpu holds (lanes + 1) x 4 buffers per flow, comm_cpu 4.
  std::map<std::string, std::string> sections = {
      {"server", absl::StrCat("  listen: {host: 127.0.0.1, port: ", setup.listen_port,
                              "}\n"
                              "  p2p_listen: {host: 127.0.0.1, port: 0}\n"
                              "  num_threads: 4\n"
                              "  storage_path: ",
                              daemon->storage_root_.string(), "\n")},
      {"engine", absl::StrCat("  artifact_chunk_bytes: ", human_bytes(kChunkBytes),
                              "\n  streaming_buffer_chunks: 2\n")},
      {"communicator", absl::StrCat("  transport: {tcp_conn_count: ", lanes, "}\n")},
      {"pinned_memory",
       absl::StrCat("  classes:\n    - {name: engine, slice_bytes: ", human_bytes(kChunkBytes),
                    ", pool_bytes: ", human_bytes(8 * kChunkBytes),
                    "}\n    - {name: comm_gpu, slice_bytes: 64KB, pool_bytes: ",
                    human_bytes((lanes + 1) * 4 * 64 * 1024),
                    "}\n    - {name: comm_cpu, slice_bytes: 64KB, pool_bytes: 256KB}\n")},
      {"lifecycle", absl::StrCat("  handle_leases:\n    local_handle_socket_path: ",
                                 daemon->socket_path_, "\n")},
  };
  if (!setup.global_store_address.empty()) {
    const size_t colon = setup.global_store_address.rfind(':');
    sections["high_availability"] =
        absl::StrCat("  enabled: true\n  global_store_endpoints: [{host: ",
                     setup.global_store_address.substr(0, colon),
                     ", port: ", setup.global_store_address.substr(colon + 1), "}]\n");
  }
  if (!setup.capability_secret.empty()) {
    // The secret may hold arbitrary bytes, so it is written as base64.
    sections["capability_tokens"] = absl::StrCat(
        "  active: {version: 1, secret: ", absl::Base64Escape(setup.capability_secret), "}\n");
  }
  if (setup.shard_home_eligible.has_value()) {
    sections["capability_directory"] = absl::StrCat(
        "  enabled: true\n  shard_home_eligible: ", *setup.shard_home_eligible ? "true" : "false",
        "\n");
  }
  // Extra lines join the end of an existing section or begin a new one; they must bring their own
  // indentation and newline.
  for (const auto& [name, lines] : setup.section_lines) sections[name] += lines;
  std::string config;
  // A base configuration replaces the sections built above, including what the setup's global
  // store, secret and section lines added. The daemon id and `edit` still apply to it.
  if (setup.base) {
    config = setup.base(daemon->storage_root_, daemon->socket_path_);
  } else {
    for (const auto& [name, lines] : sections) absl::StrAppend(&config, name, ":\n", lines);
  }
  if (!setup.daemon_id.empty()) absl::StrAppend(&config, "daemon_id: ", setup.daemon_id, "\n");
  if (setup.edit) config = setup.edit(std::move(config));
  daemon->config_ = config;
  const fs::path config_path = daemon->dir_ / "daemon.yaml";
  std::ofstream(config_path) << config;

  const bool backend_named = std::any_of(setup.env.begin(), setup.env.end(), [](const auto& e) {
    return e.first == "MARROWGATE_CUDA_BACKEND";
  });
  // Without an explicit choice in `env`, the daemon runs on the fake CUDA backend and needs no
  // GPU.
  if (!backend_named) setup.env.emplace_back("MARROWGATE_CUDA_BACKEND", "fake");
  daemon->env_ = std::move(setup.env);
  daemon->flags_ = std::move(setup.flags);
  // Without a memory size meminfo_ stays empty, and DaemonProcess then enters no memory view.
  if (setup.host_memory_bytes.has_value()) {
    daemon->meminfo_ = daemon->dir_ / "meminfo";
    std::ofstream(daemon->meminfo_) << meminfo_reporting(*setup.host_memory_bytes);
  }
  daemon->listen_port_ = setup.listen_port;
  daemon->descriptor_limit_ = setup.descriptor_limit;
  MG_RETURN_IF_ERROR(daemon->launch_(setup.start_timeout));
  return daemon;
}

// Starts the daemon on the files already written, for a first start and a restart alike. The order
// of the waits follows the log: the P2P line is read before the listening line, since read_until
// does not go back.
absl::Status TestDaemon::launch_(absl::Duration timeout) {
  // The new process may listen on another port, so a channel to the old one is dropped.
  channel_.reset();
  std::vector<std::string> args = {"--config=" + (dir_ / "daemon.yaml").string()};
  args.insert(args.end(), flags_.begin(), flags_.end());
  process_ = std::make_unique<DaemonProcess>(dir_ / "home", std::move(args), env_, meminfo_,
                                             descriptor_limit_);
  DaemonProcess& process = *process_;
  const auto failed = [&](const std::string& what) {
    // A daemon that refuses to start logs why and exits: wait a little for its last word.
    std::string exit;
    // Waiting for the exit comes after the output has ended, so a daemon that hangs is reported
    // without a status.
    if (process.wait_output_end(absl::Seconds(5))) {
      exit = absl::StrCat(" and exited with status ", process.wait_exit(absl::Seconds(5)));
    }
    const std::vector<std::string> errors = process.errors();
    return absl::FailedPreconditionError(
        absl::StrCat("marrowgate-daemon ", what, exit, "; its errors:\n",
                     errors.empty() ? "(none)\n" : absl::StrJoin(errors, ""), "configuration:\n",
                     config_, "output:\n", process.all()));
  };
  const absl::Time deadline = absl::Now() + timeout;
  if (!process.read_until("Communication engine (config+pools) initialized on ", timeout)) {
    return failed("did not start its communication engine");
  }
  const std::string engine_line = process.last_line();
  const size_t colon = engine_line.rfind(':');
  uint32_t p2p = 0;
  if (!absl::SimpleAtoi(absl::StripAsciiWhitespace(engine_line.substr(colon + 1)), &p2p)) {
    return failed("named no P2P port");
  }
  p2p_port_ = static_cast<uint16_t>(p2p);
  if (!process.read_until("marrowgate-daemon listening on", deadline - absl::Now())) {
    return failed("did not listen");
  }
  port_ = listen_port_;
  if (port_ == 0) {
    std::vector<uint16_t> ports = listening_tcp_ports(process.pid());
    // With port 0 the kernel chose the gRPC port, so it is found by elimination: ports 40123 and
    // 50051 with P2P on 40123 leave 50051. Anything but one remaining port is an error.
    std::erase(ports, p2p_port_);
    if (ports.size() != 1) {
      return failed(absl::StrCat("listens on TCP ports [", absl::StrJoin(ports, ", "),
                                 "] besides P2P port ", p2p_port_));
    }
    port_ = ports[0];
  }
  if (!serving(deadline - absl::Now())) return failed("did not become READY");
  return absl::OkStatus();
}

// The killed daemon is reaped before the new one starts, so both do not use the same directory at
// once. Home, storage and configuration are kept; the timeout applies to the exit and to the start
// separately.
absl::Status TestDaemon::restart_after_kill(absl::Duration timeout) {
  channel_.reset();
  process_->signal(SIGKILL);
  process_->wait_exit(timeout);
  return launch_(timeout);
}

TestDaemon::~TestDaemon() {
  if (process_ != nullptr && !process_->exited()) stop();
  // Just the short directory in /tmp is removed; the test directory stays for inspection until its
  // name is used again.
  if (!socket_dir_.empty()) fs::remove_all(socket_dir_);
}

int TestDaemon::stop(absl::Duration grace) {
  // An idle connection can hold up the daemon's shutdown, so this reference is released first.
  // Stubs that a test still holds keep the channel open.
  channel_.reset();
  process_->signal(SIGTERM);
  return process_->wait_exit(grace);
}

std::string TestDaemon::address() const { return absl::StrCat("127.0.0.1:", port_); }

std::shared_ptr<grpc::Channel> TestDaemon::channel() {
  if (channel_ == nullptr) {
    channel_ = grpc::CreateChannel(address(), grpc::InsecureChannelCredentials());
  }
  return channel_;
}

bool TestDaemon::serving(absl::Duration timeout) {
  namespace v2 = marrowgate::daemon::v2;
  auto stub = v2::StoreDaemonService::NewStub(channel());
  const absl::Time deadline = absl::Now() + timeout;
  // The loop asks at least once, even when the timeout has already run out.
  do {
    grpc::ClientContext context;
    // The call waits for the connection instead of failing at once while the daemon is not yet
    // listening. The cap of 2 seconds for each attempt lets the loop notice a daemon that has
    // died.
    context.set_wait_for_ready(true);
    context.set_deadline(absl::ToChronoTime(std::min(deadline, absl::Now() + absl::Seconds(2))));
    v2::GetServerConfigResponse config;
    const grpc::Status status =
        stub->GetServerConfig(&context, v2::GetServerConfigRequest(), &config);
    if (status.ok() && config.startup_phase() == v2::DAEMON_STARTUP_PHASE_READY) return true;
    if (process_->exited() || process_->wait_output_end(absl::ZeroDuration())) return false;
    // Deferred start-up tasks still running: ask again shortly.
    if (status.ok()) absl::SleepFor(absl::Milliseconds(20));
  } while (absl::Now() < deadline);
  return false;
}

// ---- SafetensorsModel ----

SafetensorsModel write_safetensors_model(const fs::path& dir, uint64_t large_tensor_bytes,
                                         uint32_t seed) {
  using store::loader::testing::FixtureTensor;
  struct File {
    std::string name;
    std::vector<FixtureTensor> tensors;
  };
  // The last number of each entry is the tensor's size and must match its shape: {2, 3} of F32 is
  // 6 x 4 = 24. Without the large tensor the entries add up to 87 bytes.
  const std::vector<File> files = {
      {"model-00001-of-00002.safetensors",
       {{"layers.0.bias", "F32", {3}, 12},
        {"embed.weight", "U8", {static_cast<int64_t>(large_tensor_bytes)}, large_tensor_bytes},
        {"layers.0.norm", "BF16", {5}, 10}}},
      {"model-00002-of-00002.safetensors",
       {{"layers.1.weight", "F16", {3, 3}, 18},
        {"layers.1.mask", "BOOL", {7}, 7},
        {"positions", "I64", {2}, 16},
        {"layers.0.weight", "F32", {2, 3}, 24}}},
  };
  SafetensorsModel model;
  model.dir = dir;
  fs::create_directories(dir);
  for (size_t f = 0; f < files.size(); ++f) {
    // The seed is shifted by the file's index, so each file is written with a seed of its own.
    const std::string data = store::loader::testing::write_safetensors(
        dir / files[f].name, files[f].tensors, seed + static_cast<uint32_t>(f));
    uint64_t at = 0;
    for (const FixtureTensor& t : files[f].tensors) {
      // The returned data holds the tensors back to back in list order, so a running offset finds
      // each one: in the second file they start at 0, 18, 25 and 41.
      model.tensors[t.name] = {files[f].name, t.dtype, t.shape, data.substr(at, t.bytes)};
      at += t.bytes;
      model.total_bytes += t.bytes;
    }
  }
  return model;
}

// Reads lines of the form "GPU 1: name, UUID: abc ..." and gives {1: "abc"}. Lines without these
// parts or without a number as index are skipped, and a later line for the same index wins.
std::map<int, std::string> gpu_uuids_from_log(std::string_view log) {
  std::map<int, std::string> uuids;
  for (absl::string_view line : absl::StrSplit(absl::string_view(log.data(), log.size()), '\n')) {
    const size_t gpu = line.find("GPU ");
    const size_t colon = line.find(": ", gpu);
    constexpr absl::string_view kUuid = ", UUID: ";
    const size_t uuid = line.rfind(kUuid);
    int index = 0;
    if (gpu == absl::string_view::npos || colon == absl::string_view::npos ||
        uuid == absl::string_view::npos || uuid < colon ||
        !absl::SimpleAtoi(line.substr(gpu + 4, colon - gpu - 4), &index)) {
      continue;
    }
    const absl::string_view id = line.substr(uuid + kUuid.size());
    // The id ends at the first space, or at the end of the line when there is none.
    if (!id.empty()) uuids[index] = std::string(id.substr(0, id.find(' ')));
  }
  return uuids;
}

bool descriptors_for(uint64_t count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= count) return true;
  if (limit.rlim_max < count) return false;
  // Raises the soft limit for the whole test process, and it stays raised. Daemons started later
  // inherit it unless they are given a limit of their own.
  limit.rlim_cur = count;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace marrowgate::testing
