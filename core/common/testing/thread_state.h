#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace marrowgate::common::testing {

// For tests that must act only once another thread is blocked: whether the kernel reports the
// thread `tid` (of this process) as sleeping. A thread that has exited, or whose state cannot
// be read, is not sleeping.
inline bool thread_is_sleeping(long tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // "tid (comm) state ...": comm may hold spaces and parentheses, so read after the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state == 'S' || state == 'D';
}

}  // namespace marrowgate::common::testing
