#include "core/store/materialization/runtime/pipeline/metadata_stage.h"

#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/errno_status.h"
#include "core/common/path_beneath.h"
#include "core/common/status_macros.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/materialization/dataplane/metadata/artifact_file_bounds.h"
#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"
#include "core/store/materialization/dataplane/metadata/index_reader.h"
#include "core/store/materialization/dataplane/metadata/safetensors_header.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_json.h"
#include "core/store/runtime/context/runtime_context.h"
#include "glog/logging.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::materialization::runtime::pipeline {
namespace {

namespace fs = std::filesystem;

constexpr char kTensorIndexFile[] = "tensor_index.json";

// The largest offset + size over the entries of `doc` that are arrays of more than one element;
// throws what the JSON library throws for entries of other types.
uint64_t largest_end(const nlohmann::json& doc) {
  uint64_t largest = 0;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it->is_array() || it->size() < 2) continue;
    const uint64_t end = (*it)[0].get<uint64_t>() + (*it)[1].get<uint64_t>();
    if (end > largest) largest = end;
  }
  return largest;
}

void take_hints(IngestionContext& ctx) {
  const loading::MaterializeHints& hints = ctx.hints;
  if (hints.variant.has_value() && hints.variant->canonical_index_json.has_value()) {
    ctx.canonical_index_json = *hints.variant->canonical_index_json;
  }
  if (!hints.resolved_disk.has_value()) return;
  const loading::ResolvedDiskRecord& record = *hints.resolved_disk;
  if (!ctx.canonical_index_json.has_value() && record.canonical_index_json.has_value()) {
    ctx.canonical_index_json = *record.canonical_index_json;
  }
  if (!ctx.index_multihash.has_value() && record.index_multihash.has_value()) {
    ctx.index_multihash = *record.index_multihash;
  }
  if (record.total_size_bytes.has_value()) ctx.raise_size(*record.total_size_bytes);
  if (record.source_index_json.has_value()) {
    ctx.disk_source.source_index_json = *record.source_index_json;
  }
  if (record.source_bytes.has_value()) ctx.disk_source.source_bytes = *record.source_bytes;
}

absl::StatusOr<std::vector<fs::path>> list_safetensors(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return common::errno_status(
        ec, absl::StrCat("Failed to enumerate artifact directory '", dir.string(), "'"));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!absl::EndsWith(it->path().filename().string(), ".safetensors")) continue;
    std::error_code type_ec;
    const fs::file_status status = it->status(type_ec);  // follows links
    // An entry that is not there (a dangling link) is skipped. Only a directory changed during
    // this stage reaches that: the directory's context, made first, stats every entry and ends
    // the stage on one that cannot be stat'ed.
    if (type_ec && status.type() != fs::file_type::not_found) {
      return common::errno_status(
          type_ec,
          absl::StrCat("Failed to inspect artifact directory entry '", it->path().string(), "'"));
    }
    if (!type_ec && fs::is_regular_file(status)) out.push_back(it->path());
  }
  if (ec) {
    return common::errno_status(
        ec, absl::StrCat("Failed to traverse artifact directory '", dir.string(), "'"));
  }
  return out;
}

// Each header is parsed once, into the entries both indexes are written from, which also give
// their sizes: the source index text is never parsed again to be packed, nor either index to be
// measured.
absl::Status index_from_safetensors(IngestionContext& ctx) {
  MG_ASSIGN_OR_RETURN(std::vector<fs::path> files, list_safetensors(ctx.disk_source.resolved_dir));
  if (files.empty()) return absl::OkStatus();
  MG_ASSIGN_OR_RETURN(const loader::internal::TensorEntries entries,
                      loader::read_safetensors_entries(files));
  uint64_t source_end = 0;
  MG_ASSIGN_OR_RETURN(std::string source_index,
                      loader::internal::write_source_index(entries, &source_end));
  uint64_t total = 0;
  MG_ASSIGN_OR_RETURN(std::string canonical, loader::pack_safetensors_entries(entries, &total));
  ctx.canonical_index_json = std::move(canonical);
  ctx.disk_source.source_index_json = std::move(source_index);
  if (source_end != 0) ctx.disk_source.source_bytes = source_end;
  if (!ctx.index_multihash.has_value()) {
    absl::StatusOr<std::string> multihash =
        common::compute_index_multihash(*ctx.canonical_index_json, "");
    if (multihash.ok()) {
      ctx.index_multihash = *std::move(multihash);
    } else {
      LOG(WARNING) << "Index multihash computation failed: " << multihash.status();
    }
  }
  ctx.raise_size(total);
  return absl::OkStatus();
}

// The canonical index the stage takes of tensor_index.json and its size.
struct FileIndex {
  std::string canonical;  // rebuilt, or the file's compact text when it cannot be
  uint64_t total_size = 0;
};

// The file's text is parsed once, within the document bounds and the budget all parses share,
// into the tree that gives both its compact text and the rebuilt index. Before, the text was
// parsed, dumped and the dump parsed again to be rebuilt, and the result parsed once more to be
// measured: three trees of it, two outside the budget. No value, after the warning
// "Failed to read/parse tensor_index.json: ", for text that does not parse; a bound passed is
// the status.
absl::StatusOr<std::optional<FileIndex>> index_of_file_text(std::string text) {
  absl::StatusOr<common::ParsedDocument> parsed =
      common::parse_json_document(text, kTensorIndexFile);
  text = std::string();  // the tree is all that is read of it now
  if (!parsed.ok()) {
    if (!common::is_malformed_document(parsed.status())) return parsed.status();
    LOG(WARNING) << "Failed to read/parse tensor_index.json: " << parsed.status().message();
    return std::nullopt;
  }
  nlohmann::json& tree = parsed->value();
  FileIndex out;
  std::string compact;
  try {
    compact = tree.dump();
  } catch (const std::exception& e) {
    LOG(WARNING) << "Failed to read/parse tensor_index.json: " << e.what();
    return std::nullopt;
  }
  if (compact.empty()) return std::nullopt;
  // The size of the compact text's entries, taken before the rebuild rewrites them in place,
  // for when it refuses them and the compact text is kept.
  std::optional<uint64_t> compact_end;
  std::string end_failure;
  try {
    compact_end = largest_end(tree);
  } catch (const std::exception& e) {
    end_failure = e.what();
  }
  absl::StatusOr<std::string> rebuilt =
      loader::internal::rebuild_canonical_tree(tree, &out.total_size);
  if (rebuilt.ok()) {
    out.canonical = *std::move(rebuilt);
    return out;
  }
  out.canonical = std::move(compact);
  if (compact_end.has_value()) {
    out.total_size = *compact_end;
  } else {
    LOG(WARNING) << "Failed to parse canonical index JSON for total_size: " << end_failure;
  }
  return out;
}

absl::Status index_from_tensor_index_file(IngestionContext& ctx) {
  const PreparedDiskSource& disk = ctx.disk_source;
  const fs::path file = disk.resolved_dir / kTensorIndexFile;
  auto named = [&disk](const absl::Status& status) {
    return disk.directory != nullptr ? disk.directory->named(status) : status;
  };
  // Resolved beneath the artifact's directory and read through what was resolved: a link named
  // tensor_index.json that leads out of it is no index (never followed), and a FIFO is not
  // waited on. An absent file, or one that cannot be opened, is no index; any other failure to
  // find what the name stands for ends the stage.
  absl::StatusOr<common::PathBeneath> found = common::open_beneath(disk.resolved_dir, file, O_PATH);
  if (absl::IsNotFound(found.status()) || common::is_outside_root(found.status())) {
    return absl::OkStatus();
  }
  if (!found.ok()) {
    return named(absl::Status(found.status().code(),
                              absl::StrCat("Failed to inspect artifact directory entry '",
                                           file.string(), "': ", found.status().message())));
  }
  absl::StatusOr<common::PathBeneath> opened =
      common::open_as_named(found->fd_path(), O_RDONLY | O_NONBLOCK);
  if (!opened.ok()) return absl::OkStatus();
  // A file that cannot be read whole (one past the index bound among them) is no index.
  absl::StatusOr<std::string> text =
      common::read_opened_file(opened->fd.get(), file, loader::kMaxTensorIndexFileBytes);
  if (!text.ok()) {
    LOG(WARNING) << "Failed to read/parse tensor_index.json: " << named(text.status());
    return absl::OkStatus();
  }
  absl::StatusOr<std::optional<FileIndex>> index = index_of_file_text(*std::move(text));
  if (!index.ok()) return named(index.status());
  if (!index->has_value()) return absl::OkStatus();
  ctx.canonical_index_json = std::move((*index)->canonical);
  absl::StatusOr<std::string> multihash =
      common::compute_index_multihash(*ctx.canonical_index_json, "");
  if (multihash.ok()) {
    ctx.index_multihash = *std::move(multihash);
  } else {
    LOG(WARNING) << "Index multihash computation failed: " << multihash.status();
  }
  ctx.raise_size((*index)->total_size);
  return absl::OkStatus();
}

absl::Status disk_metadata(IngestionContext& ctx) {
  PreparedDiskSource& disk = ctx.disk_source;
  if (!ctx.canonical_index_json.has_value()) {
    MG_ASSIGN_OR_RETURN(std::shared_ptr<loader::DiskArtifactContext> artifact,
                        loader::DiskArtifactContext::get_or_create(disk.resolved_dir));
    absl::StatusOr<loader::ArtifactTensorIndex> index = artifact->tensor_index(ctx.device_ordinal);
    if (index.ok()) {
      ctx.canonical_index_json = index->canonical_index_json;
      if (!index->index_multihash.empty()) ctx.index_multihash = index->index_multihash;
      if (index->total_size != 0) ctx.raise_size(index->total_size);
      if (index->origin == loader::kSafetensors) disk.has_safetensors = true;
      if (index->source_index_json.has_value()) disk.source_index_json = index->source_index_json;
      if (index->source_total_size != 0) disk.source_bytes = index->source_total_size;
    } else if (index.status().code() != absl::StatusCode::kNotFound) {
      LOG(WARNING) << "Failed to resolve canonical index for '"
                   << common::shown_through_descriptors(disk.resolved_dir.string())
                   << "': " << common::named_through_descriptors(index.status());
    }
  } else {
    absl::StatusOr<loader::ArtifactTensorIndex> index =
        loader::tensor_index_from_canonical_json(*ctx.canonical_index_json);
    if (index.ok()) {
      if (!index->index_multihash.empty()) ctx.index_multihash = index->index_multihash;
      if (index->total_size != 0) ctx.raise_size(index->total_size);
    } else if (index.status().code() != absl::StatusCode::kNotFound) {
      LOG(WARNING) << "Failed to canonicalize index JSON: " << index.status();
    }
  }
  if (!ctx.index_multihash.has_value() && disk.index_multihash.has_value()) {
    ctx.index_multihash = disk.index_multihash;
  }
  if (ctx.canonical_index_json.has_value()) return absl::OkStatus();
  // Read through the directory's descriptor; a refusal names the files where they lie.
  if (disk.has_safetensors) return common::named_through_descriptors(index_from_safetensors(ctx));
  return index_from_tensor_index_file(ctx);
}

absl::Status peer_metadata(IngestionContext& ctx) {
  if (ctx.canonical_index_json.has_value() || !ctx.hints.variant.has_value()) {
    return absl::OkStatus();
  }
  std::shared_ptr<components::IGlobalStoreClient> client =
      ctx.runtime_context == nullptr ? nullptr : ctx.runtime_context->global_store_client();
  if (client == nullptr || !client->is_connected()) {
    return absl::FailedPreconditionError("GlobalStoreClient not connected");
  }
  MG_ASSIGN_OR_RETURN(std::string index, client->get_artifact_index_by_id(ctx.artifact_id));
  ctx.canonical_index_json = std::move(index);
  return absl::OkStatus();
}

absl::Status plan_view(IngestionContext& ctx) {
  if (!ctx.hints.variant.has_value()) return absl::OkStatus();
  const loading::VariantIdentity& variant = *ctx.hints.variant;
  if (variant.cached_plan.has_value()) {
    ctx.view_plan = *variant.cached_plan;
    ctx.raise_size(ctx.view_plan->total_bytes);
    return absl::OkStatus();
  }
  if (!variant.view_ops.has_value()) return absl::OkStatus();
  if (!ctx.canonical_index_json.has_value() || ctx.canonical_index_json->empty()) {
    return absl::FailedPreconditionError(
        "Variant view requested but canonical index bytes are unavailable for planning");
  }
  MG_ASSIGN_OR_RETURN(
      view::CompactViewPlan plan,
      view::compile_view_plan_compact(*ctx.canonical_index_json, *variant.view_ops));
  ctx.view_plan = std::move(plan);
  ctx.raise_size(ctx.view_plan->total_bytes);
  return absl::OkStatus();
}

}  // namespace

absl::Status run_metadata_stage(IngestionContext& ctx) {
  take_hints(ctx);
  if (ctx.source_kind == 0) {
    MG_RETURN_IF_ERROR(disk_metadata(ctx));
  } else {
    MG_RETURN_IF_ERROR(peer_metadata(ctx));
  }
  return plan_view(ctx);
}

}  // namespace marrowgate::store::materialization::runtime::pipeline
