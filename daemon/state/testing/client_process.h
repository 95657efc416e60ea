#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// A client process running a test helper (fork and exec), by default the local_handle_client
// helper. Its standard input and output are pipes to the test; the destructor kills and reaps it
// when still running.
class ClientProcess {
 public:
#ifdef MG_LOCAL_HANDLE_CLIENT
  // `uid` >= 0: the child switches to that uid (and its gid) before exec; needs root.
  ClientProcess(const std::vector<std::string>& args, int uid = -1)
      : ClientProcess(std::string(MG_LOCAL_HANDLE_CLIENT), args, uid) {}
#endif
  ClientProcess(const std::string& program, const std::vector<std::string>& args, int uid = -1) {
    int to_child[2], from_child[2];
    EXPECT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {  // only async-signal-safe calls until exec
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      if (uid >= 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(3);
      execv(argv[0], argv.data());
      _exit(4);
    }
    close(to_child[0]);
    close(from_child[1]);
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
  }

  pid_t pid() const { return pid_; }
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
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
};

}  // namespace marrowgate::daemon::testing
