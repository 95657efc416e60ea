#include "core/store/materialization/dataplane/metadata/index_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/errno_status.h"
#include "core/common/path_beneath.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/metadata/artifact_file_bounds.h"
#include "core/store/materialization/dataplane/metadata/safetensors_header.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_format.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_json.h"
#include "glog/logging.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::loader {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using common::errno_status;

// The bytes of the index file `name` of `dir`, opened beneath the directory (a link named so
// that leads out of it is refused, never followed: it would serve a file outside the artifact as
// its index; a FIFO is not waited on): NotFound "<name> not found at <path>" when it cannot be
// opened. One that cannot be read, a file larger than kMaxTensorIndexFileBytes among them (read
// whole, an unbounded file would take unbounded memory), is a bad index: Internal "Failed to
// parse <name>: " and why,
// after the warning "Failed to read/parse <name>: " and the same. (The reason is in the status as
// well as in the log, so that a client whose index is refused for its size is told so.)
absl::StatusOr<std::string> read_index_file(const fs::path& dir, const char* name) {
  absl::StatusOr<common::PathBeneath> file = common::open_beneath(dir, name, O_RDONLY | O_NONBLOCK);
  if (!file.ok()) {
    return absl::NotFoundError(absl::StrCat(name, " not found at ", (dir / name).string()));
  }
  absl::StatusOr<std::string> bytes =
      common::read_opened_file(file->fd.get(), file->path, kMaxTensorIndexFileBytes);
  if (!bytes.ok()) {
    LOG(WARNING) << "Failed to read/parse " << name << ": "
                 << common::named_through_descriptors(bytes.status());
    return absl::InternalError(
        absl::StrCat("Failed to parse ", name, ": ", bytes.status().message()));
  }
  return bytes;
}

// The record of a canonical index and its total size (the largest offset + size, which its
// writer knows), with the source index of `source` when there is one.
ArtifactTensorIndex make_record(std::string canonical, uint64_t total_size, int origin,
                                std::optional<std::string> source, uint64_t source_total_size) {
  ArtifactTensorIndex index;
  index.total_size = total_size;
  index.origin = origin;
  if (source.has_value() && !source->empty()) {
    index.source_total_size = source_total_size;
    index.source_index_json = std::move(source);
  }
  // A multihash that cannot be computed leaves the record's empty; the record is still given.
  auto multihash = common::compute_index_multihash(canonical, "");
  if (multihash.ok()) {
    index.index_multihash = std::move(*multihash);
  } else {
    LOG(WARNING) << "Index multihash computation failed: " << multihash.status();
  }
  index.canonical_index_json = std::move(canonical);
  return index;
}

// A header that cannot be read leaves the record without its source index, but one that was not
// read at all ends the read: a wait for the document budget that the caller's deadline or
// cancellation ended says nothing of the files, and the record without the index would be taken
// (and an import's cache kept it) as the directory's.
absl::Status attach_source_index(const fs::path& dir, ArtifactTensorIndex* index) {
  if (index->source_index_json.has_value()) return absl::OkStatus();
  std::vector<fs::path> files = list_safetensors_files(dir);
  if (files.empty()) return absl::OkStatus();
  uint64_t total = 0;
  absl::StatusOr<internal::TensorEntries> entries = read_safetensors_entries(files);
  absl::StatusOr<std::string> source =
      entries.ok() ? internal::write_source_index(*entries, &total) : entries.status();
  if (common::is_document_budget_refusal(source.status())) return source.status();
  if (!source.ok()) {
    // A scan reads through its directory's descriptor path: the line names the directory.
    LOG(WARNING) << "Failed to build safetensors source index for '"
                 << common::shown_through_descriptors(dir.string())
                 << "': " << common::named_through_descriptors(source.status());
    return absl::OkStatus();
  }
  index->source_total_size = total;
  index->source_index_json = std::move(*source);
  return absl::OkStatus();
}

// The canonical index of the index file `name` of `dir` ("tensor_index.json", or its CBOR twin
// when `cbor`). The file is parsed once, into the tree the index is rebuilt from, within the
// document bounds (InvalidArgument past them, after the warning "Failed to read/parse <name>: "
// and why). Before, the CBOR form was dumped to JSON text (a byte string four characters for each
// byte) and parsed again against a bound of that text, the JSON form parsed twice: 64 MiB of
// index took 2.4 GiB.
absl::StatusOr<ArtifactTensorIndex> from_index_file(const fs::path& dir, const char* name,
                                                    bool cbor) {
  std::string canonical;
  uint64_t total = 0;
  {
    absl::StatusOr<std::string> bytes = read_index_file(dir, name);
    if (!bytes.ok()) return bytes.status();
    if (cbor && bytes->empty()) return absl::InternalError("tensor_index.cbor is empty");
    absl::StatusOr<common::ParsedDocument> parsed = cbor
                                                        ? common::parse_cbor_document(*bytes, name)
                                                        : common::parse_json_document(*bytes, name);
    *bytes = std::string();  // the tree is all that is read of it now
    if (!parsed.ok()) {
      LOG(WARNING) << "Failed to read/parse " << name << ": " << parsed.status().message();
      if (common::is_malformed_document(parsed.status())) {
        return absl::InternalError(absl::StrCat("Failed to parse ", name));
      }
      return parsed.status();
    }
    MG_ASSIGN_OR_RETURN(canonical, internal::rebuild_canonical_tree(parsed->value(), &total));
  }  // the tree and its share of the document budget go before the safetensors headers are read
  ArtifactTensorIndex index =
      make_record(std::move(canonical), total, kCanonicalJson, std::nullopt, 0);
  MG_RETURN_IF_ERROR(attach_source_index(dir, &index));
  return index;
}

}  // namespace

absl::StatusOr<ArtifactTensorIndex> read_tensor_index(const fs::path& dir) {
  std::error_code ec;
  bool exists = fs::exists(dir, ec);
  if (ec) {
    return errno_status(ec,
                        absl::StrCat("Failed to access artifact directory '", dir.string(), "'"));
  }
  if (!exists)
    return absl::NotFoundError(absl::StrCat("Artifact directory not found: ", dir.string()));
  bool is_dir = fs::is_directory(dir, ec);
  if (ec) {
    return errno_status(ec, absl::StrCat("Failed to stat artifact directory '", dir.string(), "'"));
  }
  if (!is_dir) {
    return absl::FailedPreconditionError(
        absl::StrCat("Expected artifact path to be a directory: ", dir.string()));
  }
  const fs::path json_path = dir / "tensor_index.json";
  const fs::path cbor_path = dir / "tensor_index.cbor";
  bool has_json = fs::exists(json_path, ec);
  if (ec) {
    return errno_status(ec,
                        absl::StrCat("Failed to stat tensor_index.json at ", json_path.string()));
  }
  if (has_json) return from_index_file(dir, "tensor_index.json", /*cbor=*/false);
  bool has_cbor = fs::exists(cbor_path, ec);
  if (ec) {
    return errno_status(ec,
                        absl::StrCat("Failed to stat tensor_index.cbor at ", cbor_path.string()));
  }
  if (has_cbor) return from_index_file(dir, "tensor_index.cbor", /*cbor=*/true);
  std::vector<fs::path> files = list_safetensors_files(dir);
  if (files.empty()) {
    return absl::NotFoundError(absl::StrCat(
        "tensor_index.json/tensor_index.cbor not found and no .safetensors files in artifact "
        "directory: ",
        dir.string()));
  }
  return tensor_index_from_safetensors(files);
}

absl::StatusOr<ArtifactTensorIndex> tensor_index_from_canonical_json(const std::string& text) {
  if (text.empty()) return absl::NotFoundError("canonical index JSON is empty");
  uint64_t total = 0;
  MG_ASSIGN_OR_RETURN(std::string canonical, internal::rebuild_canonical_text(text, &total));
  return make_record(std::move(canonical), total, kCanonicalJson, std::nullopt, 0);
}

// Each header is parsed once, into the entries both indexes are written from: the source index
// text is never parsed again to be packed or to be measured.
absl::StatusOr<ArtifactTensorIndex> tensor_index_from_safetensors(
    const std::vector<fs::path>& paths) {
  absl::StatusOr<internal::TensorEntries> entries = read_safetensors_entries(paths);
  uint64_t source_total = 0;
  absl::StatusOr<std::string> source =
      entries.ok() ? internal::write_source_index(*entries, &source_total) : entries.status();
  if (!source.ok()) {
    LOG(WARNING) << "Failed to build source index from safetensors: "
                 << common::named_through_descriptors(source.status());
    return source.status();
  }
  uint64_t total = 0;
  auto canonical = pack_safetensors_entries(*entries, &total);
  if (!canonical.ok()) {
    LOG(WARNING) << "Failed to build canonical index from safetensors: "
                 << common::named_through_descriptors(canonical.status());
    return canonical.status();
  }
  return make_record(std::move(*canonical), total, kSafetensors, std::move(*source), source_total);
}

uint64_t index_total_size(std::string_view text) {
  if (text.empty()) return 0;
  absl::StatusOr<common::ParsedDocument> document =
      common::parse_json_document(text, "canonical index JSON");
  if (!document.ok()) {
    LOG(WARNING) << "Failed to parse canonical index JSON for total_size: "
                 << document.status().message();
    return 0;
  }
  const json& parsed = document->value();
  uint64_t best = 0;
  bool bad = false;
  auto visit = [&](const json& v) {
    if (!v.is_array() || v.size() < 2) return;
    // Only exact unsigned integers: converting a float or a negative number would be undefined
    // or wrap.
    if (!v[0].is_number_unsigned() || !v[1].is_number_unsigned()) {
      bad = true;
      return;
    }
    const uint64_t offset = v[0].get<uint64_t>(), size = v[1].get<uint64_t>();
    const uint64_t end = size > UINT64_MAX - offset ? UINT64_MAX : offset + size;
    best = std::max(best, end);
  };
  if (parsed.is_object() || parsed.is_array()) {
    for (const json& v : parsed) visit(v);
  }
  if (bad) {
    LOG(WARNING) << "Failed to parse canonical index JSON for total_size: offset and size must "
                    "be unsigned integers";
    return 0;
  }
  return best;
}

std::vector<fs::path> list_safetensors_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() < 12 || !absl::EndsWith(name, ".safetensors")) continue;
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) out.push_back(it->path());
  }
  if (ec) {
    LOG(WARNING) << "Failed to enumerate artifact directory '"
                 << common::shown_through_descriptors(dir.string()) << "': " << ec.message();
  }
  return out;
}

}  // namespace marrowgate::store::loader
