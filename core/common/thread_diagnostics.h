#pragma once

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

// Values that diagnostic lines report about the calling thread and the memory it touches.
namespace marrowgate::common {

// Kernel thread id of the calling thread.
inline long thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

// The CPU the calling thread runs on at this moment, -1 when unknown.
inline int current_cpu() { return ::sched_getcpu(); }

// NUMA node of the page holding `addr`; -1 for null or when the kernel cannot say.
inline int numa_node_of(const void* addr) {
  if (addr == nullptr) return -1;
  int node = -1;
  constexpr unsigned long kNodeOfAddr = 1 | 2;  // MPOL_F_NODE | MPOL_F_ADDR
  if (::syscall(SYS_get_mempolicy, &node, nullptr, 0, addr, kNodeOfAddr) != 0) return -1;
  return node;
}

}  // namespace marrowgate::common
