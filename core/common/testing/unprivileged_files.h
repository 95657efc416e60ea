#pragma once

#include <sys/fsuid.h>

#include <cstdlib>
#include <filesystem>

namespace marrowgate::common::testing {

// While alive, the calling thread's file-system uid and gid are those of an unprivileged user
// ("nobody"), so that a file's mode holds even for a test run as root (the capabilities that
// override modes do not apply to a non-zero file-system uid). Other threads are not affected.
class AsUnprivilegedFileUser {
 public:
  static constexpr int kNobody = 65534;
  AsUnprivilegedFileUser() : saved_gid_(setfsgid(kNobody)), saved_uid_(setfsuid(kNobody)) {}
  ~AsUnprivilegedFileUser() {
    setfsuid(saved_uid_);
    setfsgid(saved_gid_);
  }
  AsUnprivilegedFileUser(const AsUnprivilegedFileUser&) = delete;
  AsUnprivilegedFileUser& operator=(const AsUnprivilegedFileUser&) = delete;

 private:
  const int saved_gid_;
  const int saved_uid_;
};

// Lets others search every directory from `dir` up to the test's TEST_TMPDIR (inclusive), so that
// an unprivileged user reaches `dir`.
inline void let_others_reach(const std::filesystem::path& dir) {
  const char* tmp = std::getenv("TEST_TMPDIR");
  const std::filesystem::path top = std::filesystem::canonical(tmp != nullptr ? tmp : "/tmp");
  for (std::filesystem::path up = std::filesystem::canonical(dir);
       up.string().size() >= top.string().size(); up = up.parent_path()) {
    std::filesystem::permissions(up, std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    if (up == top) break;
  }
}

}  // namespace marrowgate::common::testing
