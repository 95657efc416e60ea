#include "core/common/json_error.h"
#include "core/store/materialization/runtime/pipeline/source_adapter.h"

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/errno_status.h"
#include "core/common/path_beneath.h"
#include "core/store/components/communication_manager.h"
#include "core/store/materialization/dataplane/metadata/artifact_file_bounds.h"
#include "core/store/runtime/context/runtime_context.h"
#include "glog/logging.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::materialization::runtime::pipeline {
namespace {

namespace fs = std::filesystem;
using ::marrowgate::store::loading::open_artifact_directory;

constexpr char kDescriptorFile[] = "artifact_descriptor.json";

absl::StatusOr<bool> holds_safetensors(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return common::errno_status(
        ec, absl::StrCat("Failed to enumerate artifact directory '", dir.string(), "'"));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    // The entry's own type when the listing gives one; links and unknown types by their target.
    // A link whose target is gone is an entry whose status cannot be read, as any other.
    std::error_code type_ec;
    fs::file_status own = entry.symlink_status(type_ec);
    bool regular = !type_ec && fs::is_regular_file(own);
    if (type_ec || fs::is_symlink(own) || own.type() == fs::file_type::unknown) {
      fs::file_status target = entry.status(type_ec);
      if (type_ec) {
        return common::errno_status(type_ec,
                                    absl::StrCat("Failed to inspect artifact directory entry '",
                                                 entry.path().string(), "'"));
      }
      regular = fs::is_regular_file(target);
    }
    if (regular && absl::EndsWith(entry.path().filename().string(), ".safetensors")) return true;
  }
  if (ec) {
    return common::errno_status(
        ec, absl::StrCat("Failed to traverse artifact directory '", dir.string(), "'"));
  }
  return false;
}

absl::Status read_descriptor(const fs::path& dir, PreparedDiskSource& prepared) {
  const fs::path file = dir / kDescriptorFile;
  std::error_code ec;
  fs::file_status status = fs::status(file, ec);
  if (status.type() == fs::file_type::not_found) return absl::OkStatus();
  if (ec) {
    return common::errno_status(
        ec, absl::StrCat("Failed to access artifact descriptor '", file.string(), "'"));
  }
  prepared.has_descriptor = true;
  absl::StatusOr<common::PathBeneath> opened = common::open_as_named(file, O_RDONLY | O_NONBLOCK);
  if (!opened.ok()) return absl::OkStatus();  // the schema rule reports it
  absl::StatusOr<std::string> text = common::read_opened_file(
      opened->fd.get(), opened->path, loader::kMaxArtifactDescriptorFileBytes);
  if (!text.ok()) {  // one past the bound among them: malformed, as one that does not parse
    LOG(WARNING) << "Ignoring malformed artifact_descriptor.json: " << text.status().message();
    return absl::OkStatus();
  }
  // Parsed once, within the document bounds and the budget all parses share. Past the bounds
  // the file is ignored unbuilt, as a malformed one is: a walk of a deep tree ran out of stack,
  // and a tree of small values took tens of times the file's size.
  absl::StatusOr<common::ParsedDocument> parsed =
      common::parse_json_document(*text, kDescriptorFile);
  // The budget's refusal (held, or the caller gone before it was free) says nothing of the file:
  // ignored, its schema would be taken as missing.
  if (common::is_document_budget_refusal(parsed.status())) return parsed.status();
  if (!parsed.ok()) {
    LOG(WARNING) << "Ignoring malformed artifact_descriptor.json: "
                 << (common::is_malformed_document(parsed.status())
                         ? common::json_error_without_input(std::string(parsed.status().message()))
                         : std::string(parsed.status().message()));
    return absl::OkStatus();
  }
  try {
    const nlohmann::json& doc = parsed->value();
    if (!doc.is_object()) return absl::OkStatus();
    auto take = [&doc](const char* name, std::optional<std::string>& out) {
      auto member = doc.find(name);
      if (member != doc.end() && member->is_string()) out = member->get<std::string>();
    };
    take("schema_version", prepared.schema_version);
    take("index_multihash", prepared.index_multihash);
    take("data_multihash", prepared.data_multihash);
  } catch (const std::exception& e) {
    LOG(WARNING) << "Ignoring malformed artifact_descriptor.json: "
                 << common::json_error_without_input(e.what());
    prepared.schema_version.reset();
    prepared.index_multihash.reset();
    prepared.data_multihash.reset();
  }
  return absl::OkStatus();
}

absl::Status check_schema(const PreparedDiskSource& prepared) {
  if (!prepared.has_descriptor) return absl::OkStatus();
  if (!prepared.schema_version.has_value()) {
    return absl::FailedPreconditionError(
        "artifact_descriptor.json missing schema_version; canonical index v3 required");
  }
  if (*prepared.schema_version != "v3") {
    return absl::FailedPreconditionError(
        absl::StrCat("Unsupported artifact descriptor schema_version='", *prepared.schema_version,
                     "'; v3 required"));
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status prepare_disk_source(const loading::DiskSource& source, IngestionContext& ctx) {
  PreparedDiskSource prepared;
  prepared.caller_source = source;
  // The directory is resolved once, beneath the storage path, and every stage, the replica's
  // loader included, reads it through this open: a directory swapped for a link after a check
  // elsewhere is refused here, and one swapped later changes nothing that is read.
  absl::StatusOr<common::PathBeneath> opened =
      open_artifact_directory(source.path, ctx.storage_path);
  if (!opened.ok()) return opened.status();
  auto directory = std::make_shared<const common::PathBeneath>(*std::move(opened));
  prepared.caller_source.path = directory->path;
  prepared.resolved_dir = directory->fd_path();
  prepared.directory = directory;
  const fs::path dir = prepared.resolved_dir;

  const std::optional<loading::ResolvedDiskRecord>& record = ctx.hints.resolved_disk;
  if (record.has_value() && record->has_safetensors.has_value()) {
    prepared.has_safetensors = *record->has_safetensors;
  } else {
    absl::StatusOr<bool> safetensors = holds_safetensors(dir);
    if (!safetensors.ok()) return directory->named(safetensors.status());
    prepared.has_safetensors = *safetensors;
  }

  if (record.has_value()) {
    prepared.has_descriptor = record->has_descriptor;
    prepared.schema_version = record->schema_version;
    prepared.index_multihash = record->index_multihash;
    prepared.data_multihash = record->data_multihash;
    prepared.source_index_json = record->source_index_json;
    prepared.source_bytes = record->source_bytes;
  } else if (absl::Status s = read_descriptor(dir, prepared); !s.ok()) {
    return directory->named(s);
  }
  if (absl::Status s = check_schema(prepared); !s.ok()) return s;
  ctx.disk_source = std::move(prepared);
  return absl::OkStatus();
}

absl::Status prepare_p2p_source(const loading::P2PLoadOptions& options, IngestionContext& ctx) {
  std::shared_ptr<components::CommunicationManager> manager =
      ctx.runtime_context == nullptr ? nullptr : ctx.runtime_context->communication_manager();
  if (manager == nullptr || !manager->initialized() || manager->engine() == nullptr) {
    return absl::FailedPreconditionError("Communication not enabled");
  }
  loading::P2PLoadOptions completed = options;
  completed.engine = manager->engine();
  if (completed.communicator == nullptr) completed.communicator = manager->communicator();
  ctx.p2p_source = std::move(completed);
  return absl::OkStatus();
}

}  // namespace marrowgate::store::materialization::runtime::pipeline
