#include "core/common/json_error.h"
#include "core/store/materialization/dataplane/loaders/disk_loader.h"

#include <fcntl.h>

#include <string>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/path_beneath.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/metadata/artifact_file_bounds.h"
#include "core/store/materialization/dataplane/sources/file_partition_source.h"
#include "core/store/materialization/dataplane/sources/multi_safetensors_source.h"
#include "core/store/materialization/dataplane/sources/safetensors_source.h"
#include "core/store/materialization/dataplane/verification/verification_metadata.h"
#include "glog/logging.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint64_t kAlignedBufferBytes = 134217728;  // 128 MiB

// Reads `dir`'s verification file; lines and messages name it in `shown_dir`, the directory as
// the caller named it (`dir` may be the /proc path of a descriptor the directory is read through).
absl::StatusOr<loader::verification::VerificationInfo> load_verification_info(
    const fs::path& dir, const fs::path& shown_dir) {
  const fs::path path = dir / "verification.json";
  const fs::path shown = shown_dir / "verification.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) return absl::NotFoundError("Verification file not found");
  try {
    absl::StatusOr<common::PathBeneath> file = common::open_as_named(path, O_RDONLY | O_NONBLOCK);
    if (!file.ok()) {
      return absl::InternalError(
          absl::StrCat("Failed to open verification file: ", shown.string()));
    }
    absl::StatusOr<std::string> text =
        common::read_opened_file(file->fd.get(), shown, loader::kMaxVerificationFileBytes);
    if (!text.ok()) return absl::InvalidArgumentError(text.status().message());
    if (text->empty()) return absl::InvalidArgumentError("Verification file is empty");
    auto info = loader::verification::parse_verification_metadata(*text);
    if (!info.ok()) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Failed to parse verification file ", shown.string(), ": ", info.status().message()));
    }
    LOG(INFO) << "Successfully loaded verification info from " << shown.string()
              << " (artifact_size: " << info->artifact_size
              << absl::StrCat(", full_hash: 0x", absl::Hex(info->full_hash), ")");
    return *info;
  } catch (const std::exception& e) {
    return absl::InternalError(
        absl::StrCat("Exception while loading verification file ", shown.string(), ": ", e.what()));
  }
}

}  // namespace

DiskLoader::DiskLoader(Options options) : options_(std::move(options)) {}

absl::Status DiskLoader::check_descriptor_(const fs::path& reading_dir) {
  if (!context_->has_descriptor || !(context_->has_index_json || context_->has_index_cbor)) {
    return absl::FailedPreconditionError(
        "ARTIFACT_DESCRIPTOR_REQUIRED: missing artifact_descriptor.json or "
        "tensor_index.(json|cbor)");
  }
  const fs::path path = reading_dir / "artifact_descriptor.json";
  absl::StatusOr<common::PathBeneath> file = common::open_as_named(path, O_RDONLY | O_NONBLOCK);
  if (!file.ok()) {
    return absl::FailedPreconditionError(
        "ARTIFACT_DESCRIPTOR_REQUIRED: cannot open artifact_descriptor.json");
  }
  // A file that cannot be read whole (one past the descriptor bound among them) does not parse.
  absl::StatusOr<std::string> text =
      common::read_opened_file(file->fd.get(), file->path, loader::kMaxArtifactDescriptorFileBytes);
  if (!text.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("Failed to parse artifact_descriptor.json: ", text.status().message()));
  }
  // Parsed once, within the document bounds and the budget all parses share: past the bounds
  // the file is refused unbuilt (a walk of a deep tree ran out of stack, and a tree of small
  // values took tens of times the file's size).
  absl::StatusOr<common::ParsedDocument> parsed =
      common::parse_json_document(*text, "artifact_descriptor.json");
  if (!parsed.ok()) {
    return common::document_parse_failure(
        parsed.status(), "Failed to parse artifact_descriptor.json: ", /*without_input=*/true);
  }
  json& j = parsed->value();
  if (!j.is_object() || !j.contains("artifact_id") || !j.contains("index_multihash") ||
      !j.contains("data_multihash")) {
    return absl::InvalidArgumentError(
        "Invalid artifact_descriptor.json: missing required fields (artifact_id, "
        "index_multihash, data_multihash)");
  }
  if (!j["artifact_id"].is_string() || !j["index_multihash"].is_string() ||
      !j["data_multihash"].is_string()) {
    return absl::InvalidArgumentError("Invalid artifact_descriptor.json: fields must be strings");
  }
  const std::string id = j["artifact_id"].get<std::string>();
  if (id.size() <= 3 || !absl::StartsWith(id, "mi2:")) {
    return absl::InvalidArgumentError(
        "Invalid artifact_descriptor.json: artifact_id must start with 'mi2:'");
  }
  return absl::OkStatus();
}

absl::Status DiskLoader::initialize() {
  absl::MutexLock lock(&mu_);
  return initialize_locked_();
}

absl::Status DiskLoader::initialize_locked_() {
  if (context_ != nullptr) return absl::OkStatus();
  if (options_.directory == nullptr && options_.reopen_directory) {
    absl::StatusOr<common::PathBeneath> reopened = options_.reopen_directory();
    if (!reopened.ok()) return reopened.status();
    options_.directory = std::make_shared<const common::PathBeneath>(*std::move(reopened));
  }
  // A scan that fails keeps nothing open either.
  absl::Cleanup let_go = [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { let_go_locked_(); };
  const fs::path resolved = options_.directory != nullptr
                                ? fs::path(options_.directory->fd_path())
                                : loader::normalize_artifact_dir(options_.artifact_dir);
  absl::StatusOr<std::shared_ptr<loader::DiskArtifactContext>> context =
      loader::DiskArtifactContext::get_or_create(resolved);
  if (!context.ok()) return context.status();
  if (initialized_ && (*context)->total_bytes != total_size_) {
    return absl::FailedPreconditionError(absl::StrCat(
        "artifact directory ", options_.artifact_dir, " changed since its replica was made: ",
        (*context)->total_bytes, " bytes now, ", total_size_, " then"));
  }
  context_ = *std::move(context);
  if (options_.directory == nullptr) options_.artifact_dir = resolved.string();
  total_size_ = context_->total_bytes;
  if (!context_->is_safetensors && options_.require_artifact_descriptor) {
    MG_RETURN_IF_ERROR(check_descriptor_(resolved));
  }
  load_verification_info(resolved, options_.artifact_dir).IgnoreError();
  const std::string scanned = absl::StrCat("DiskLoader initialized: ", context_->data_files.size(),
                                           " partitions, total size: ", total_size_, " bytes");
  if (initialized_) {
    VLOG(1) << scanned;  // scanned again for a later load: per-request detail
  } else {
    LOG(INFO) << scanned;
  }
  initialized_ = true;
  std::move(let_go).Cancel();
  return absl::OkStatus();
}

void DiskLoader::let_go_locked_() {
  context_.reset();
  if (options_.reopen_directory) options_.directory.reset();
}

absl::StatusOr<uint64_t> DiskLoader::size_bytes() {
  absl::MutexLock lock(&mu_);
  if (!initialized_) return absl::FailedPreconditionError("DiskLoader not initialized");
  return total_size_;
}

absl::StatusOr<std::shared_ptr<loader::DiskArtifactContext>> DiskLoader::shared_context() {
  absl::MutexLock lock(&mu_);
  if (!initialized_) return absl::FailedPreconditionError("DiskLoader not initialized");
  MG_RETURN_IF_ERROR(initialize_locked_());
  // No "shared context is unavailable" here: a scan that succeeded always left a context.
  // As with a source: the caller holds the files from here on.
  std::shared_ptr<loader::DiskArtifactContext> context = context_;
  let_go_locked_();
  return context;
}

absl::StatusOr<std::unique_ptr<loader::SeekableSource>> DiskLoader::open_source() {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(initialize_locked_());
  std::unique_ptr<loader::SeekableSource> source = source_over_context_();
  // The source holds the files from here on; a replica that keeps this loader for a reload keeps
  // none of them open once its load has ended.
  let_go_locked_();
  return source;
}

// Every path a source is given names its file through a descriptor the source itself keeps: the
// entries' handles (each holding its file and the directory it is named in), or the context whose
// descriptor of the directory the partition names go through. The loader lets the context go
// next, and with it that descriptor, whose number the next open may then reuse.
std::unique_ptr<loader::SeekableSource> DiskLoader::source_over_context_() {
  const uint8_t mode = options_.direct_io_mode;
  if (context_->is_safetensors) {  // a scan opens every safetensors file it finds
    const auto& entries = context_->safetensors_files;
    if (entries.size() == 1) return std::make_unique<loader::SafetensorsSource>(entries[0], mode);
    return std::make_unique<loader::MultiSafetensorsSource>(entries, mode);
  }
  std::vector<std::string> paths;
  for (const fs::path& p : context_->data_files) paths.push_back(p.string());
  // Its names go through the context's descriptor of the directory, opened on the first read.
  return std::make_unique<loader::FilePartitionSource>(loader::FilePartitionSource::Options{
      std::move(paths), context_->data_sizes, total_size_, kAlignedBufferBytes, mode, context_});
}

}  // namespace marrowgate::store
