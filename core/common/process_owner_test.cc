#include "core/common/process_owner.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "absl/container/flat_hash_set.h"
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
  EXPECT_EQ(current_owner(child), (ProcessOwner{child, child_start}));
  kill(child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  EXPECT_EQ(process_start_time(child), std::nullopt);
  EXPECT_EQ(current_owner(child), (ProcessOwner{child, std::nullopt}));
  EXPECT_EQ(current_owner(0).start_time, std::nullopt);
  EXPECT_EQ(current_owner(-3).start_time, std::nullopt);
}

// Two processes under one pid are two owners; an owner whose start time is unknown is one of its
// own.
TEST(ProcessOwnerTest, APidAndAStartTimeNameOneProcess) {
  const absl::flat_hash_set<ProcessOwner> owners = {
      {7, 100}, {7, 200}, {7, std::nullopt}, {8, 100}, {7, 100}};
  EXPECT_EQ(owners.size(), 4u);
  EXPECT_EQ(owner_text({7, 100}), "7@100");
  EXPECT_EQ(owner_text({7, std::nullopt}), "7@?");
}

}  // namespace
}  // namespace marrowgate::common
