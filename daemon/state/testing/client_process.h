#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "gtest/gtest.h"

// A test target that runs the local_handle_client helper defines MG_LOCAL_HANDLE_CLIENT as its
// path; other helpers are named by their path.

namespace marrowgate::daemon::testing {

// Why this test cannot run a helper under another uid; empty when it can. Switching uid needs
// root; the helper is copied to the system's temporary directory first (the build tree may lie
// in a home that other users cannot enter), so that directory must allow programs to run.
inline std::string other_uid_skip_reason() {
  if (geteuid() != 0) return "needs root to run a client under another uid";
  struct statvfs fs {};
  if (statvfs(P_tmpdir, &fs) != 0) return std::string(P_tmpdir) + " cannot be inspected";
  if ((fs.f_flag & ST_NOEXEC) != 0) return std::string(P_tmpdir) + " is mounted noexec";
  return "";
}

// A client process running a test helper (fork and exec), by default the local_handle_client
// helper. Its standard input and output are pipes to the test; the destructor kills and reaps it
// when still running.
class ClientProcess {
 public:
#ifdef MG_LOCAL_HANDLE_CLIENT
  // `uid` >= 0: the child switches to that uid (and its gid) before exec; needs root (see
  // other_uid_skip_reason). It then runs a copy of the program in a fresh directory of its own.
  ClientProcess(const std::vector<std::string>& args, int uid = -1)
      : ClientProcess(std::string(MG_LOCAL_HANDLE_CLIENT), args, uid) {}
#endif
  ClientProcess(const std::string& program, const std::vector<std::string>& args, int uid = -1) {
    int to_child[2], from_child[2], exec_done[2];
    EXPECT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    // Closed in the child by its exec (or its exit): until then the child holds a copy of every
    // descriptor of this process, its connections to the daemon among them, so a caller check
    // made meanwhile could find this process's connection under the child's pid.
    EXPECT_EQ(pipe2(exec_done, O_CLOEXEC), 0);
    std::vector<std::string> all = {uid >= 0 ? stage_for_other_uid_(program) : program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {  // only async-signal-safe calls until exec
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      // Root's supplementary groups go too: the child is that user and nothing more.
      if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
        _exit(3);
      }
      execv(argv[0], argv.data());
      _exit(4);
    }
    close(to_child[0]);
    close(from_child[1]);
    close(exec_done[1]);
    wait_for_eof_(exec_done[0]);
    close(exec_done[0]);
    stdin_ = to_child[1];
    stdout_ = from_child[0];
  }
  ~ClientProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      reap();
    }
    if (!staged_dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(staged_dir_, ignored);
    }
  }

  pid_t pid() const { return pid_; }
  // The read end of the child's standard output.
  int stdout_fd() const { return stdout_; }
  void send_line(const std::string& text) {
    const std::string data = text + "\n";
    EXPECT_EQ(write(stdin_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // The key=value lines up to "ready" (bounded wait).
  std::map<std::string, std::string> read_report() {
    std::string text;
    while (!absl::StrContains(text, "ready\n")) {
      pollfd pfd{stdout_, POLLIN, 0};
      if (poll(&pfd, 1, 30000) <= 0) break;
      char buf[512];
      const ssize_t n = read(stdout_, buf, sizeof(buf));
      if (n <= 0) break;
      text.append(buf, n);
    }
    std::map<std::string, std::string> report;
    for (absl::string_view line : absl::StrSplit(text, '\n')) {
      std::pair<std::string, std::string> kv = absl::StrSplit(line, absl::MaxSplits('=', 1));
      if (!kv.first.empty()) report[kv.first] = kv.second;
    }
    return report;
  }
  void close_stdin() {
    close(stdin_);
    stdin_ = -1;
  }
  void kill_and_reap() {
    kill(pid_, SIGKILL);
    reap();
  }
  void reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  // Reads `fd` until its end (bounded wait): the child has exec'd or exited by then.
  static void wait_for_eof_(int fd) {
    char buf[64];
    while (true) {
      pollfd pfd{fd, POLLIN, 0};
      const int ready = poll(&pfd, 1, 30000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        ADD_FAILURE() << "the client process neither exec'd nor exited within 30 s";
        return;
      }
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
  }
  // Copies `program` into a fresh 0755 directory beneath the system's temporary directory, which
  // every user can traverse, and answers the copy's path.
  std::string stage_for_other_uid_(const std::string& program) {
    std::string dir = std::string(P_tmpdir) + "/mg-client-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp beneath " << P_tmpdir << ": errno " << errno;
      return program;
    }
    staged_dir_ = dir;
    const std::filesystem::path copy =
        std::filesystem::path(dir) / std::filesystem::path(program).filename();
    std::error_code error;
    std::filesystem::copy_file(program, copy, error);
    EXPECT_FALSE(error) << "copying " << program << ": " << error.message();
    EXPECT_EQ(chmod(dir.c_str(), 0755), 0);
    EXPECT_EQ(chmod(copy.c_str(), 0755), 0);
    return copy.string();
  }

  std::string staged_dir_;  // the copy's directory, removed with the process
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
};

}  // namespace marrowgate::daemon::testing
