#include "daemon/state/persistence/persistence_task_log.h"

// Open: lock file first (flock LOCK_EX|LOCK_NB), then the log (O_NOFOLLOW, checked to be a regular
// file of our uid); without the lock the log is opened read-only. Replay reads through the opened
// descriptor. Rewrite: common::write_file_atomically (temporary file, fsync, rename, directory
// fsync); a failed rewrite cuts the file after its last complete line instead. Sync: parent
// directories made, the file opened (O_APPEND, created when missing), lines taken from the queue
// in order, one write(2) each, one fdatasync for the batch, closed.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/errno_status.h"
#include "core/common/file_util.h"
#include "core/common/hex.h"
#include "core/common/status_macros.h"
#include "glog/logging.h"
#include "nlohmann/json.hpp"

namespace marrowgate::daemon {
namespace {

using json = nlohmann::json;

std::atomic<PersistenceTaskLog::AtomicWrite> atomic_write_for_testing{nullptr};

// ---------------------------------------------------------------------------------------------
// Writing.

json target_json(const PersistenceTargetState& t) {
  json j = json::object();
  j["node_id"] = t.node_id;
  j["lease_id"] = t.lease_id;
  j["state"] = t.state;
  j["degraded_reason"] = t.degraded_reason;
  j["is_shared_disk"] = t.is_shared_disk;
  j["attempts"] = t.attempts;
  j["cooldown_ticks"] = t.cooldown_ticks;
  j["lease_acked"] = t.lease_acked;
  j["replica_registered"] = t.replica_registered;
  return j;
}

json shard_json(const PersistenceShardState& s) {
  json j = json::object();
  j["shard_id"] = s.shard_id;
  j["shard_idx"] = s.shard_idx;
  j["byte_range_start"] = s.byte_range_start;
  j["byte_range_length"] = s.byte_range_length;
  j["size_bytes"] = s.size_bytes;
  j["content_digest"] = s.content_digest;
  j["chunk_ids"] = s.chunk_ids;
  j["state"] = s.state;
  j["progress"] = s.progress;
  j["degraded_reason"] = s.degraded_reason;
  j["last_error"] = s.last_error;
  json targets = json::array();
  for (const PersistenceTargetState& t : s.targets) targets.push_back(target_json(t));
  j["targets"] = std::move(targets);
  return j;
}

json task_json(const PersistenceTaskState& t) {
  json j = json::object();
  j["task_id"] = t.task_id;
  j["plan_id"] = t.plan_id;
  j["artifact_id"] = t.artifact_id;
  j["source_artifact_id"] = t.source_artifact_id;
  if (t.verified_content.has_value()) {
    const VerifiedContentDescriptor& d = *t.verified_content;
    json descriptor = json::object();
    descriptor["layout_kind"] = d.layout_kind;
    descriptor["layout_value"] = d.layout_value;
    descriptor["logical_size_bytes"] = d.logical_size_bytes;
    descriptor["digest_alg"] = d.digest_alg;
    descriptor["digest_hex"] = common::to_lower_hex(d.digest_hex);
    j["verified_content_descriptor"] = std::move(descriptor);
  }
  j["key_hint"] = t.key_hint;
  j["placement_policy"] = t.placement_policy;
  j["persist_to_shared_disk"] = t.persist_to_shared_disk;
  j["remote_requirement"] = t.remote_requirement;
  j["shared_disk_requirement"] = t.shared_disk_requirement;
  j["layout"] = t.layout;
  j["state"] = t.state;
  j["progress"] = t.progress;
  j["degraded_reason"] = t.degraded_reason;
  j["last_error"] = t.last_error;
  j["total_size_bytes"] = t.total_size_bytes;
  j["disk_relative_path"] = t.disk_relative_path;
  j["disk_directory_ready"] = t.disk_directory_ready;
  j["disk_metadata_written"] = t.disk_metadata_written;
  j["disk_location_registered"] = t.disk_location_registered;
  j["by_key_linked"] = t.by_key_linked;
  json shards = json::array();
  for (const PersistenceShardState& s : t.shards) shards.push_back(shard_json(s));
  j["shards"] = std::move(shards);
  return j;
}

// ---------------------------------------------------------------------------------------------
// Reading. Each reader leaves the default for a missing key and fails the line (returns false)
// for a present key of the wrong JSON type.

bool read_string(const json& o, const char* key, std::string* out) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool read_bool(const json& o, const char* key, bool* out) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

// Unsigned fields: a non-negative integer, kept at the field's width.
template <typename T>
bool read_unsigned(const json& o, const char* key, T* out) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  if (it->is_number_unsigned()) {
    *out = static_cast<T>(it->get<uint64_t>());
    return true;
  }
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    *out = static_cast<T>(it->get<int64_t>());
    return true;
  }
  return false;
}

// Enumerations and levels: any integer, kept at the field's width.
template <typename T>
bool read_integer(const json& o, const char* key, T* out) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_number_integer()) return false;
  *out = static_cast<T>(it->get<int64_t>());
  return true;
}

bool read_double(const json& o, const char* key, double* out) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_number()) return false;
  *out = it->get<double>();
  return true;
}

bool read_target(const json& o, PersistenceTargetState* t) {
  if (!o.is_object()) return false;
  t->state = target_state::kUnspecified;  // a missing "state" reads as 0
  return read_string(o, "node_id", &t->node_id) && read_string(o, "lease_id", &t->lease_id) &&
         read_integer(o, "state", &t->state) &&
         read_string(o, "degraded_reason", &t->degraded_reason) &&
         read_bool(o, "is_shared_disk", &t->is_shared_disk) &&
         read_unsigned(o, "attempts", &t->attempts) &&
         read_unsigned(o, "cooldown_ticks", &t->cooldown_ticks) &&
         read_bool(o, "lease_acked", &t->lease_acked) &&
         read_bool(o, "replica_registered", &t->replica_registered);
}

bool read_shard(const json& o, PersistenceShardState* s) {
  if (!o.is_object()) return false;
  s->state = persistence_state::kUnspecified;
  if (!(read_string(o, "shard_id", &s->shard_id) && read_unsigned(o, "shard_idx", &s->shard_idx) &&
        read_unsigned(o, "byte_range_start", &s->byte_range_start) &&
        read_unsigned(o, "byte_range_length", &s->byte_range_length) &&
        read_unsigned(o, "size_bytes", &s->size_bytes) &&
        read_string(o, "content_digest", &s->content_digest) &&
        read_integer(o, "state", &s->state) && read_double(o, "progress", &s->progress) &&
        read_string(o, "degraded_reason", &s->degraded_reason) &&
        read_string(o, "last_error", &s->last_error))) {
    return false;
  }
  if (auto it = o.find("chunk_ids"); it != o.end()) {
    if (!it->is_array()) return false;
    for (const json& id : *it) {
      if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<int64_t>() >= 0)) {
        return false;
      }
      s->chunk_ids.push_back(static_cast<uint32_t>(id.get<uint64_t>()));
    }
  }
  if (auto it = o.find("targets"); it != o.end()) {
    if (!it->is_array()) return false;
    for (const json& t : *it) {
      PersistenceTargetState target;
      if (!read_target(t, &target)) return false;
      s->targets.push_back(std::move(target));
    }
  }
  return true;
}

bool read_descriptor(const json& o, VerifiedContentDescriptor* d) {
  std::string digest;
  if (!(read_unsigned(o, "layout_kind", &d->layout_kind) &&
        read_string(o, "layout_value", &d->layout_value) &&
        read_unsigned(o, "logical_size_bytes", &d->logical_size_bytes) &&
        read_string(o, "digest_alg", &d->digest_alg) && read_string(o, "digest_hex", &digest))) {
    return false;
  }
  std::optional<std::string> bytes = digest.empty() ? std::nullopt : common::from_hex(digest);
  d->digest_hex = bytes.has_value() ? *std::move(bytes) : std::move(digest);
  return true;
}

bool read_task(const json& o, PersistenceTaskState* t) {
  if (!o.is_object()) return false;
  t->state = persistence_state::kUnspecified;
  t->layout = policy_layout::kAuto;
  if (!(read_string(o, "task_id", &t->task_id) && read_string(o, "plan_id", &t->plan_id) &&
        read_string(o, "artifact_id", &t->artifact_id) &&
        read_string(o, "key_hint", &t->key_hint) &&
        read_integer(o, "placement_policy", &t->placement_policy) &&
        read_bool(o, "persist_to_shared_disk", &t->persist_to_shared_disk) &&
        read_integer(o, "remote_requirement", &t->remote_requirement) &&
        read_integer(o, "shared_disk_requirement", &t->shared_disk_requirement) &&
        read_integer(o, "layout", &t->layout) && read_integer(o, "state", &t->state) &&
        read_double(o, "progress", &t->progress) &&
        read_string(o, "degraded_reason", &t->degraded_reason) &&
        read_string(o, "last_error", &t->last_error) &&
        read_unsigned(o, "total_size_bytes", &t->total_size_bytes) &&
        read_string(o, "disk_relative_path", &t->disk_relative_path) &&
        read_bool(o, "disk_directory_ready", &t->disk_directory_ready) &&
        read_bool(o, "disk_metadata_written", &t->disk_metadata_written) &&
        read_bool(o, "disk_location_registered", &t->disk_location_registered) &&
        read_bool(o, "by_key_linked", &t->by_key_linked))) {
    return false;
  }
  t->source_artifact_id = t->artifact_id;
  if (!read_string(o, "source_artifact_id", &t->source_artifact_id)) return false;
  if (auto it = o.find("verified_content_descriptor"); it != o.end() && it->is_object()) {
    VerifiedContentDescriptor descriptor;
    if (!read_descriptor(*it, &descriptor)) return false;
    t->verified_content = std::move(descriptor);
  }
  if (auto it = o.find("shards"); it != o.end() && !it->is_null()) {
    if (!it->is_array() && !it->is_object()) return false;
    for (const json& element : *it) {  // an object's values, in key order
      PersistenceShardState shard;
      if (!read_shard(element, &shard)) return false;
      t->shards.push_back(std::move(shard));
    }
  }
  return !t->task_id.empty();
}

bool regular_file_of_ours(int fd, std::string* why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *why = absl::StrCat("fstat failed: ", std::strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    *why = absl::StrCat("owned by uid ", st.st_uid, ", not ", ::geteuid());
    return false;
  }
  return true;
}

template <typename Call>
auto retry_on_eintr(Call call) {
  auto result = call();
  while (result < 0 && errno == EINTR) result = call();
  return result;
}

// One write of the whole line; a short write (a full disk) is finished by more writes.
absl::Status write_line(int fd, const std::string& line, const std::filesystem::path& path) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n =
        retry_on_eintr([&] { return ::write(fd, line.data() + done, line.size() - done); });
    if (n < 0) return common::errno_status(errno, absl::StrCat("write failed for ", path.string()));
    if (n == 0)
      return absl::DataLossError(absl::StrCat("write made no progress for ", path.string()));
    done += static_cast<size_t>(n);
  }
  return absl::OkStatus();
}

}  // namespace

std::string task_log_line(const PersistenceTaskState& task) {
  std::string line = task_json(task).dump(-1, ' ', false, json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

std::optional<PersistenceTaskState> parse_task_log_line(std::string_view line) {
  json parsed = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  PersistenceTaskState task;
  try {
    if (!read_task(parsed, &task)) return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return task;
}

PersistenceTaskLog::PersistenceTaskLog(std::filesystem::path path, size_t max_line_bytes)
    : path_(std::move(path)), max_line_bytes_(max_line_bytes) {
  if (!path_.empty()) open_();
}

PersistenceTaskLog::~PersistenceTaskLog() = default;

void PersistenceTaskLog::make_parent_directories_() const {
  std::error_code ignored;  // the open that follows reports what is missing
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ignored);
}

void PersistenceTaskLog::open_() {
  make_parent_directories_();
  std::string why;
  // Two daemons on one log replay each other's tasks, run them twice and replace each other's
  // lines at start (tasks lost); a link or another user's file is not ours to write.
  const std::string lock_path = path_.string() + ".lock";
  common::UniqueFd lock(retry_on_eintr(
      [&] { return ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); }));
  bool locked = false;
  if (!lock.valid()) {
    LOG(ERROR) << "persistence.log.lock_failed path=" << lock_path
               << " error=" << std::strerror(errno);
  } else if (!regular_file_of_ours(lock.get(), &why)) {
    LOG(ERROR) << "persistence.log.lock_refused path=" << lock_path << " reason=" << why;
  } else if (retry_on_eintr([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB); }) != 0) {
    LOG(ERROR) << "persistence.log.in_use path=" << path_.string()
               << ": another daemon holds the persistence task log; its tasks are replayed and "
                  "this daemon appends nothing";
  } else {
    locked = true;
    lock_fd_ = std::move(lock);
  }

  // Held, the log takes lines even when the file cannot be opened now: each write opens it
  // again, so a file that appears or becomes ours later still gets the later tasks.
  writable_ = locked;
  const int flags = locked ? (O_RDWR | O_APPEND | O_CREAT) : O_RDONLY;
  common::UniqueFd fd(
      retry_on_eintr([&] { return ::open(path_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600); }));
  if (!fd.valid()) {
    // A file only read (another daemon holds the log) that cannot be opened restores nothing,
    // without a word; one this daemon writes is the write failure of the first append.
    if (locked) {
      LOG(WARNING) << "persistence.log.write_failed path=" << path_.string()
                   << " error=" << std::strerror(errno);
    }
    return;
  }
  if (!regular_file_of_ours(fd.get(), &why)) {
    LOG(ERROR) << "persistence.log.refused path=" << path_.string() << " reason=" << why;
    return;
  }
  readable_ = true;
  absl::MutexLock lock_write(&write_mu_);
  fd_ = std::move(fd);
}

std::vector<PersistenceTaskState> PersistenceTaskLog::replay() {
  std::vector<PersistenceTaskState> folded;
  if (!readable_) return folded;
  // By task id: the number of its last readable line and the task that line holds. Only the
  // last line of each task is kept, so a log of many ticks replays in the memory of its tasks.
  std::map<std::string, std::pair<uint64_t, PersistenceTaskState>> last;
  uint64_t lines = 0;
  auto fold = [&](std::string_view line) {
    if (line.empty()) return;
    std::optional<PersistenceTaskState> task = parse_task_log_line(line);
    if (!task.has_value()) return;
    std::string id = task->task_id;
    last.insert_or_assign(std::move(id), std::make_pair(lines++, *std::move(task)));
  };
  int fd;
  {
    absl::MutexLock lock(&write_mu_);
    fd = fd_.get();
  }
  std::string pending;    // the current line so far, when it began in an earlier read
  bool overlong = false;  // the current line is past max_line_bytes_: skipped to its end
  // A piece of the current line that did not end in this read. A line past the bound is no line
  // of ours (a file cut or filled with bytes that are not the log's); it is skipped silently, as
  // a line that does not parse is, without holding it (held whole, a line without an end would
  // take memory without bound).
  auto hold = [&](const char* data, size_t n) {
    if (overlong) return;
    if (n > max_line_bytes_ - pending.size()) {
      overlong = true;
      std::string().swap(pending);
      return;
    }
    pending.append(data, n);
  };
  std::string buffer(1 << 20, '\0');
  uint64_t offset = 0;
  while (true) {
    const ssize_t n = retry_on_eintr(
        [&] { return ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset)); });
    if (n <= 0) break;  // a read error ends the replay with what was read
    size_t start = 0;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      if (buffer[i] != '\n') continue;
      if (!overlong && pending.empty() && i - start <= max_line_bytes_) {
        fold(std::string_view(buffer.data() + start, i - start));
      } else {
        hold(buffer.data() + start, i - start);
        if (!overlong) fold(pending);
        pending.clear();
        overlong = false;
      }
      start = i + 1;
      tail_offset_ = offset + i + 1;
    }
    hold(buffer.data() + start, static_cast<size_t>(n) - start);
    offset += static_cast<uint64_t>(n);
  }
  // What follows the last "\n" is a torn line; it is never folded. The order is that of the
  // tasks' last lines.
  std::vector<std::pair<uint64_t, PersistenceTaskState>*> order;
  order.reserve(last.size());
  for (auto& [id, entry] : last) order.push_back(&entry);
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  folded.reserve(order.size());
  for (auto* entry : order) folded.push_back(std::move(entry->second));
  return folded;
}

void PersistenceTaskLog::rewrite(const std::vector<std::string>& lines) {
  // A file that was never read is never replaced: its lines are not among `lines`.
  if (!writable_ || !readable_) return;
  std::string bytes;
  for (const std::string& line : lines) bytes += line;
  const AtomicWrite write_hook = atomic_write_for_testing.load();
  const absl::Status written = write_hook != nullptr ? write_hook(path_, bytes)
                                                     : common::write_file_atomically(path_, bytes);
  absl::MutexLock lock(&write_mu_);
  if (!written.ok()) {
    LOG(WARNING) << "persistence.log.rewrite_failed path=" << path_.string()
                 << " status=" << written;
    if (fd_.valid() && ::ftruncate(fd_.get(), static_cast<off_t>(tail_offset_)) != 0) {
      LOG(WARNING) << "persistence.log.truncate_failed path=" << path_.string()
                   << " error=" << std::strerror(errno);
    }
  }
  fd_.reset();  // every write opens the file itself
}

void PersistenceTaskLog::set_atomic_write_for_testing(AtomicWrite write) {
  atomic_write_for_testing.store(write);
}

absl::StatusOr<common::UniqueFd> PersistenceTaskLog::open_for_append_() const {
  common::UniqueFd fd(retry_on_eintr([&] {
    return ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  if (!fd.valid()) {
    return common::errno_status(errno, absl::StrCat("open failed for ", path_.string()));
  }
  std::string why;
  if (!regular_file_of_ours(fd.get(), &why)) {
    return absl::FailedPreconditionError(absl::StrCat(path_.string(), ": ", why));
  }
  return fd;
}

uint64_t PersistenceTaskLog::enqueue(std::string line) {
  if (!writable_) return 0;
  absl::MutexLock lock(&queue_mu_);
  queued_.push_back(std::move(line));
  return ++queued_through_;
}

absl::Status PersistenceTaskLog::sync(uint64_t sequence) {
  if (!writable_ || sequence == 0) return absl::OkStatus();
  absl::MutexLock lock(&write_mu_);
  if (synced_through_ >= sequence) return absl::OkStatus();
  std::vector<std::string> lines;
  uint64_t through;
  {
    absl::MutexLock queue(&queue_mu_);
    lines.swap(queued_);
    through = queued_through_;
  }
  const uint64_t first = synced_through_ + 1;
  synced_through_ = through;
  if (lines.empty()) return absl::OkStatus();
  // The lines of a failed write are not held for the next one: they count as lost, and their
  // owner writes those tasks again.
  absl::Status status = [&]() -> absl::Status {
    make_parent_directories_();
    MG_ASSIGN_OR_RETURN(common::UniqueFd fd, open_for_append_());
    absl::Status written;
    for (const std::string& line : lines) {
      absl::Status s = write_line(fd.get(), line, path_);
      if (!s.ok() && written.ok()) written = s;
    }
    if (retry_on_eintr([&] { return ::fdatasync(fd.get()); }) != 0 && written.ok()) {
      written = common::errno_status(errno, absl::StrCat("fdatasync failed for ", path_.string()));
    }
    return written;
  }();
  if (!status.ok()) {
    LOG(WARNING) << "persistence.log.write_failed path=" << path_.string() << " status=" << status;
    absl::MutexLock lost(&lost_mu_);
    if (!lost_.empty() && lost_.back().second + 1 == first) {
      lost_.back().second = through;
    } else {
      lost_.emplace_back(first, through);
    }
  }
  return status;
}

void PersistenceTaskLog::take_lost_lines(
    absl::FunctionRef<void(uint64_t first, uint64_t last)> lost) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  {
    absl::MutexLock lock(&lost_mu_);
    ranges.swap(lost_);
  }
  for (const auto& [first, last] : ranges) lost(first, last);
}

}  // namespace marrowgate::daemon
