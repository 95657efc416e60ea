#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "core/common/unique_fd.h"

// Paths that requests, clients or the global store name are opened beneath the trusted root they
// belong to, in one step: what is checked is what is opened, so no directory swapped for a link
// between a check and an open can lead a read out of the root. Files are then opened through the
// descriptor of what was resolved, never by the checked name again.
namespace marrowgate::common {

// An object opened beneath a trusted root: its descriptor, and where it lies.
struct PathBeneath {
  UniqueFd fd;
  // Its canonical path when it was opened, read back from the descriptor: for messages, for
  // records and for comparisons. Open nothing by it.
  std::filesystem::path path;

  // "/proc/self/fd/<fd>": the opened object itself for as long as `fd` is open. A name beneath it
  // is looked up in the opened directory, whatever has become of its path since.
  std::string fd_path() const;
  // `status` with every mention of fd_path() in its message replaced by `path` (or `shown`), so
  // that errors of reads through the descriptor say where the file lies. Code and payloads are
  // kept.
  absl::Status named(const absl::Status& status) const { return named(status, path); }
  absl::Status named(const absl::Status& status, const std::filesystem::path& shown) const;
};

// Opens `path` beneath the directory `root`: `path` is relative to `root`, or absolute and (as
// written, lexically) inside it. No component of it, and no target of a symbolic link on the
// way, may lead out of `root`; magic links (/proc/<pid>/fd/...) are not followed, nor is an
// absolute link. `root` itself is configuration: links in it are followed. `flags` are open(2)'s
// (O_PATH | O_DIRECTORY for a directory to open files through); O_CLOEXEC is always added.
// Resolved by openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS); where the kernel has no openat2
// (or a seccomp filter refuses it), by a walk of one component at a time with O_NOFOLLOW that
// keeps the same rules.
// Errors: PermissionDenied "<path> leads outside <root>" when it leads out (is_outside_root() says
// so); the errno status of the open otherwise ("Failed to open <path>": NotFound for a missing
// component, FailedPrecondition for a file where a directory is needed, the ELOOP status for a
// loop of links or a magic link, ...).
absl::StatusOr<PathBeneath> open_beneath(const std::filesystem::path& root,
                                         const std::filesystem::path& path, int flags);

// The bytes of the regular file `path` beneath `root`, opened by open_beneath (O_RDONLY, with
// O_NONBLOCK so that a FIFO planted there cannot hold the open) and read by read_opened_file
// through that descriptor, at most `max_bytes` of them.
// Errors: open_beneath's; read_opened_file's, naming `path`.
absl::StatusOr<std::string> read_file_beneath(const std::filesystem::path& root,
                                              const std::filesystem::path& path,
                                              uint64_t max_bytes);

// The bytes of the regular file open as `fd`, read whole from its start; `shown` names it in
// messages. A file of more than `max_bytes` is refused before anything is allocated for it (its
// size as fstat gives it), and the read stops one byte past the bound, so a file that grows
// while it is read (or whose size fstat does not tell) is refused too: never more than
// `max_bytes` + 1 bytes are held. Pick the bound from what the file is: no legitimate one comes
// near it, and a hostile one (a sparse file has no blocks to pay for) cannot take the host's
// memory. `fd` is neither closed nor moved (positioned reads).
// Errors: FailedPrecondition "<shown> is not a regular file"; FailedPrecondition "<shown> is too
// large to read whole: <size> bytes, more than <max_bytes>" (or "... grew past <max_bytes> bytes
// while it was read"); the errno status "Failed to read <shown>".
absl::StatusOr<std::string> read_opened_file(int fd, const std::filesystem::path& shown,
                                             uint64_t max_bytes);

// `path` opened as named, links followed: for a path no root holds (an absolute directory that
// confines its files to itself). Errors: the errno status "Failed to open <path>".
absl::StatusOr<PathBeneath> open_as_named(const std::filesystem::path& path, int flags);

// `text` with every "/proc/self/fd/<n>" in it replaced by the path that descriptor of this process
// names now (read back from /proc): for messages and log lines built from the descriptor paths
// that files are opened through, so that they name the file where it lies. A descriptor that
// names nothing readable is left as written.
std::string shown_through_descriptors(absl::string_view text);
// The same over `status`'s message; code and payloads are kept.
absl::Status named_through_descriptors(const absl::Status& status);

// Whether `status` is open_beneath's refusal of a path that leads outside its root, or a refusal
// built from it that kept its payloads (whatever its code and text became).
bool is_outside_root(const absl::Status& status);
// That refusal, for a caller that finds a path outside by its own reckoning.
absl::Status outside_root(const std::filesystem::path& path, const std::filesystem::path& root);

// The root a configured storage path confines to: its canonical form, or its lexical form when
// that cannot be computed (a lexical root only ever refuses more); empty for an empty path.
std::filesystem::path canonical_root(const std::filesystem::path& storage_path);

// Every component of `root` is the component at the same position of `path` (which may have
// more). By components: /data2/x is not within /data.
bool path_is_within_root(const std::filesystem::path& path, const std::filesystem::path& root);

// Removes `relative` beneath the directory `root`, and everything in it. Every component of
// `relative` must be a plain name (not empty, "." or ".."); the walk goes by descriptors with
// O_NOFOLLOW, so a link on the way is refused and a link inside the tree (or `relative` itself
// being one) is removed as a link, never followed. Nothing there is no error.
// Errors: InvalidArgument "<relative>: component '<c>' is not a plain name"; FailedPrecondition
// "<relative>: '<c>' is a link or not a directory" for such a component on the way; the errno
// status of the failing call otherwise.
absl::Status remove_tree_beneath(const std::filesystem::path& root,
                                 const std::filesystem::path& relative);

namespace internal {
// The walk open_beneath falls back to without openat2, callable on its own for its tests.
// `root` is the path `root_fd` was opened from: an absolute link is followed only where its text
// names a place beneath it.
absl::StatusOr<UniqueFd> open_beneath_by_components(int root_fd, const std::filesystem::path& root,
                                                    const std::filesystem::path& relative,
                                                    int flags);
}  // namespace internal

}  // namespace marrowgate::common
