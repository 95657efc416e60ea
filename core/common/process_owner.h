#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace marrowgate::common {

// A process as the daemon keeps state for it: its pid together with what tells one process under
// that pid from the next. A pid alone names whichever process holds it now, and the kernel hands a
// dead process's pid to the next one. The time the process started (field 22 of /proc/<pid>/stat)
// counts clock ticks of 10 ms, so a process that takes a dead one's pid within the same tick reads
// the same start time. Where the kernel gives every process descriptor an inode of its own for the
// whole boot (pidfs), that inode names the process exactly, and the owner carries it too: read by
// opening a process descriptor, asking its inode and closing it again (no descriptor is held).
//
// Either is none when it could not be read (the process had gone, /proc is not mounted, no
// descriptor was free, or the kernel has no pidfs). Equality and hashing take all three fields, so
// an owner is a key of its own; whether two readings of a pid are one process is same_process's
// question, which an unknown field leaves open rather than answers.
struct ProcessOwner {
  int32_t pid = 0;
  std::optional<uint64_t> start_time;
  std::optional<uint64_t> pidfs_inode;

  bool operator==(const ProcessOwner&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const ProcessOwner& owner) {
    return H::combine(std::move(h), owner.pid, owner.start_time, owner.pidfs_inode);
  }
  // How test failures show an owner: its owner_text.
  friend void PrintTo(const ProcessOwner& owner, std::ostream* out);
};

// "<pid>@<start time>", "?" for an unknown start time, followed by "#<inode>" when the pidfs
// inode is known (for log lines and messages).
std::string owner_text(const ProcessOwner& owner);

// The start time in the text of a /proc/<pid>/stat file; none when it holds none.
std::optional<uint64_t> start_time_in_stat(std::string_view stat);
// The start time of process `pid`; none when it cannot be read (no such process, or /proc not
// mounted, or no descriptor free to read it with).
std::optional<uint64_t> process_start_time(int32_t pid);

// Whether `fd` is a process descriptor on pidfs, whose inode is unique for the boot (an older
// kernel makes every process descriptor the one shared anonymous inode).
bool is_pidfs_descriptor(int fd);
// Whether this kernel's process descriptors live on pidfs; found once, from one of this process.
bool pidfs_inodes_available();
// The inode of the process descriptor `fd`; none without pidfs, or when it cannot be read.
std::optional<uint64_t> pidfd_inode(int fd);
// The pidfs inode of the process that `pid` names now; none without pidfs, for pids of 0 or less,
// or when no descriptor can be opened for the pid (no such process, or none free).
std::optional<uint64_t> pidfs_inode(int32_t pid);

// The process that `pid` names now, as the owner of what it is about to make. Pids of 0 or less
// name no process: their owner carries neither start time nor inode.
ProcessOwner current_owner(int32_t pid);

// Whether `a` and `b` name one process: false for other pids, or when a field both know differs
// (a pidfs inode, a start time); true when at least one known field agrees and none differs; none
// when no field is known to both, so that nothing can tell. Readings of one live process never
// differ, and a process under a dead one's pid differs in its inode even within one clock tick.
std::optional<bool> same_process(const ProcessOwner& a, const ProcessOwner& b);

}  // namespace marrowgate::common
