#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "core/common/errno_status.h"
#include "core/common/path_beneath.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/metadata/safetensors_header.h"
#include "glog/logging.h"
#include "nlohmann/json.hpp"

// Scan order: the fingerprint of the artifact files is taken before the cache is consulted; the
// cache lock is never held while scanning. The cache holds its contexts weakly: a context, its
// open files and their mappings go with its last user, never under the cache lock.
namespace marrowgate::store::loader {

std::optional<uint64_t> data_partition_number(const std::string& name) {
  constexpr absl::string_view kPrefix = "tensor.data_";
  if (name.size() <= kPrefix.size() || !absl::StartsWith(name, kPrefix)) return std::nullopt;
  absl::string_view digits = absl::string_view(name).substr(kPrefix.size());
  for (char c : digits) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  uint64_t n = 0;
  if (!absl::SimpleAtoi(digits, &n)) n = UINT64_MAX;  // too many digits: sorts last
  return n;
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t kMaxCachedContexts = 16;
constexpr uint64_t kCheckpointPartitionBytes = 10ull << 30;

using common::errno_status;

bool is_fingerprinted_name(const std::string& name) {
  if (name == "artifact_descriptor.json" || name == "tensor_index.json" ||
      name == "tensor_index.cbor" || name == "tensor.data") {
    return true;
  }
  return name.size() >= 12 &&
         (absl::StartsWith(name, "tensor.data_") || absl::EndsWith(name, ".safetensors"));
}

absl::StatusOr<std::string> artifact_dir_fingerprint(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::string();
  std::vector<std::string> parts;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    std::error_code type_ec;
    bool regular = it->is_regular_file(type_ec);
    if (!regular) {
      if (type_ec) return errno_status(type_ec, absl::StrCat("Failed to stat '", p.string(), "'"));
      continue;
    }
    const std::string name = p.filename().string();
    if (!is_fingerprinted_name(name)) continue;
    std::error_code size_ec, time_ec;
    uint64_t size = fs::file_size(p, size_ec);
    if (size_ec) {
      return errno_status(size_ec, absl::StrCat("Failed to stat size for '", p.string(), "'"));
    }
    auto mtime = fs::last_write_time(p, time_ec);
    if (time_ec) {
      return errno_status(time_ec, absl::StrCat("Failed to stat mtime for '", p.string(), "'"));
    }
    int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    parts.push_back(absl::StrCat(name, ":", size, ":", ns));
  }
  if (ec) {
    return errno_status(
        ec, absl::StrCat("Failed to enumerate artifact directory '", dir.string(), "'"));
  }
  std::sort(parts.begin(), parts.end());
  return absl::StrJoin(parts, "|");
}

// The offset and size of each entry of index text the index reader wrote (canonical or
// source: an object of arrays), by offset with the largest size of each, read as the parse goes
// without building the text's tree: the scan needs these pairs and nothing else of it.
class EntrySpans {
 public:
  std::map<uint64_t, uint64_t> by_offset;
  absl::Status refusal;  // set when the text is no object of [offset, size, ...] entries

  bool null() { return scalar(std::nullopt); }
  bool boolean(bool) { return scalar(std::nullopt); }
  bool number_integer(json::number_integer_t) { return scalar(std::nullopt); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(v); }
  bool number_float(json::number_float_t, const std::string&) { return scalar(std::nullopt); }
  bool string(std::string&) { return scalar(std::nullopt); }
  bool binary(json::binary_t&) { return scalar(std::nullopt); }
  bool start_object(std::size_t) { return open(/*array=*/false); }
  bool start_array(std::size_t) { return open(/*array=*/true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    if (depth_ == 1) name_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    refusal = absl::InvalidArgumentError(absl::StrCat(
        "Failed to parse disk artifact index for checkpoint-style layout reconstruction: ",
        e.what()));
    return false;
  }

 private:
  bool not_an_object() {
    refusal = absl::InvalidArgumentError("disk artifact index must be a JSON object");
    return false;
  }
  bool bad_entry() {
    refusal = absl::InvalidArgumentError(absl::StrCat(
        "disk artifact index entry must contain [offset,size,...] for tensor '", name_, "'"));
    return false;
  }
  // An item of an entry: the first two must be unsigned integers.
  bool item(std::optional<uint64_t> v) {
    if (items_ < 2) {
      if (!v.has_value()) return bad_entry();
      (items_ == 0 ? offset_ : size_) = *v;
    }
    ++items_;
    return true;
  }
  bool scalar(std::optional<uint64_t> v) {
    if (depth_ == 0) return not_an_object();
    if (depth_ == 1) return bad_entry();
    return depth_ == 2 ? item(v) : true;
  }
  bool open(bool array) {
    if (depth_ == 0 && array) return not_an_object();
    if (depth_ == 1 && !array) return bad_entry();
    if (depth_ == 1) items_ = 0;
    if (depth_ == 2 && !item(std::nullopt)) return false;
    ++depth_;
    return true;
  }
  bool close() {
    if (--depth_ == 1) {
      if (items_ < 2) return bad_entry();
      uint64_t& size = by_offset[offset_];
      size = std::max(size, size_);
    }
    return true;
  }

  uint32_t depth_ = 0;  // containers open
  std::string name_;    // of the entry being read
  uint64_t items_ = 0, offset_ = 0, size_ = 0;
};

// Whether `path` names its directory through a descriptor of this process, whose number means
// that directory only as long as its holder keeps it open.
bool names_a_descriptor(const fs::path& path) {
  return absl::StartsWith(path.string(), "/proc/self/fd/");
}

struct Partition {
  uint64_t number;
  std::string name;
  fs::path path;
};

// The directory `dir` names, opened once; the scan and every later read look its files up in
// what was opened, never by `dir` again.
absl::StatusOr<std::shared_ptr<const common::PathBeneath>> open_artifact_dir(const fs::path& dir) {
  absl::StatusOr<common::PathBeneath> opened = common::open_as_named(dir, O_PATH);
  if (!opened.ok()) {
    // Why the open failed, as the path's status tells it: a missing component or a file where
    // a directory is needed means no such directory. This query only words the refusal.
    struct stat st;
    const int err = ::stat(dir.c_str(), &st) == 0 ? 0 : errno;
    if (err == ENOENT || err == ENOTDIR || (err == 0 && absl::IsNotFound(opened.status()))) {
      return absl::NotFoundError(absl::StrCat("Artifact directory not found: ", dir.string()));
    }
    if (err != 0) {
      return errno_status(err,
                          absl::StrCat("Failed to access artifact directory '", dir.string(), "'"));
    }
    return absl::Status(opened.status().code(),
                        absl::StrCat("Failed to access artifact directory '", dir.string(),
                                     "': ", opened.status().message()));
  }
  struct stat st;
  if (::fstat(opened->fd.get(), &st) != 0) {
    return errno_status(errno,
                        absl::StrCat("Failed to stat artifact directory '", dir.string(), "'"));
  }
  if (!S_ISDIR(st.st_mode)) {
    return absl::FailedPreconditionError(
        absl::StrCat("Expected artifact path to be a directory: ", dir.string()));
  }
  return std::make_shared<const common::PathBeneath>(*std::move(opened));
}

absl::StatusOr<std::shared_ptr<DiskArtifactContext>> scan_opened_directory(
    std::shared_ptr<const common::PathBeneath> opened, const fs::path& named) {
  const fs::path dir = opened->fd_path();
  std::error_code ec;
  auto ctx = std::make_shared<DiskArtifactContext>();
  ctx->directory = names_a_descriptor(named) ? opened->path : named;
  ctx->opened_directory = std::move(opened);
  std::vector<Partition> partitions;
  std::optional<fs::path> single;
  std::vector<fs::path> safetensors;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return errno_status(
        ec, absl::StrCat("Failed to enumerate artifact directory '", dir.string(), "'"));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (name == "tensor.data") {
      single = it->path();
    } else if (name == "tensor_index.json") {
      ctx->has_index_json = true;
    } else if (name == "tensor_index.cbor") {
      ctx->has_index_cbor = true;
    } else if (name == "artifact_descriptor.json") {
      ctx->has_descriptor = true;
    } else if (name.size() <= 11) {
      continue;
    } else if (auto n = data_partition_number(name)) {
      partitions.push_back({*n, name, it->path()});
    } else if (absl::EndsWith(name, ".safetensors")) {
      safetensors.push_back(it->path());
    }
  }
  if (ec) {
    return errno_status(
        ec, absl::StrCat("Failed to enumerate artifact directory '", dir.string(), "'"));
  }

  if (!partitions.empty() || single.has_value()) {
    std::sort(partitions.begin(), partitions.end(), [](const Partition& a, const Partition& b) {
      return a.number != b.number ? a.number < b.number : a.name < b.name;
    });
    if (partitions.empty()) partitions.push_back({0, "tensor.data", *single});
    std::vector<uint64_t> physical;
    for (const Partition& p : partitions) {
      std::error_code size_ec;
      uint64_t size = fs::file_size(p.path, size_ec);
      if (size_ec) {
        return errno_status(size_ec,
                            absl::StrCat("Failed to stat size for '", p.path.string(), "'"));
      }
      ctx->data_files.push_back(p.path);
      physical.push_back(size);
    }
    // The index read here is the context's: its first tensor_index() takes it instead of reading
    // and parsing the file again (an import asks for it next, and read it twice).
    absl::StatusOr<ArtifactTensorIndex> index = read_tensor_index(dir);
    MG_ASSIGN_OR_RETURN(std::optional<PartitionLayout> layout,
                        partition_layout_of_index(index, dir, physical));
    if (index.ok()) ctx->adopt_scanned_index(*std::move(index));
    if (layout.has_value()) {
      for (size_t i = 0; i < physical.size(); ++i) {
        if (physical[i] < layout->partition_sizes[i]) {
          return absl::FailedPreconditionError(absl::StrCat(
              "disk artifact partition file is smaller than index-defined logical layout: path=",
              ctx->data_files[i].string(), " physical_size=", physical[i],
              " logical_size=", layout->partition_sizes[i]));
        }
      }
      ctx->data_sizes = layout->partition_sizes;
      ctx->total_bytes = layout->total_bytes;
    } else {
      ctx->data_sizes = physical;
      for (uint64_t s : physical) ctx->total_bytes += s;
    }
    return ctx;
  }
  if (safetensors.empty()) {
    return absl::NotFoundError(absl::StrCat("No replica partition files found in: ", dir.string(),
                                            " (also no .safetensors)"));
  }
  std::sort(safetensors.begin(), safetensors.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  uint64_t running = 0;
  for (const fs::path& path : safetensors) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return absl::ErrnoToStatus(errno, absl::StrCat("Failed to open ", path.string()));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return absl::ErrnoToStatus(err, absl::StrCat("Failed to stat ", path.string()));
    }
    auto handle = std::make_shared<SharedFileHandle>(path, fd, static_cast<uint64_t>(st.st_size),
                                                     ctx->opened_directory);
    MG_ASSIGN_OR_RETURN(SafetensorsHeaderInfo info, read_safetensors_header_info(handle->fd, path.string()));
    MG_RETURN_IF_ERROR(check_safetensors_header(handle->fd, info.header_len, path.string()));
    ctx->data_files.push_back(path);
    ctx->data_sizes.push_back(info.data_bytes);
    ctx->safetensors_files.push_back(
        {path, std::move(handle), info.data_start, info.data_bytes, running});
    running += info.data_bytes;
  }
  ctx->total_bytes = running;
  ctx->is_safetensors = true;
  return ctx;
}

class DiskArtifactContextCache {
 public:
  static DiskArtifactContextCache& instance() {
    static auto* cache = new DiskArtifactContextCache();
    return *cache;
  }

  absl::StatusOr<std::shared_ptr<DiskArtifactContext>> get_or_create(const fs::path& dir) {
    MG_ASSIGN_OR_RETURN(std::shared_ptr<const common::PathBeneath> opened, open_artifact_dir(dir));
    // Keyed by the directory itself (device and inode of what was opened), not by the name it
    // was reached through: two names of one directory share a context, and a name that comes to
    // mean another directory (a descriptor path reused, a link swapped) never finds this one:
    // keyed by the name, such a directory with alike files was served this one's bytes.
    struct stat st;
    if (::fstat(opened->fd.get(), &st) != 0) {
      return errno_status(errno,
                          absl::StrCat("Failed to stat artifact directory '", dir.string(), "'"));
    }
    absl::StatusOr<std::string> fingerprint = artifact_dir_fingerprint(opened->fd_path());
    if (!fingerprint.ok()) return opened->named(fingerprint.status(), dir);
    const std::string key = absl::StrCat(st.st_dev, ":", st.st_ino, "\n", *fingerprint);
    {
      absl::MutexLock lock(&mu_);
      auto it = entries_.find(key);
      if (it != entries_.end()) {
        if (std::shared_ptr<DiskArtifactContext> live = it->second.context.lock()) {
          it->second.last_use = ++use_counter_;
          LOG(INFO) << "DiskArtifactContext cache hit path=" << common::shown_through_descriptors(dir.string());
          return live;
        }
        entries_.erase(it);
      }
    }
    absl::StatusOr<std::shared_ptr<DiskArtifactContext>> scanned =
        scan_opened_directory(opened, dir);
    if (!scanned.ok()) return opened->named(scanned.status(), dir);
    std::shared_ptr<DiskArtifactContext> fresh = *std::move(scanned);
    LOG(INFO) << "DiskArtifactContext cache miss path=" << common::shown_through_descriptors(dir.string());
    std::shared_ptr<DiskArtifactContext> result;
    {
      absl::MutexLock lock(&mu_);
      for (auto e = entries_.begin(); e != entries_.end();) {
        if (e->second.context.expired()) {
          entries_.erase(e++);
        } else {
          ++e;
        }
      }
      auto [it, inserted] = entries_.try_emplace(key, Entry{fresh, 0});
      result = it->second.context.lock();  // another caller's, scanned meanwhile and still live
      if (result == nullptr) {
        it->second.context = fresh;
        result = fresh;
      }
      it->second.last_use = ++use_counter_;
      while (inserted && entries_.size() > kMaxCachedContexts) {
        auto oldest = entries_.begin();
        for (auto e = entries_.begin(); e != entries_.end(); ++e) {
          if (e->second.last_use < oldest->second.last_use) oldest = e;
        }
        entries_.erase(oldest);
      }
    }
    return result;  // a context scanned in vain closes its files here, outside the lock
  }

 private:
  // Held weakly: the cache shares a context among its users and never keeps its files open on
  // its own. Held strongly, a context kept the descriptors of a removed model directory, and the
  // disk space of its deleted files, until sixteen other directories pushed it out (for good when
  // no other directory came).
  struct Entry {
    std::weak_ptr<DiskArtifactContext> context;
    uint64_t last_use = 0;
  };
  absl::Mutex mu_;
  absl::flat_hash_map<std::string, Entry> entries_ ABSL_GUARDED_BY(mu_);
  uint64_t use_counter_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace

SharedFileHandle::SharedFileHandle(fs::path path_in, int fd_in, uint64_t size_in,
                                   std::shared_ptr<const common::PathBeneath> directory_in)
    : path(std::move(path_in)), fd(fd_in), size(size_in), directory(std::move(directory_in)) {}

SharedFileHandle::~SharedFileHandle() {
  {
    absl::MutexLock lock(&mu_);
    if (map_base_ != nullptr && size != 0) {
      ::munmap(const_cast<uint8_t*>(map_base_), size);
    }
    map_base_ = nullptr;
  }
  if (fd >= 0) ::close(fd);
}

const uint8_t* SharedFileHandle::mapping() {
  absl::MutexLock lock(&mu_);
  if (map_base_ != nullptr) return map_base_;
  if (map_attempted_ || size == 0 || fd < 0) return nullptr;
  map_attempted_ = true;
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (base == MAP_FAILED) {
    const int err = errno;
    // The scan names its files by the directory's descriptor path: the line names the file.
    LOG(WARNING) << "SharedFileHandle mmap failed for "
                 << common::shown_through_descriptors(path.string()) << ": " << std::strerror(err);
    return nullptr;
  }
  map_base_ = static_cast<const uint8_t*>(base);
  return map_base_;
}

fs::path normalize_artifact_dir(const fs::path& path) {
  if (path.has_root_directory()) return path.lexically_normal();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return (cwd / path).lexically_normal();
}

absl::StatusOr<std::shared_ptr<DiskArtifactContext>> DiskArtifactContext::get_or_create(
    const fs::path& path) {
  return DiskArtifactContextCache::instance().get_or_create(normalize_artifact_dir(path));
}

absl::StatusOr<std::shared_ptr<DiskArtifactContext>> DiskArtifactContext::load_uncached(
    const fs::path& path) {
  const fs::path dir = normalize_artifact_dir(path);
  MG_ASSIGN_OR_RETURN(std::shared_ptr<const common::PathBeneath> opened, open_artifact_dir(dir));
  absl::StatusOr<std::shared_ptr<DiskArtifactContext>> scanned = scan_opened_directory(opened, dir);
  if (!scanned.ok()) return opened->named(scanned.status(), dir);
  return scanned;
}

void DiskArtifactContext::adopt_scanned_index(ArtifactTensorIndex index) {
  absl::MutexLock lock(&index_mutex_);
  scanned_index_ = std::move(index);
}

absl::StatusOr<ArtifactTensorIndex> DiskArtifactContext::tensor_index(int32_t target_device_id) {
  std::optional<ArtifactTensorIndex> scanned;
  {
    absl::MutexLock lock(&index_mutex_);
    for (const IndexCacheEntry& e : index_cache_) {
      if (e.target_device_id == target_device_id) {
        LOG(INFO) << "DiskArtifactContext index cache hit path=" << directory.string()
                  << " target_device_id=" << target_device_id;
        return e.index;
      }
    }
    scanned = std::exchange(scanned_index_, std::nullopt);
  }
  LOG(INFO) << "DiskArtifactContext index cache miss path=" << directory.string()
            << " target_device_id=" << target_device_id;
  absl::StatusOr<ArtifactTensorIndex> read;
  if (scanned.has_value()) {
    read = *std::move(scanned);
  } else if (opened_directory != nullptr) {
    // Through the context's own descriptor: the name the caller gave may have been a descriptor
    // of its own, closed (and its number given to another directory) since.
    read = read_tensor_index(opened_directory->fd_path());
    if (!read.ok()) read = opened_directory->named(read.status(), directory);
  } else {
    read = read_tensor_index(directory);
  }
  MG_ASSIGN_OR_RETURN(ArtifactTensorIndex index, std::move(read));
  absl::MutexLock lock(&index_mutex_);
  index_cache_.push_back({target_device_id, index});
  return index;
}

absl::StatusOr<std::optional<PartitionLayout>> reconstruct_partition_layout(
    const fs::path& dir, const std::vector<uint64_t>& physical) {
  CHECK(!physical.empty()) << "!physical_partition_sizes.empty()";
  return partition_layout_of_index(read_tensor_index(dir), dir, physical);
}

absl::StatusOr<std::optional<PartitionLayout>> partition_layout_of_index(
    const absl::StatusOr<ArtifactTensorIndex>& index, const fs::path& dir,
    const std::vector<uint64_t>& physical) {
  CHECK(!physical.empty()) << "!physical_partition_sizes.empty()";
  if (!index.ok()) {
    if (absl::IsNotFound(index.status())) return std::optional<PartitionLayout>();
    return index.status();
  }
  if (index->origin == kSafetensors) return std::optional<PartitionLayout>();
  const bool source = index->source_index_json.has_value();
  const std::string& text = source ? *index->source_index_json : index->canonical_index_json;
  uint64_t total = index->total_size;
  if (source && index->source_total_size != 0) total = index->source_total_size;
  uint64_t physical_sum = 0;
  for (uint64_t s : physical) physical_sum += s;
  if (total > physical_sum) {
    return absl::FailedPreconditionError(absl::StrCat(
        "disk artifact logical total size ", total, " exceeds physical partition bytes ",
        physical_sum, " for artifact ", dir.string()));
  }
  const size_t count = physical.size();
  // Checkpoint-style inference: tensors packed in offset order, a new partition whenever the
  // current one would grow past 10 GiB.
  if (text.empty()) {
    return absl::InvalidArgumentError(
        "disk artifact index is empty for standard partition artifact");
  }
  // The index text comes from the directory (its tensor_index file rebuilt, or a source index of
  // its safetensors headers), checked by the index reader: only its spans are read of it.
  EntrySpans spans;
  if (!json::sax_parse(text, &spans, json::input_format_t::json, /*strict=*/true,
                       /*ignore_comments=*/false)) {
    return spans.refusal.ok()
               ? absl::InvalidArgumentError("disk artifact index must be a JSON object")
               : spans.refusal;
  }
  const std::map<uint64_t, uint64_t>& by_offset = spans.by_offset;
  if (by_offset.empty()) return PartitionLayout{std::vector<uint64_t>(count, 0), total};
  std::vector<uint64_t> lengths;
  uint64_t start = 0, used = 0;
  for (auto it = by_offset.begin(); it != by_offset.end(); ++it) {
    const auto [offset, size] = *it;
    auto next = std::next(it);
    uint64_t occupied = next != by_offset.end() ? next->first - offset : (size + 7) / 8 * 8;
    if (next == by_offset.end() && size > UINT64_MAX - 7) occupied = size;
    if (occupied < size) {
      return absl::FailedPreconditionError(
          absl::StrCat("disk artifact index layout is inconsistent: occupied bytes ", occupied,
                       " smaller than tensor size ", size, " at offset ", offset));
    }
    uint64_t end = (offset - start) + occupied;
    if (used != 0 && end > kCheckpointPartitionBytes) {
      lengths.push_back(offset - start);
      start = offset;
      used = occupied;
    } else {
      used = end;
    }
  }
  if (start > total) {
    return absl::FailedPreconditionError(
        absl::StrCat("disk artifact logical total size ", total,
                     " is smaller than reconstructed last partition start ", start));
  }
  lengths.push_back(total - start);
  if (lengths.size() == count) return PartitionLayout{std::move(lengths), total};
  // Numeric concatenation: every partition whole except the last, cut at the index's total.
  if (count == 1) return PartitionLayout{{total}, total};
  const uint64_t last_start = physical_sum - physical.back();
  if (total < last_start) {
    return absl::FailedPreconditionError(absl::StrCat(
        "disk artifact logical total size ", total,
        " falls before the final partition under numeric concatenation for ", dir.string(),
        "; per-part logical boundaries require checkpoint-style inference or explicit metadata"));
  }
  std::vector<uint64_t> sizes = physical;
  sizes.back() = total - last_start;
  return PartitionLayout{std::move(sizes), total};
}

}  // namespace marrowgate::store::loader
