/*
 * Runs the disk side of persisting an artifact: one job writes a single part file, another
 * finishes the directory with its index and descriptor and then registers the location with the
 * global store. Both open the storage root first and reach the target directory one component at a
 * time from that descriptor, so later file operations are relative to an opened directory. A job
 * reports through its shared state: the results are stored under the mutex and the done flag is
 * set last. A finish job needs its parts in place, because it checks their presence and sizes
 * before it writes anything.
 */
#include "daemon/state/persistence/persistence_disk_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/errno_status.h"
#include "core/common/file_util.h"
#include "core/common/path_beneath.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/device_guard.h"
#include "core/store/byte_artifact_identity.h"
#include "core/store/components/disk_location_path.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/disk_artifact_source.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/persistence/persistence_paths.h"
#include "daemon/state/persistence/persistence_store.h"
#include "glog/logging.h"
#include "marrowgate/rules/identifiers.h"
#include "nlohmann/json.hpp"

namespace marrowgate::daemon {
namespace {

using common::UniqueFd;
using common::memory::MemoryLocation;

// Also the upper limit of what a source may hand to its consumer at once: part_matches_source
// sizes its compare buffer by it, so a larger chunk would overrun that buffer.
constexpr uint64_t kChunkBytes = 4ull * 1024 * 1024;
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;  // the shared disk is read by every daemon of the cluster
constexpr char kDirectoryCreateFailed[] = "shared_disk_directory_create_failed";
constexpr char kWriteFailed[] = "shared_disk_write_failed";

// For calls that return a negative value and set errno on failure. A signal restarts the call, and
// any other error goes back to the caller with errno still set.
template <typename Call>
auto retry_on_eintr(Call call) {
  auto result = call();
  while (result < 0 && errno == EINTR) result = call();
  return result;
}

absl::StatusOr<UniqueFd> open_storage_root(const std::filesystem::path& storage_path) {
  // The storage path is configuration: links in it are followed. It is opened, never made: a
  // missing storage path is a shared mount that is not there, and made here it would take the
  // copy on the local disk, registered as the cluster's copy that no other daemon can read (a
  // failure reported as success).
  UniqueFd root(retry_on_eintr(
      [&] { return ::open(storage_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!root.valid()) return common::errno_status(errno, kDirectoryCreateFailed);
  return root;
}

// A path for functions that take a name and not a descriptor. It leads to the opened directory
// itself, even if that was renamed meanwhile, and works only in this process while `fd` stays
// open.
std::string fd_path(int fd) { return absl::StrCat("/proc/self/fd/", fd); }

// The bytes of a part's source, in chunks of at most 4 MiB, held for as long as the source lives.
class PartSource {
 public:
  using Consumer = std::function<absl::Status(const uint8_t* data, uint64_t size)>;
  virtual ~PartSource() = default;
  virtual absl::Status for_each(uint64_t offset, uint64_t length, const Consumer& consumer) = 0;
  // The warning of a failed write, without its status.
  virtual std::string failure_line(const std::string& part_path, uint64_t offset,
                                   uint64_t length) const = 0;
  // A failure that is logged (a failed device selection is not).
  bool failure_logged = true;
};

// Reads a replica that is already in memory. Host memory goes to the consumer in place, and GPU
// memory is first copied chunk by chunk into a host buffer.
class HeldReplicaSource final : public PartSource {
 public:
  explicit HeldReplicaSource(IPersistenceStore::HeldReplica held) : held_(std::move(held)) {}

  absl::Status for_each(uint64_t offset, uint64_t length, const Consumer& consumer) override {
    // Written as a subtraction because offset + length could wrap around in 64 bits. With a size
    // of 100 and an offset of 60, a length of 50 fails since only 40 bytes remain.
    if (offset > held_.size || length > held_.size - offset) {
      return absl::OutOfRangeError(absl::StrCat("shard range [", offset, ", +", length,
                                                ") lies past the replica's ", held_.size,
                                                " bytes"));
    }
    const auto* base = static_cast<const uint8_t*>(held_.base);
    if (held_.location != MemoryLocation::kGpu) {
      for (uint64_t done = 0; done < length;) {
        // The last chunk takes what is left: 10 MiB goes out as 4, 4 and 2 MiB. A length of 0
        // never enters the loop and succeeds.
        const uint64_t n = std::min(kChunkBytes, length - done);
        MG_RETURN_IF_ERROR(consumer(base + offset + done, n));
        done += n;
      }
      return absl::OkStatus();
    }
    // The job runs on a pool thread: it goes back to its own device afterwards, or its next work
    // would go to this replica's GPU.
    const cuda::DeviceGuard device(held_.device_id);
    if (!device.status().ok()) {
      failure_logged = false;
      return device.status();
    }
    // The buffer only grows and is kept between calls, since write_part may read the same range
    // twice: once to compare and once to copy.
    if (staging_.size() < std::min(length, kChunkBytes)) {
      staging_.assign(std::min(length, kChunkBytes), 0);
    }
    for (uint64_t done = 0; done < length;) {
      const uint64_t n = std::min(kChunkBytes, length - done);
      // `base` is a device address here, so it is used for arithmetic and handed to the CUDA copy
      // but never read by the host directly.
      MG_RETURN_IF_ERROR(
          cuda::memcpy(staging_.data(), base + offset + done, n, cuda::cudaMemcpyDeviceToHost));
      MG_RETURN_IF_ERROR(consumer(staging_.data(), n));
      done += n;
    }
    return absl::OkStatus();
  }

  std::string failure_line(const std::string& part_path, uint64_t offset,
                           uint64_t length) const override {
    return absl::StrCat("persistence.shared_disk_write_failed path=", part_path,
                        " source_location=", static_cast<int>(held_.location),
                        " source_device_id=", held_.device_id, " offset=", offset,
                        " length=", length);
  }

 private:
  const IPersistenceStore::HeldReplica held_;
  std::vector<uint8_t> staging_;
};

// Reads from a lease through the manager, which does the chunking with the limit passed to it. The
// manager is held by plain pointer and must outlive the source.
class LeaseSource final : public PartSource {
 public:
  LeaseSource(LipManager* lip, std::string source_id)
      : lip_(lip), source_id_(std::move(source_id)) {}

  absl::Status for_each(uint64_t offset, uint64_t length, const Consumer& consumer) override {
    return lip_->copy_range_to_host(source_id_, offset, length, kChunkBytes, consumer);
  }
  std::string failure_line(const std::string& part_path, uint64_t offset,
                           uint64_t length) const override {
    return absl::StrCat("persistence.shared_disk_lip_write_failed path=", part_path,
                        " source_artifact_id=", source_id_, " offset=", offset, " length=", length);
  }

 private:
  LipManager* const lip_;
  const std::string source_id_;
};

// A held replica takes precedence over a lease. A job marked as a lease but without a manager
// counts as having no source.
absl::StatusOr<std::unique_ptr<PartSource>> open_part_source(const PartWriteJob& job) {
  if (job.replica.has_value()) return std::make_unique<HeldReplicaSource>(*job.replica);
  if (job.from_lease && job.lip != nullptr) {
    return std::make_unique<LeaseSource>(job.lip, job.source_id);
  }
  return absl::FailedPreconditionError("shared-disk part write without a source");
}

// Whether the part's bytes are those of the source (a read that fails counts as a difference).
bool part_matches_source(int fd, PartSource& source, uint64_t offset, uint64_t length) {
  // One chunk of the file is held at a time, so comparing a large part costs at most 4 MiB here.
  // The first differing chunk aborts the read of the rest.
  std::vector<uint8_t> buffer(std::min(length, kChunkBytes));
  uint64_t position = 0;
  const absl::Status compared =
      source.for_each(offset, length, [&](const uint8_t* data, uint64_t size) -> absl::Status {
        MG_RETURN_IF_ERROR(common::pread_full(fd, buffer.data(), size, position));
        if (std::memcmp(buffer.data(), data, size) != 0) {
          return absl::AbortedError("part differs from its source");
        }
        position += size;
        return absl::OkStatus();
      });
  // The position check catches a source that ends early without an error: the bytes compared so
  // far may agree, yet the part isn't proven equal.
  return compared.ok() && position == length;
}

// Brings one part file to the source's bytes and syncs it. An existing equal file is kept, and
// anything else is emptied and written again. Disk errors come back as one fixed message with the
// details in the log, while source errors keep their own status.
absl::Status write_part(const PartWriteJob& job, int dir_fd, PartSource& source) {
  DiskWriteState& state = *job.state;
  const std::string& name = job.part_name;
  auto write_failed = [] { return absl::FailedPreconditionError(kWriteFailed); };
  bool created = false;
  UniqueFd fd(retry_on_eintr(
      [&] { return ::openat(dir_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd.valid() && errno == ENOENT) {
    fd.reset(retry_on_eintr([&] {
      // O_EXCL makes `created` reliable: it is true only when this call made the file. If another
      // writer makes it between the two opens, this one fails with EEXIST and the job reports a
      // write failure.
      return ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      kFileMode);
    }));
    created = fd.valid();
  }
  if (!fd.valid()) {
    LOG(WARNING) << source.failure_line(state.part_path, job.offset, job.length)
                 << " status=" << common::errno_status(errno, "open failed");
    return write_failed();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    LOG(WARNING) << source.failure_line(state.part_path, job.offset, job.length)
                 << " status=not a regular file";
    return write_failed();
  }
  // A part left by an earlier run is kept only when it holds exactly the source's bytes: one of
  // the right size may hold an earlier content of the same id, and registered as it stands it
  // would serve wrong bytes as the artifact. So a part is never adopted without a source to
  // compare it with (the job finds none first and fails).
  if (!created && static_cast<uint64_t>(st.st_size) == job.length &&
      part_matches_source(fd.get(), source, job.offset, job.length)) {
    // No chunk is copied on this path, so the progress is set to the full length in one step.
    state.bytes_written.store(job.length);
  } else {
    // Without the truncation a longer old part would keep its tail: 6 new bytes over 10 old ones
    // would leave a 10-byte file that check_parts rejects.
    if (!created && ::ftruncate(fd.get(), 0) != 0) {
      LOG(WARNING) << source.failure_line(state.part_path, job.offset, job.length)
                   << " status=" << common::errno_status(errno, "ftruncate failed");
      return write_failed();
    }
    uint64_t position = 0;
    // Remembers which side failed, since both kinds of error leave for_each as a plain status. A
    // full disk gives the fixed write message, and a failed device copy returns its own status.
    bool stream_error = false;
    absl::Status copied =
        source.for_each(job.offset, job.length, [&](const uint8_t* data, uint64_t size) {
          absl::Status put = common::pwrite_full(fd.get(), data, size, position);
          if (!put.ok()) {
            stream_error = true;
            return put;
          }
          position += size;
          state.bytes_written.fetch_add(size);
          return absl::OkStatus();
        });
    // A source can finish with an OK status and still have delivered too little, and a short part
    // must not pass as written.
    if (copied.ok() && position != job.length) {
      copied = absl::DataLossError("source ended before the shard's length");
    }
    if (!copied.ok()) {
      if (source.failure_logged) {
        LOG(WARNING) << source.failure_line(state.part_path, job.offset, job.length)
                     << " status=" << copied;
      }
      return stream_error ? write_failed() : copied;
    }
  }
  // A kept part is synced too, as an earlier run may have written it without reaching its own
  // sync. The directory needs a sync only for a new name.
  if (retry_on_eintr([&] { return ::fdatasync(fd.get()); }) != 0 ||
      (created && retry_on_eintr([&] { return ::fsync(dir_fd); }) != 0)) {
    LOG(WARNING) << source.failure_line(state.part_path, job.offset, job.length)
                 << " status=" << common::errno_status(errno, "sync failed");
    return write_failed();
  }
  return absl::OkStatus();
}

std::string random_suffix() {
  // One generator per thread lets pool threads draw suffixes without a lock.
  thread_local std::mt19937 generator{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The low four bits pick one hex digit, so six rounds give one of 16^6 = 16,777,216 suffixes.
  for (int i = 0; i < 6; ++i) out.push_back(kDigits[generator() & 0xf]);
  return out;
}

// Best effort: false (and the next part write tries again) when no link was made.
bool make_by_key_link(int root_fd, const PartWriteJob& job) {
  absl::StatusOr<UniqueFd> dir = make_directory_beneath(root_fd, job.link_directory, "by_key");
  if (!dir.ok()) return false;
  std::string candidate = job.link_first_name;
  int last_error = 0;
  // A taken name moves on to a suffixed one: after "k" the next candidate looks like "k_3fa91c". A
  // failed symlink call keeps the same name for the next attempt.
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st {};
    if (::fstatat(dir->get(), candidate.c_str(), &st, 0) != 0) {  // follows links
      if (::symlinkat(job.link_target.c_str(), dir->get(), candidate.c_str()) == 0) {
        // The result of this sync is ignored: the link exists at this point and is reported as
        // made.
        retry_on_eintr([&] { return ::fsync(dir->get()); });
        return true;
      }
      last_error = errno;
      continue;
    }
    last_error = EEXIST;
    candidate = absl::StrCat(job.link_first_name, "_", random_suffix());
  }
  // This path is put together for the warning only. The link itself is made relative to the opened
  // directory.
  std::filesystem::path shown = job.storage_path;
  for (const std::string& part : job.link_directory) shown /= part;
  LOG(WARNING) << "persistence.by_key_symlink_failed path=" << (shown / candidate).string()
               << " error=" << std::strerror(last_error);
  return false;
}

// Writes `name` in the opened directory by an atomic replace (temporary file, fsync, rename,
// directory fsync); a link at the name is replaced, never followed.
absl::Status write_json_file(int dir_fd, const std::string& name, const std::string& bytes) {
  common::AtomicWriteOptions options;
  options.mode = kFileMode;
  return common::write_file_atomically(std::filesystem::path(fd_path(dir_fd)) / name, bytes,
                                       options);
}

// Builds the descriptor as JSON indented by two spaces. A null logical id leaves that key out
// altogether, and the replace handler turns invalid UTF-8 into the replacement character where the
// default would throw.
std::string descriptor_text(const std::string& artifact_id, const std::string& index_multihash,
                            const std::string& data_multihash, uint64_t total_size,
                            const std::string* logical_artifact_id) {
  nlohmann::json j = nlohmann::json::object();
  j["artifact_id"] = artifact_id;
  j["data_multihash"] = data_multihash;
  j["encoding"] = "json";
  j["index_multihash"] = index_multihash;
  if (logical_artifact_id != nullptr) j["logical_artifact_id"] = *logical_artifact_id;
  j["schema_version"] = "v3";
  j["total_size"] = total_size;
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Compares presence, file type and size, not contents. A symbolic link counts as missing because
// it isn't followed, and an empty shard list passes.
absl::Status check_parts(int dir_fd, const std::vector<FinishShard>& shards) {
  for (const FinishShard& shard : shards) {
    struct stat st {};
    const std::string name = persistence_paths::part_file_name(shard.shard_idx);
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return absl::NotFoundError("shared_disk_part_missing");
    }
    if (static_cast<uint64_t>(st.st_size) != shard.size_bytes) {
      return absl::FailedPreconditionError("shared_disk_part_size_mismatch");
    }
  }
  return absl::OkStatus();
}

// Writes the index first and the descriptor last, so a run that stops between them leaves no new
// descriptor. Ids of byte artifacts take the second path, where index and hashes are worked out
// here and not taken from the store and the id.
absl::Status write_directory_files(const DirectoryFinishJob& job) {
  MG_ASSIGN_OR_RETURN(UniqueFd root, open_storage_root(job.storage_path));
  MG_ASSIGN_OR_RETURN(UniqueFd dir,
                      make_directory_beneath(root.get(), job.directory, kDirectoryCreateFailed));
  // Runs before any metadata is written, so a directory with a missing or short part gets no index
  // or descriptor from this job.
  MG_RETURN_IF_ERROR(check_parts(dir.get(), job.shards));
  if (job.store == nullptr) return absl::FailedPreconditionError("store_engine_unavailable");
  auto index_failed = [] {
    return absl::FailedPreconditionError("shared_disk_index_write_failed");
  };
  auto descriptor_failed = [] {
    return absl::FailedPreconditionError("shared_disk_descriptor_write_failed");
  };
  if (!rules::is_byte_artifact_cgid(job.artifact_id)) {
    // The index is looked up under the source's id when the job names one, and otherwise under the
    // artifact's own id.
    const std::string& source = job.source_id.empty() ? job.artifact_id : job.source_id;
    MG_ASSIGN_OR_RETURN(const std::string index, job.store->get_canonical_index_json(source));
    if (!write_json_file(dir.get(), "tensor_index.json", index).ok()) return index_failed();
    // The first half of the pair is the index multihash and the second the data multihash, in the
    // order descriptor_text takes them.
    MG_ASSIGN_OR_RETURN(auto mi2, persistence_paths::parse_mi2_artifact_id(job.artifact_id));
    const std::string text =
        descriptor_text(job.artifact_id, mi2.first, mi2.second, job.total_size, nullptr);
    if (!write_json_file(dir.get(), "artifact_descriptor.json", text).ok()) {
      return descriptor_failed();
    }
    return absl::OkStatus();
  }
  // The index of a byte payload depends on nothing but its total size, so no store lookup is
  // needed for it.
  const std::string index =
      store::byte_artifact_identity::byte_payload_canonical_index_json(job.total_size);
  MG_ASSIGN_OR_RETURN(const std::string index_multihash,
                      common::compute_index_multihash(index, ""));
  // Worked out from the directory as it stands with its parts and before this job writes either
  // JSON file, so a failure here leaves both untouched.
  MG_ASSIGN_OR_RETURN(const std::string data_multihash,
                      store::loader::open_disk_artifact_source(fd_path(dir.get())));
  if (!write_json_file(dir.get(), "tensor_index.json", index).ok()) return index_failed();
  const std::string text =
      descriptor_text(absl::StrCat("mi2:", index_multihash, ":", data_multihash), index_multihash,
                      data_multihash, job.total_size, &job.artifact_id);
  if (!write_json_file(dir.get(), "artifact_descriptor.json", text).ok()) {
    return descriptor_failed();
  }
  return absl::OkStatus();
}

// The three checks come before the call, so a job without a client, cluster id or path fails with
// its own message and sends nothing.
absl::Status register_location(const DirectoryFinishJob& job) {
  if (job.client == nullptr) return absl::FailedPreconditionError("global_store_unavailable");
  if (job.cluster_id.empty()) return absl::FailedPreconditionError("cluster_id_missing");
  if (job.relative_path.empty()) return absl::FailedPreconditionError("disk_relative_path_missing");
  // The store keeps a location relative to the cluster's object root.
  return job.client->upsert_artifact_disk_location(
      job.artifact_id, job.cluster_id,
      store::components::disk_location_relative_path(job.cluster_id, job.relative_path),
      static_cast<global_store::v1::DiskLocationKind>(1), /*is_deleted=*/false);
}

}  // namespace

namespace {

// Opens `components` one by one beneath `root_fd` with O_NOFOLLOW|O_DIRECTORY, making each
// missing one first when `create` is set (its parent fsynced).
absl::StatusOr<UniqueFd> walk_beneath(int root_fd, const std::vector<std::string>& components,
                                      const std::string& message, bool create) {
  // Opening "." gives the walk a descriptor of its own: it can be replaced and closed on the way
  // while the caller keeps root_fd. With no components the result is the root directory itself.
  UniqueFd current(
      retry_on_eintr([&] { return ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!current.valid()) return common::errno_status(errno, message);
  for (const std::string& part : components) {
    // Each component must be one plain name. A slash would let a single openat pass several
    // levels, ".." would climb out of the root, and a NUL would cut the name short at c_str().
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
        part.find('\0') != std::string::npos) {
      return absl::InvalidArgumentError(absl::StrCat(message, ": unsafe path component"));
    }
    bool made = false;
    if (!create) {
      // Nothing to make.
    } else if (::mkdirat(current.get(), part.c_str(), kDirectoryMode) == 0) {
      // Set only when this call made the directory, so levels that were already there cost no sync
      // of their parent.
      made = true;
    } else if (errno != EEXIST) {
      return common::errno_status(errno, message);
    }
    // EEXIST above says only that the name is taken. This open settles what it is: a file or a
    // symbolic link fails here, and a directory made by another process at the same time is
    // accepted.
    UniqueFd next(retry_on_eintr([&] {
      return ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!next.valid()) return common::errno_status(errno, message);
    // The new entry survives a crash only with its parent synced.
    if (made && retry_on_eintr([&] { return ::fsync(current.get()); }) != 0) {
      return common::errno_status(errno, message);
    }
    // The assignment closes the parent, so the walk holds at most two descriptors of its own
    // however deep the path is.
    current = std::move(next);
  }
  return current;
}

}  // namespace

absl::StatusOr<UniqueFd> make_directory_beneath(int root_fd,
                                                const std::vector<std::string>& components,
                                                const std::string& message) {
  return walk_beneath(root_fd, components, message, /*create=*/true);
}

// Runs one part write from start to end and publishes the result whatever happened. The caller
// learns of failures through the state, as nothing is returned.
void run_part_write(PartWriteJob job) {
  DiskWriteState& state = *job.state;
  absl::Status outcome;
  bool directory_ready = false;
  bool linked = false;
  // The steps sit in a lambda so that an early return skips the remaining steps but still reaches
  // the code below that publishes the outcome.
  [&] {
    absl::StatusOr<UniqueFd> root = open_storage_root(job.storage_path);
    if (!root.ok()) {
      outcome = root.status();
      return;
    }
    absl::StatusOr<UniqueFd> dir =
        make_directory_beneath(root->get(), job.directory, kDirectoryCreateFailed);
    if (!dir.ok()) {
      outcome = dir.status();
      return;
    }
    // Stays true when the write fails later, so the state tells a directory that couldn't be made
    // from a part that couldn't be written.
    directory_ready = true;
    // The link is made before the part's source is even opened, and its failure shows up in
    // `linked` but doesn't change the outcome of the job.
    if (!job.link_directory.empty()) linked = make_by_key_link(root->get(), job);
    absl::StatusOr<std::unique_ptr<PartSource>> source = open_part_source(job);
    if (!source.ok()) {
      outcome = source.status();
      return;
    }
    outcome = write_part(job, dir->get(), **source);
  }();
  {
    absl::MutexLock lock(&state.mu);
    state.outcome = outcome;
    state.directory_ready = directory_ready;
    state.linked = linked;
  }
  // Set after the lock is released and as the last step: whoever sees true finds the fields above
  // already stored.
  state.done.store(true);
}

// Two steps that can be repeated separately. If the files are written but registration fails, the
// state holds metadata_written = true and stage 2, and a later job given that flag goes straight
// to registration.
void run_directory_finish(DirectoryFinishJob job) {
  DiskFinishState& state = *job.state;
  bool metadata_written = job.metadata_written;
  absl::Status outcome;
  // Names the step that failed: 1 for the directory's files, 2 for the registration, and 0 when
  // both went through.
  int stage = 0;
  if (!metadata_written) {
    outcome = write_directory_files(job);
    if (outcome.ok()) {
      metadata_written = true;
    } else {
      stage = 1;
    }
  }
  bool registered = false;
  // When the files were written earlier, `outcome` still has its default OK value, so registration
  // runs without a first step.
  if (outcome.ok()) {
    outcome = register_location(job);
    if (outcome.ok()) {
      registered = true;
    } else {
      stage = 2;
    }
  }
  {
    absl::MutexLock lock(&state.mu);
    state.metadata_written = metadata_written;
    state.location_registered = registered;
    state.outcome = outcome;
    state.stage = stage;
  }
  state.done.store(true);
}

// Tells whether the directory looks complete: both JSON files are present and each part has its
// expected size. Contents aren't read, nothing is created, and an error on the way gives the same
// false as a missing copy.
bool directory_holds_copy(const std::filesystem::path& storage_path,
                          const std::string& relative_path,
                          const std::vector<FinishShard>& shards) {
  // Opened as the writes open it: one component at a time, no link followed, so a link planted
  // in the tree never makes another directory pass for the task's copy.
  absl::StatusOr<std::vector<std::string>> components =
      persistence_paths::relative_components(relative_path);
  if (!components.ok()) return false;
  absl::StatusOr<UniqueFd> root = open_storage_root(storage_path);
  if (!root.ok()) return false;
  absl::StatusOr<UniqueFd> dir =
      walk_beneath(root->get(), *components, "shared_disk_copy_lookup", /*create=*/false);
  if (!dir.ok()) return false;
  for (const char* name : {"artifact_descriptor.json", "tensor_index.json"}) {
    struct stat st {};
    if (::fstatat(dir->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  }
  // An OK here also depends on the caller's list: a shard that isn't in `shards` isn't looked for.
  return check_parts(dir->get(), shards).ok();
}

}  // namespace marrowgate::daemon
