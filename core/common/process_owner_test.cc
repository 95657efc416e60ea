#include "core/common/process_owner.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "core/common/testing/pid_reuse.h"
#include "gtest/gtest.h"

namespace marrowgate::common {
namespace {

// Field 22 of /proc/<pid>/stat, counted from the end of the process name, which may hold spaces
// and parentheses of its own.
TEST(ProcessOwnerTest, StartTimeOfAProcess) {
  const std::string fields = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 424242 19 20\n";
  struct Case {
    std::string stat;
    std::optional<uint64_t> start;
  };
  const Case cases[] = {
      {"1234 (serve)" + fields, 424242},
      {"1234 (a) b (c) 9 9)" + fields, 424242},
      {"1234 (serve) S 1 2 3", std::nullopt},
      {"1234 (serve) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 x 19", std::nullopt},
      {"no name", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(start_time_in_stat(c.stat), c.start) << c.stat;
  const std::optional<uint64_t> own = process_start_time(getpid());
  ASSERT_TRUE(own.has_value());
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  const std::optional<uint64_t> child_start = process_start_time(child);
  ASSERT_TRUE(child_start.has_value());
  EXPECT_GE(*child_start, *own);
  EXPECT_EQ(process_start_time(child), child_start);
  EXPECT_EQ(current_owner(child), (ProcessOwner{child, child_start, pidfs_inode(child)}));
  // On pidfs the child's inode is its own, not this process's.
  EXPECT_EQ(pidfs_inode(child).has_value(), pidfs_inodes_available());
  if (pidfs_inodes_available()) {
    EXPECT_NE(pidfs_inode(child), pidfs_inode(getpid()));
  }
  kill(child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  EXPECT_EQ(process_start_time(child), std::nullopt);
  EXPECT_EQ(current_owner(child), (ProcessOwner{child, std::nullopt, std::nullopt}));
  EXPECT_EQ(current_owner(0), (ProcessOwner{0, std::nullopt, std::nullopt}));
  EXPECT_EQ(current_owner(-3), (ProcessOwner{-3, std::nullopt, std::nullopt}));
}

// Two processes under one pid are two owners, within one clock tick too (one start time, two
// inodes); an owner whose start time or inode is unknown is one of its own.
TEST(ProcessOwnerTest, APidWithItsStartTimeAndInodeNameOneProcess) {
  const absl::flat_hash_set<ProcessOwner> owners = {
      {7, 100, std::nullopt}, {7, 200, std::nullopt}, {7, std::nullopt, std::nullopt},
      {8, 100, std::nullopt}, {7, 100, std::nullopt}, {7, 100, 31},
      {7, 100, 32},           {7, 100, 31},           {7, std::nullopt, 31}};
  EXPECT_EQ(owners.size(), 7u);
  EXPECT_EQ(owner_text({7, 100, std::nullopt}), "7@100");
  EXPECT_EQ(owner_text({7, std::nullopt, std::nullopt}), "7@?");
  EXPECT_EQ(owner_text({7, 100, 31}), "7@100#31");
}

// Whether two readings are one process: any field both know that differs says no, one that
// agrees (and none that differs) says yes; with nothing known to both, nothing can tell.
TEST(ProcessOwnerTest, WhetherTwoReadingsAreOneProcess) {
  constexpr std::nullopt_t none = std::nullopt;
  struct Case {
    const char* name;
    ProcessOwner a, b;
    std::optional<bool> same;
  };
  const Case cases[] = {
      {"all agree", {7, 100, 31}, {7, 100, 31}, true},
      {"within one tick: inodes differ", {7, 100, 31}, {7, 100, 32}, false},
      {"a later start", {7, 100, 31}, {7, 101, 31}, false},
      {"another pid", {7, 100, 31}, {8, 100, 31}, false},
      {"start times only", {7, 100, none}, {7, 100, 31}, true},
      {"inodes only", {7, none, 31}, {7, 100, 31}, true},
      {"start times only, differing", {7, 100, none}, {7, 101, 32}, false},
      {"nothing known to both", {7, 100, none}, {7, none, 31}, none},
      {"nothing known at all", {7, none, none}, {7, none, none}, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_process(c.a, c.b), c.same);
    EXPECT_EQ(same_process(c.b, c.a), c.same);
  }
}

// On pidfs (a file system of its own) a process descriptor's inode names its process, the same
// however often it is opened; elsewhere descriptors share one inode and an owner carries none.
TEST(ProcessOwnerTest, APidfsInodeNamesOneProcessForTheBoot) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_FALSE(is_pidfs_descriptor(pipe_fds[0]));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  const int own = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  ASSERT_GE(own, 0);
  EXPECT_EQ(is_pidfs_descriptor(own), pidfs_inodes_available());
  const std::optional<uint64_t> own_inode = pidfd_inode(own);
  close(own);
  EXPECT_EQ(pidfs_inode(getpid()), own_inode);
  EXPECT_EQ(current_owner(getpid()).pidfs_inode, own_inode);
  EXPECT_EQ(pidfs_inode(0), std::nullopt);
  EXPECT_EQ(own_inode.has_value(), pidfs_inodes_available());
}

// A real process under a dead one's pid, started within the same clock tick: the same pid and
// start time, and still another owner. (By pid and start time alone the two were one owner, and
// the newcomer inherited what the dead one held.)
TEST(ProcessOwnerTest, AProcessUnderADeadOnesPidWithinOneTickIsAnotherOwner) {
  if (!pidfs_inodes_available()) GTEST_SKIP() << "no pidfs: the start time is all there is";
  testing::PidReusedWithinATick reused;
  if (!reused.skip_reason().empty()) GTEST_SKIP() << reused.skip_reason();
  EXPECT_EQ(reused.newcomer().pid, reused.dead().pid);
  EXPECT_EQ(reused.newcomer().start_time, reused.dead().start_time);
  EXPECT_NE(reused.newcomer(), reused.dead());
  EXPECT_EQ(same_process(reused.dead(), current_owner(reused.pid())), false);
  EXPECT_EQ(same_process(reused.newcomer(), current_owner(reused.pid())), true);
}

}  // namespace
}  // namespace marrowgate::common
