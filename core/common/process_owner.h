#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace marrowgate::common {

// A process as the daemon keeps state for it: its pid together with the time the process started
// (field 22 of /proc/<pid>/stat, clock ticks since boot). A pid alone names whichever process holds
// it now, and the kernel hands a dead process's pid to the next one; with its start time it names
// one process for the whole of that process's life. State kept for one owner lives and dies with
// that process: a later process under the same pid is another owner.
//
// The start time is none when it could not be read (the process had gone, or /proc is not
// mounted): such an owner is one of its own, equal only to another that could not be read either.
struct ProcessOwner {
  int32_t pid = 0;
  std::optional<uint64_t> start_time;

  bool operator==(const ProcessOwner&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const ProcessOwner& owner) {
    return H::combine(std::move(h), owner.pid, owner.start_time);
  }
};

// "<pid>@<start time>", or "<pid>@?" when the start time is unknown (for log lines and messages).
std::string owner_text(const ProcessOwner& owner);

// The start time in the text of a /proc/<pid>/stat file; none when it holds none.
std::optional<uint64_t> start_time_in_stat(std::string_view stat);
// The start time of process `pid`; none when it cannot be read (no such process, or /proc not
// mounted, or no descriptor free to read it with).
std::optional<uint64_t> process_start_time(int32_t pid);
// The process that `pid` names now, as the owner of what it is about to make. Pids of 0 or less
// name no process: their owner carries no start time.
ProcessOwner current_owner(int32_t pid);

}  // namespace marrowgate::common
