/*
 * Checks that the manifest embedded in a serving artifact agrees with the artifact's canonical
 * index and with the lineage a request expects. The index JSON becomes a list of entries, the
 * manifest reference picks the carrier tensor among them, and the carrier's bytes are parsed as
 * the manifest. One entry point fetches those bytes itself, from the data files or through the
 * store, and the other receives them from its caller. Both then go through
 * validate_serving_manifest, so the same rules hold either way. An artifact without a carrier
 * gives an empty outcome unless a manifest is required.
 */
#include "daemon/service/materialization/serving_manifest_preflight.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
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
#include "core/common/hex.h"
#include "core/common/path_beneath.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/store/byte_artifact_identity.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_dims.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "daemon/service/materialization/replica_request_store.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"
#include "nlohmann/json.hpp"

namespace marrowgate::daemon {

namespace fs = std::filesystem;
using common::av;
using json = nlohmann::json;
using store::loading::DiskSource;
using store::loading::ResolvedDiskRecord;

namespace {

// A reference such as "tensor:abc" names the tensor "abc" as the carrier.
constexpr std::string_view kCarrierPrefix = "tensor:";
// Hashed in front of the schema JSON. Changing any byte of it, the newline included, changes every
// schema hash, and manifests already written would no longer match.
constexpr char kTensorSchemaDomain[] = "marrowgate.representation.tensor_schema.v1\n";
// The one digest version accepted, and also the version assumed when a manifest names none.
constexpr char kDigestVersion[] = "marrowgate.serving_build_digest.v1";

// One tensor of the index. `size` is the number the index states and feeds the extent, while
// `byte_size` is computed from shape and dtype and decides how many carrier bytes are read.
struct ServingIndexEntry {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t byte_size = 0;
  std::vector<int64_t> shape;
  std::vector<int64_t> stride;
  std::string dtype;
  // Added to `offset` to find where the carrier's bytes start; stays 0 when the index leaves it
  // out or gives null.
  uint64_t storage_offset = 0;
};

struct ServingCanonicalIndex {
  std::vector<ServingIndexEntry> entries;  // by name, byte-wise ascending
  uint64_t extent = 0;                     // largest offset + size
};

// Names match exactly. An unknown dtype gives nothing, which makes the index parse fail, so every
// entry that reaches later code has a known element size.
std::optional<uint64_t> serving_dtype_element_size(std::string_view dtype) {
  static const std::map<std::string_view, uint64_t> kSizes = {
      {"torch.float16", 2},     {"torch.bfloat16", 2}, {"torch.float8_e4m3fn", 1},
      {"torch.float8_e5m2", 1}, {"torch.float32", 4},  {"torch.float64", 8},
      {"torch.float", 4},       {"torch.int8", 1},     {"torch.uint8", 1},
      {"torch.int16", 2},       {"torch.int32", 4},    {"torch.int64", 8},
      {"torch.bool", 1},        {"torch.double", 8}};
  auto it = kSizes.find(dtype);
  if (it == kSizes.end()) return std::nullopt;
  return it->second;
}

absl::Status decode_error(const std::string& tensor, const std::string& what) {
  return absl::InvalidArgumentError(
      absl::StrCat("failed to decode canonical index JSON: tensor=", tensor, ": ", what));
}

// Accepts only numbers the parser stored as unsigned: -1 is refused, and so is 3.0, which is
// stored as a floating value.
absl::StatusOr<uint64_t> read_u64(const json& value, const std::string& tensor, const char* field) {
  if (!value.is_number_unsigned()) {
    return decode_error(tensor, absl::StrCat(field, " must be a non-negative integer"));
  }
  return value.get<uint64_t>();
}

// Integers, each read as the signed 64-bit value it stands for: an unsigned one past 2^63 is a
// negative value (a reversed view's stride) written unsigned.
absl::StatusOr<std::vector<int64_t>> read_i64_array(const json& value, const std::string& tensor,
                                                    const char* field) {
  if (!value.is_array()) return decode_error(tensor, absl::StrCat(field, " must be an array"));
  std::vector<int64_t> out;
  out.reserve(value.size());
  for (const json& v : value) {
    // Floating values are turned away before read_index_dim sees them, so 2.0 is refused although
    // it is a whole number. By the rule above, 18446744073709551615 reads as -1.
    const std::optional<int64_t> d =
        v.is_number_float() ? std::nullopt : store::loader::read_index_dim(v);
    if (!d.has_value()) {
      return decode_error(tensor, absl::StrCat(field, " must hold 64-bit integers"));
    }
    out.push_back(*d);
  }
  return out;
}

// The parser's own message names where a text went wrong. The text (an index or a manifest from
// the store or a caller) is parsed once, within the document bounds (under `name`) and the budget
// all parses share: a small text of small values takes many times its size as a tree.
absl::StatusOr<common::ParsedDocument> parse_json(std::string_view text, std::string_view name,
                                                  std::string_view failure_prefix) {
  absl::StatusOr<common::ParsedDocument> document = common::parse_json_document(text, name);
  if (!document.ok()) return common::document_parse_failure(document.status(), failure_prefix);
  return document;
}

absl::StatusOr<common::ParsedDocument> parse_index_document(std::string_view text) {
  MG_ASSIGN_OR_RETURN(
      common::ParsedDocument document,
      parse_json(text, "canonical index JSON", "failed to parse canonical index JSON: "));
  // The entries are walked by member name, which nlohmann/json offers for objects only; asking an
  // array's iterator for its key would throw.
  if (!document.value().is_object()) {
    return absl::InvalidArgumentError("canonical index JSON must be an object");
  }
  return document;
}

// Each member is an array of offset, size, shape, stride, dtype and an optional storage offset;
// elements after the sixth are ignored. One bad entry refuses the whole index, so callers never
// see a partial one.
absl::StatusOr<ServingCanonicalIndex> parse_serving_canonical_index(const json& doc) {
  ServingCanonicalIndex index;
  // The document's members come in byte-wise key order.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& name = it.key();
    const json& value = it.value();
    if (!value.is_array() || value.size() < 5) {
      return absl::InvalidArgumentError(
          absl::StrCat("canonical index entry must be an array for tensor=", name));
    }
    ServingIndexEntry entry;
    entry.name = name;
    MG_ASSIGN_OR_RETURN(entry.offset, read_u64(value[0], name, "offset"));
    MG_ASSIGN_OR_RETURN(entry.size, read_u64(value[1], name, "size"));
    MG_ASSIGN_OR_RETURN(entry.shape, read_i64_array(value[2], name, "shape"));
    MG_ASSIGN_OR_RETURN(entry.stride, read_i64_array(value[3], name, "stride"));
    if (!value[4].is_string()) return decode_error(name, "dtype must be a string");
    entry.dtype = value[4].get<std::string>();
    if (value.size() > 5 && !value[5].is_null()) {
      MG_ASSIGN_OR_RETURN(entry.storage_offset, read_u64(value[5], name, "storage_offset"));
    }
    const std::optional<uint64_t> element_size = serving_dtype_element_size(entry.dtype);
    if (!element_size.has_value()) {
      return absl::InvalidArgumentError(
          absl::StrCat("unsupported dtype in canonical index: ", entry.dtype));
    }
    // Starting at 1 makes a scalar with an empty shape count as one element. A shape of [2, 3]
    // with torch.float32 gives 6 elements and 24 bytes; a dimension of 0 gives 0 bytes.
    uint64_t elements = 1;
    for (int64_t dim : entry.shape) {
      if (dim < 0) {
        return absl::InvalidArgumentError("canonical index shape dimensions must be non-negative");
      }
      const uint64_t d = static_cast<uint64_t>(dim);
      // Unsigned multiplication wraps silently, so the product is tested by division first. The
      // test for zero keeps that division defined.
      if (d != 0 && elements > UINT64_MAX / d) {
        return absl::InvalidArgumentError("canonical index tensor element count overflows uint64");
      }
      elements *= d;
    }
    // The sizes in the dtype table are all at least 1, so this division is defined too.
    if (elements > UINT64_MAX / *element_size) {
      return absl::InvalidArgumentError("canonical index tensor byte size overflows uint64");
    }
    entry.byte_size = elements * *element_size;
    if (entry.offset > UINT64_MAX - entry.size) {
      return decode_error(name, "offset plus size overflows uint64");
    }
    // Entries of 16 bytes at offset 0 and 8 bytes at offset 16 give an extent of 24. The carrier's
    // range is later held against this value.
    index.extent = std::max(index.extent, entry.offset + entry.size);
    // Entries stay in key order, and tensor_schema_hash depends on that: another order would give
    // another hash for the same tensors.
    index.entries.push_back(std::move(entry));
  }
  return index;
}

absl::StatusOr<std::string> resolve_serving_manifest_carrier(std::string_view reference) {
  if (!reference.starts_with(kCarrierPrefix)) {
    return absl::UnimplementedError(
        "only tensor:<name> serving_manifest_ref carriers are supported in phase 1");
  }
  std::string name(reference.substr(kCarrierPrefix.size()));
  if (name.empty()) {
    return absl::InvalidArgumentError("serving_manifest_ref tensor carrier requires a tensor name");
  }
  return name;
}

// The returned pointer points into `index.entries`, so the index must outlive it and stay
// unchanged. NotFound is kept for a tensor that is absent, because callers may read that code as
// "no manifest"; a tensor that is present but unusable gets another code and is refused even when
// no manifest is required.
absl::StatusOr<const ServingIndexEntry*> find_serving_manifest_tensor(
    const ServingCanonicalIndex& index, std::string_view name) {
  auto it = std::find_if(index.entries.begin(), index.entries.end(),
                         [&](const ServingIndexEntry& e) { return e.name == name; });
  if (it == index.entries.end()) return absl::NotFoundError("serving manifest tensor not found");
  const ServingIndexEntry& e = *it;
  if (e.byte_size == 0) return absl::DataLossError("serving manifest tensor must not be empty");
  if (e.dtype != "torch.uint8") {
    return absl::FailedPreconditionError("serving manifest tensor must use dtype torch.uint8");
  }
  // A uint8 element is one byte, so a manifest of 512 bytes must have the shape [512]. The cast
  // keeps the value, since negative dimensions were refused while parsing.
  if (e.shape.size() != 1 || static_cast<uint64_t>(e.shape[0]) != e.byte_size) {
    return absl::FailedPreconditionError(
        "serving manifest tensor must be a 1-D uint8 tensor sized to its payload");
  }
  // With a stride of 1 the payload is one unbroken byte range, which is how both read paths fetch
  // it.
  if (e.stride != std::vector<int64_t>{1}) {
    return absl::FailedPreconditionError("serving manifest tensor must be contiguous");
  }
  return &e;
}

// The carrier lookup's answer: NotFound is no manifest unless one is required.
absl::Status carrier_missing(const absl::Status& status, bool require_manifest,
                             std::string_view name) {
  if (absl::IsNotFound(status) && require_manifest) {
    return absl::DataLossError(absl::StrCat(
        "serving artifact is missing manifest tensor referenced by serving_manifest_ref: ",
        av(name)));
  }
  return status;
}

// Without a reference in the request the default one applies, so a carrier is looked for even when
// the request names none.
std::string effective_reference(const ServingManifestExpectations& e) {
  return e.serving_manifest_ref.value_or(kDefaultServingManifestRef);
}

// The fingerprint of every tensor's shape but the carrier's: SHA-256 over the domain line and the
// compact, key-sorted, ASCII-escaped JSON {"tensors":[{dtype, element_size, name, shape,
// stride}...]} in name order, as multihash text.
absl::StatusOr<std::string> tensor_schema_hash(const ServingCanonicalIndex& index,
                                               std::string_view carrier) {
  json tensors = json::array();
  for (const ServingIndexEntry& e : index.entries) {
    // The manifest inside the carrier records this hash. Counting the carrier would make the hash
    // depend on the length of the very text that holds it.
    if (e.name == carrier) continue;
    // The order of the fields here does not matter, because nlohmann's json sorts object keys. The
    // element size can be dereferenced because parsing refused unknown dtypes.
    tensors.push_back(json{{"name", e.name},
                           {"dtype", e.dtype},
                           {"shape", e.shape},
                           {"stride", e.stride},
                           {"element_size", *serving_dtype_element_size(e.dtype)}});
  }
  std::string text;
  // dump throws on a string that is not valid UTF-8. The exception is caught here so that callers
  // get a status like any other failure.
  try {
    // An indent of -1 writes no spaces or line breaks, and ensure_ascii escapes characters outside
    // ASCII. Both decide the hashed bytes, so changing either changes the hash.
    text = json{{"tensors", std::move(tensors)}}.dump(-1, ' ', /*ensure_ascii=*/true);
  } catch (const json::exception& e) {
    return absl::InvalidArgumentError(
        absl::StrCat("canonical index tensor names must be valid UTF-8: ", e.what()));
  }
  text.insert(0, kTensorSchemaDomain);
  return common::encode_multihash(common::sha256(text.data(), text.size()));
}

absl::Status malformed(const std::string& what) {
  return absl::InvalidArgumentError(
      absl::StrCat("serving artifact manifest missing or malformed fields: ", what));
}

// `out` is written only on success. An empty string passes here; validate_serving_manifest decides
// which fields may not be empty.
absl::Status read_string(const json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return malformed(absl::StrCat("key '", key, "' not found"));
  if (!it->is_string()) {
    return malformed(
        absl::StrCat("key '", key, "': type must be string, but is ", it->type_name()));
  }
  out = it->get<std::string>();
  return absl::OkStatus();
}

absl::Status read_optional_string(const json& doc, const char* key,
                                  std::optional<std::string>& out) {
  auto it = doc.find(key);
  // A missing key and an explicit null both leave `out` unset. A value of another type is still an
  // error, raised by read_string.
  if (it == doc.end() || it->is_null()) return absl::OkStatus();
  std::string value;
  MG_RETURN_IF_ERROR(read_string(doc, key, value));
  out = std::move(value);
  return absl::OkStatus();
}

// Signed, unsigned or floating JSON numbers; a floating value is truncated toward zero (and held
// to the target's range).
template <typename T>
absl::Status read_number(const json& doc, const char* key, T& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return malformed(absl::StrCat("key '", key, "' not found"));
  if (it->is_number_unsigned()) {
    out = static_cast<T>(it->get<uint64_t>());
  } else if (it->is_number_integer()) {
    out = static_cast<T>(it->get<int64_t>());
  } else if (it->is_number_float()) {
    const double v = std::trunc(it->get<double>());
    // NaN fails every comparison, so without this branch it would fall through to the cast below.
    if (std::isnan(v)) {
      out = 0;
    } else if (v <= static_cast<double>(std::numeric_limits<T>::lowest())) {
      out = std::numeric_limits<T>::lowest();
    } else if (v >= static_cast<double>(std::numeric_limits<T>::max())) {
      out = std::numeric_limits<T>::max();
    } else {
      out = static_cast<T>(v);
    }
  } else {
    return malformed(
        absl::StrCat("key '", key, "': type must be number, but is ", it->type_name()));
  }
  return absl::OkStatus();
}

// One hook for the whole process, null unless a test sets it. It is atomic because reads may run
// on other threads while it is being set.
std::atomic<ServingCarrierSizedHook> carrier_sized_hook{nullptr};

void at_carrier_sized(const fs::path& file) {
  // Loaded once, so the pointer that was tested is the one called even if the hook is cleared in
  // between.
  if (ServingCarrierSizedHook hook = carrier_sized_hook.load()) hook(file);
}

// Reads `length` bytes at `start` of an opened carrier file into `out` from `at` on. The file was
// sized before: one that shrank since ends the read early, and that is a truncated carrier.
absl::Status read_disk_carrier_range(int fd, const fs::path& file, uint64_t start, uint64_t length,
                                     std::string& out, size_t at) {
  // pread takes a signed offset, and a larger start would turn negative in the cast below.
  if (start > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return absl::InvalidArgumentError("serving manifest disk carrier offset exceeds stream range");
  }
  uint64_t done = 0;
  // pread may return fewer bytes than asked, so the loop continues from where it stopped. With 100
  // bytes wanted and 60 returned, the next call asks for 40 at start + 60.
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + at + done, length - done,
                              static_cast<off_t>(start + done));
    // A signal interrupted the call before it read anything, so the same range is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return common::errno_status(
          errno, absl::StrCat("failed to read serving manifest disk carrier ", file.string()));
    }
    // Zero means the end of the file. Without this check the loop would repeat forever on a file
    // that shrank.
    if (n == 0) return absl::DataLossError("serving manifest disk carrier is truncated");
    done += static_cast<uint64_t>(n);
  }
  return absl::OkStatus();
}

// One data file of the artifact directory, opened as a name in the directory itself; nothing
// when it is missing or its status cannot be read. A file that is there but cannot be opened is
// NotFound "... not readable". A link is refused, never followed: it could lead the read to a
// file outside the artifact directory.
absl::StatusOr<std::optional<common::UniqueFd>> open_carrier_file(const common::PathBeneath& dir,
                                                                  const std::string& name) {
  // The name is resolved against the open directory handle, so replacing the directory's path
  // meanwhile cannot redirect it. O_NOFOLLOW makes a link fail with ELOOP, which gets its own
  // refusal below.
  const int fd = ::openat(dir.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return std::optional<common::UniqueFd>(common::UniqueFd(fd));
  // Saved at once, because the calls below can overwrite errno.
  const int error = errno;
  const fs::path file = dir.path / name;
  if (error == ELOOP) {
    return absl::FailedPreconditionError(
        absl::StrCat("serving manifest disk carrier is a symbolic link: ", file.string()));
  }
  struct stat st {};
  // The two answers steer the caller differently: an empty result for tensor.data lets it go on to
  // the numbered shards, while an error ends the read.
  if (error == ENOENT || ::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::optional<common::UniqueFd>();
  }
  return absl::NotFoundError(
      absl::StrCat("serving manifest disk carrier not readable: ", file.string()));
}

// The limit itself is still allowed. Callers check before they allocate or load anything, so a
// huge length in an index costs no memory.
absl::Status refuse_oversized_carrier(uint64_t length) {
  if (length <= kMaxServingManifestBytes) return absl::OkStatus();
  return absl::FailedPreconditionError(absl::StrCat("serving manifest tensor of ", length,
                                                    " bytes exceeds the limit of ",
                                                    kMaxServingManifestBytes, " bytes"));
}

// Holds the carrier's host view for the read, then unloads it unless something else holds it.
// Without the hold the view could be unloaded under the read (freed memory read as the
// manifest); left loaded, every checked artifact would keep a host copy of its carrier that no
// holder ever unloads, memory without bound as artifacts are checked.
class CarrierViewHold {
 public:
  CarrierViewHold(SessionLifecycleManager* leases, store::loading::ReplicaKey key)
      : leases_(leases), key_(std::move(key)) {}
  // A copy would release the same lease a second time from its own destructor.
  CarrierViewHold(const CarrierViewHold&) = delete;
  CarrierViewHold& operator=(const CarrierViewHold&) = delete;
  ~CarrierViewHold() {
    // Without a lifecycle manager the view is neither held nor unloaded here.
    if (leases_ == nullptr) return;
    // Our own lease has to go first, or evict_if_unheld would still find the view held by it. The
    // eviction is also tried when no lease was obtained.
    if (lease_ != 0) leases_->release_lease(lease_);
    leases_->evict_if_unheld(key_);
  }

  // A lease that never lapses: the view cannot be unloaded under the read.
  absl::Status hold() {
    if (leases_ == nullptr) return absl::OkStatus();
    MG_ASSIGN_OR_RETURN(lease_, leases_->create_placement_lease(key_, absl::ZeroDuration()));
    return absl::OkStatus();
  }

 private:
  SessionLifecycleManager* const leases_;
  const store::loading::ReplicaKey key_;
  // 0 means that no lease was taken, so there is none to release.
  uint64_t lease_ = 0;
};

absl::StatusOr<std::string> read_serving_manifest_payload(IReplicaRequestStore& store,
                                                          const ServingArtifactPreflightRequest& r,
                                                          const ServingIndexEntry& carrier,
                                                          uint64_t extent) {
  // Each sum is tested before it is formed, since a wrapped one could pass the extent check below.
  // A storage offset of 128, an offset of 64 and 512 bytes need an extent of at least 704.
  if (carrier.storage_offset > UINT64_MAX - carrier.offset) {
    return absl::DataLossError("serving manifest tensor offset overflows");
  }
  const uint64_t start = carrier.storage_offset + carrier.offset;
  if (start > UINT64_MAX - carrier.byte_size) {
    return absl::DataLossError("serving manifest tensor range overflows");
  }
  if (start + carrier.byte_size > extent) {
    return absl::DataLossError("serving manifest tensor exceeds the serving artifact size");
  }
  // Refused before either path below, so an oversized carrier is neither loaded by the store nor
  // given a buffer.
  MG_RETURN_IF_ERROR(refuse_oversized_carrier(carrier.byte_size));
  // A partitioned directory holds the canonical bytes as they are: read them in place.
  if (r.disk_source.has_value() && r.disk_record.has_value() &&
      r.disk_record->has_safetensors.has_value() && !*r.disk_record->has_safetensors) {
    // `start` counts over the data files as one run of bytes; the reader works out which shard it
    // falls in.
    return read_serving_manifest_disk_carrier(r.disk_source->path, start, carrier.byte_size);
  }

  // Otherwise the engine loads a compact view of the carrier alone on the host.
  const std::vector<std::string> names = {carrier.name};
  MG_ASSIGN_OR_RETURN(store::materialization::view::CompactViewPlan plan,
                      store::materialization::view::compile_view_plan_compact_for_subset(
                          r.canonical_index_json, {}, names));
  MG_ASSIGN_OR_RETURN(std::string subset_hash,
                      store::byte_artifact_identity::compute_view_subset_hash(names));
  // The view is identified by the artifact and a hash of its tensor names, so requests for the
  // same carrier of one artifact describe the same variant.
  store::loading::MaterializeHints hints;
  hints.artifact_id = r.artifact_id;
  store::loading::VariantIdentity variant;
  variant.canonical_artifact_id = r.artifact_id;
  if (!subset_hash.empty())
    variant.view_id = absl::StrCat("subset:", common::to_lower_hex(subset_hash));
  variant.canonical_index_json = r.canonical_index_json;
  variant.cached_plan = std::move(plan);
  hints.variant = std::move(variant);
  hints.resolved_disk = r.disk_record;
  if (r.disk_source.has_value()) hints.source_locality = 2;
  const store::DeviceKey host{store::DeviceKey::Kind::kCpu, -1, ""};
  MG_ASSIGN_OR_RETURN(store::loading::ReplicaHandle handle,
                      store.materialize_replica(host, store::loading::MaterializeMode::kAuto, hints,
                                                r.disk_source));
  // A replica still loading is read only once its bytes are there.
  if (handle.ready != nullptr) MG_RETURN_IF_ERROR(handle.ready->wait());
  // Made before the hold and the read, so its destructor runs on every return below, a failed hold
  // or read included.
  CarrierViewHold view(r.view_leases, handle.key);
  MG_RETURN_IF_ERROR(view.hold());
  // The view contains the carrier alone, so the read begins at 0 and not at `start`, which applies
  // to the full artifact.
  MG_ASSIGN_OR_RETURN(std::string payload,
                      store.read_host_replica(handle.key, 0, carrier.byte_size));
  // Too few bytes are an error, while extra ones are cut off below, so the parser gets exactly the
  // carrier's bytes.
  if (payload.size() < carrier.byte_size) {
    return absl::DataLossError("serving manifest compact view returned a short read");
  }
  payload.resize(carrier.byte_size);
  return payload;
}

// Compares three sources: the index, the manifest text and the request's expectations. The carrier
// is looked up here again because the payload entry point comes straight to this function. Checks
// run from the manifest's own fields to its agreement with the index and then to the expected
// lineage, and the first mismatch is the one reported.
absl::StatusOr<ServingArtifactPreflightOutcome> validate_serving_manifest(
    const ServingCanonicalIndex& index, std::string_view payload,
    const ServingManifestExpectations& expect) {
  const std::string reference = effective_reference(expect);
  MG_ASSIGN_OR_RETURN(std::string carrier, resolve_serving_manifest_carrier(reference));
  absl::StatusOr<const ServingIndexEntry*> found = find_serving_manifest_tensor(index, carrier);
  if (!found.ok()) {
    // No carrier and none required: the payload is not looked at, even if the caller passed one.
    if (absl::IsNotFound(found.status()) && !expect.require_manifest) {
      return ServingArtifactPreflightOutcome{};
    }
    return carrier_missing(found.status(), expect.require_manifest, carrier);
  }
  MG_ASSIGN_OR_RETURN(std::string schema_hash, tensor_schema_hash(index, carrier));
  // The carrier is left out as it is in the schema hash: an index of 10 tensors including the
  // carrier must be declared as 9.
  const uint64_t count = static_cast<uint64_t>(
      std::count_if(index.entries.begin(), index.entries.end(),
                    [&](const ServingIndexEntry& e) { return e.name != carrier; }));
  MG_ASSIGN_OR_RETURN(ServingArtifactManifest m, parse_serving_artifact_manifest(payload));

  // FAILED_PRECONDITION marks a manifest that was read properly but does not fit. Text that cannot
  // be parsed, or that lacks fields, is INVALID_ARGUMENT.
  auto refuse = [](std::string message) {
    return absl::FailedPreconditionError(std::move(message));
  };
  if (m.schema_version != 1)
    return refuse("serving artifact manifest schema_version must be 1 in phase 1");
  if (m.artifact_kind != "serving") {
    return refuse("serving artifact manifest artifact_kind must be 'serving'");
  }
  if (m.framework_name.empty() || m.adapter_version.empty() || m.serving_abi_version.empty()) {
    return refuse(
        "serving artifact manifest requires framework_name, adapter_version, and "
        "serving_abi_version");
  }
  if (m.representation_contract_hash.empty()) {
    return refuse("serving artifact manifest requires representation_contract_hash");
  }
  if (m.serving_build_digest.empty()) {
    return refuse("serving artifact manifest requires serving_build_digest");
  }
  // An absent version takes the default, but an explicit empty string is kept and refused by the
  // next check.
  const std::string digest_version = m.serving_build_digest_version.value_or(kDigestVersion);
  if (digest_version.empty()) {
    return refuse("serving artifact manifest requires serving_build_digest_version");
  }
  if (digest_version != kDigestVersion) {
    return refuse(absl::StrCat(
        "unsupported serving artifact manifest serving_build_digest_version: ", digest_version));
  }
  if (m.tensor_schema_hash.empty()) {
    return refuse("serving artifact manifest requires tensor_schema_hash");
  }
  if (m.builder_mode.empty() || m.build_pipeline_version.empty()) {
    return refuse("serving artifact manifest requires builder_mode and build_pipeline_version");
  }
  // Parsed only to prove that it is valid JSON; the resulting tree is dropped at once.
  if (m.logical_topology_json.has_value()) {
    MG_RETURN_IF_ERROR(parse_json(*m.logical_topology_json,
                                  "serving artifact manifest logical_topology_json",
                                  "serving artifact manifest logical_topology_json is invalid: ")
                           .status());
  }
  // A manifest that names its own carrier must name the one it was found by. One that names none
  // is accepted only while no manifest is required.
  if (m.serving_manifest_ref.has_value()) {
    MG_RETURN_IF_ERROR(resolve_serving_manifest_carrier(*m.serving_manifest_ref).status());
    if (*m.serving_manifest_ref != reference) {
      return refuse(
          "serving artifact manifest serving_manifest_ref does not match the resolved carrier");
    }
  } else if (expect.require_manifest) {
    return refuse("serving artifact manifest requires serving_manifest_ref in strict-serving mode");
  }
  if (m.canonical_tensor_count != count) {
    return refuse(
        absl::StrCat("serving artifact manifest canonical_tensor_count mismatch: manifest=",
                     m.canonical_tensor_count, " index=", count));
  }
  if (m.tensor_schema_hash != schema_hash) {
    return refuse("serving artifact manifest tensor_schema_hash does not match canonical index");
  }
  // The lineage the request expects; an absent topology digest counts as empty.
  const struct {
    // A reference into `expect`, which outlives this table; `actual` is a copy, because some
    // values are built on the spot.
    const std::optional<std::string>& expected;
    std::string actual;
    const char* message;
  } lineage[] = {
      {expect.expected_representation_contract_hash, m.representation_contract_hash,
       "serving artifact manifest representation_contract_hash does not match the expected "
       "lineage"},
      {expect.expected_serving_build_digest, m.serving_build_digest,
       "serving artifact manifest serving_build_digest does not match the expected lineage"},
      {expect.expected_serving_build_digest_version, digest_version,
       "serving artifact manifest serving_build_digest_version does not match the expected "
       "lineage"},
      {expect.expected_topology_admission_digest, m.topology_admission_digest.value_or(""),
       "serving artifact manifest topology_admission_digest does not match the expected topology"},
  };
  for (const auto& [expected, actual, message] : lineage) {
    // An expectation that was not given is skipped. If a topology digest is expected and the
    // manifest has none, the comparison is against an empty string and fails.
    if (expected.has_value() && *expected != actual) return refuse(message);
  }

  // Filled only after every check has passed, so manifest_present set to true also means that the
  // manifest was accepted.
  ServingArtifactPreflightOutcome outcome;
  outcome.manifest_present = true;
  outcome.serving_manifest_ref = reference;
  outcome.representation_contract_hash = m.representation_contract_hash;
  outcome.serving_build_digest = m.serving_build_digest;
  outcome.tensor_schema_hash = std::move(schema_hash);
  outcome.canonical_tensor_count = count;
  // Moved last, because the lines above still copy fields out of `m`.
  outcome.manifest = std::move(m);
  return outcome;
}

}  // namespace

ServingArtifactPreflightRequest make_serving_artifact_preflight_request(
    std::string artifact_id, std::string canonical_index_json,
    std::optional<DiskSource> disk_source, std::optional<ResolvedDiskRecord> disk_record,
    const v2::ServingArtifactRuntimePolicy* policy) {
  ServingArtifactPreflightRequest request;
  request.artifact_id = std::move(artifact_id);
  request.canonical_index_json = std::move(canonical_index_json);
  request.disk_source = std::move(disk_source);
  request.disk_record = std::move(disk_record);
  // Without a policy the expectations keep their defaults.
  if (policy == nullptr) return request;
  ServingManifestExpectations& e = request.expectations;
  // A plain protobuf string cannot tell unset from empty, so an empty one leaves the expectation
  // unset instead of demanding an empty value.
  auto copy = [](const std::string& from, std::optional<std::string>& to) {
    if (!from.empty()) to = from;
  };
  copy(policy->serving_manifest_ref(), e.serving_manifest_ref);
  copy(policy->expected_representation_contract_hash(), e.expected_representation_contract_hash);
  copy(policy->expected_serving_build_digest(), e.expected_serving_build_digest);
  copy(policy->expected_topology_admission_digest(), e.expected_topology_admission_digest);
  // Any single expectation makes the manifest mandatory. With only a build digest expected and the
  // flag off, an artifact without a manifest would otherwise pass and the digest would never be
  // compared.
  e.require_manifest = policy->require_manifest() || e.serving_manifest_ref.has_value() ||
                       e.expected_representation_contract_hash.has_value() ||
                       e.expected_serving_build_digest.has_value() ||
                       e.expected_serving_build_digest_version.has_value() ||
                       e.expected_topology_admission_digest.has_value();
  return request;
}

// Gets the payload itself. The index is parsed and the carrier found before any artifact bytes are
// read, so a bad index or carrier is refused without touching the data files or the store.
absl::StatusOr<ServingArtifactPreflightOutcome> preflight_serving_artifact(
    IReplicaRequestStore* store, const ServingArtifactPreflightRequest& request) {
  if (store == nullptr) {
    return absl::InvalidArgumentError("preflight_serving_artifact requires StoreEngine");
  }
  if (request.artifact_id.empty()) {
    return absl::InvalidArgumentError("preflight_serving_artifact requires artifact_id");
  }
  if (request.canonical_index_json.empty()) {
    return absl::InvalidArgumentError("preflight_serving_artifact requires canonical_index_json");
  }
  const ServingManifestExpectations& expect = request.expectations;
  const std::string reference = effective_reference(expect);
  // Declared outside the block below because it outlives the parsed document; its entries own
  // copies of their names, shapes and dtypes.
  ServingCanonicalIndex index;
  {
    // The tree goes once the serving index is read of it, before the manifest is parsed.
    MG_ASSIGN_OR_RETURN(common::ParsedDocument document,
                        parse_index_document(request.canonical_index_json));
    const json& doc = document.value();
    // Not a serving artifact and none asked for: nothing to judge. The index is not read further
    // then: an ordinary artifact whose index holds a dtype outside the serving table would
    // otherwise fail a load that asked for no serving check. A reference that does not resolve
    // takes no shortcut: its refusal comes after the index's, as the payload form gives it.
    if (!expect.require_manifest) {
      const absl::StatusOr<std::string> name = resolve_serving_manifest_carrier(reference);
      if (name.ok() && !doc.contains(*name)) return ServingArtifactPreflightOutcome{};
    }
    MG_ASSIGN_OR_RETURN(index, parse_serving_canonical_index(doc));
  }
  MG_ASSIGN_OR_RETURN(const std::string carrier, resolve_serving_manifest_carrier(reference));
  absl::StatusOr<const ServingIndexEntry*> found = find_serving_manifest_tensor(index, carrier);
  if (!found.ok()) {
    if (absl::IsNotFound(found.status()) && !expect.require_manifest) {
      return ServingArtifactPreflightOutcome{};
    }
    return carrier_missing(found.status(), expect.require_manifest, carrier);
  }
  // The first star unwraps the StatusOr and the second follows the pointer into `index`, which
  // lives until the return.
  MG_ASSIGN_OR_RETURN(std::string payload,
                      read_serving_manifest_payload(*store, request, **found, index.extent));
  return validate_serving_manifest(index, payload, expect);
}

absl::StatusOr<ServingArtifactPreflightOutcome> preflight_serving_manifest_payload(
    const ServingManifestPayloadPreflightRequest& request) {
  if (request.canonical_index_json.empty()) {
    return absl::InvalidArgumentError(
        "preflight_serving_manifest_payload requires canonical_index_json");
  }
  // An empty payload gets past this only when no manifest is required. It then does no harm if the
  // index has no carrier; if it has one, the empty text is parsed as a manifest and fails as JSON.
  if (request.manifest_payload.empty() && request.expectations.require_manifest) {
    return absl::InvalidArgumentError(
        "preflight_serving_manifest_payload requires manifest_payload");
  }
  ServingCanonicalIndex index;
  {
    // The tree goes once the serving index is read of it, before the manifest is parsed.
    MG_ASSIGN_OR_RETURN(common::ParsedDocument document,
                        parse_index_document(request.canonical_index_json));
    MG_ASSIGN_OR_RETURN(index, parse_serving_canonical_index(document.value()));
  }
  return validate_serving_manifest(index, request.manifest_payload, request.expectations);
}

// Checks only that the fields are present and of the right type; the first bad one ends the parse.
// Emptiness, accepted versions and agreement with the index are left to validate_serving_manifest,
// and keys not read here are ignored.
absl::StatusOr<ServingArtifactManifest> parse_serving_artifact_manifest(std::string_view payload) {
  MG_ASSIGN_OR_RETURN(common::ParsedDocument document,
                      parse_json(payload, "serving artifact manifest",
                                 "failed to parse serving artifact manifest: "));
  const json& doc = document.value();
  if (!doc.is_object()) {
    return absl::InvalidArgumentError("serving artifact manifest must be a JSON object");
  }
  ServingArtifactManifest m;
  MG_RETURN_IF_ERROR(read_number(doc, "schema_version", m.schema_version));
  MG_RETURN_IF_ERROR(read_string(doc, "artifact_kind", m.artifact_kind));
  MG_RETURN_IF_ERROR(read_string(doc, "framework_name", m.framework_name));
  MG_RETURN_IF_ERROR(read_string(doc, "adapter_version", m.adapter_version));
  MG_RETURN_IF_ERROR(read_string(doc, "serving_abi_version", m.serving_abi_version));
  MG_RETURN_IF_ERROR(
      read_string(doc, "representation_contract_hash", m.representation_contract_hash));
  MG_RETURN_IF_ERROR(read_string(doc, "serving_build_digest", m.serving_build_digest));
  MG_RETURN_IF_ERROR(read_string(doc, "tensor_schema_hash", m.tensor_schema_hash));
  MG_RETURN_IF_ERROR(read_number(doc, "canonical_tensor_count", m.canonical_tensor_count));
  MG_RETURN_IF_ERROR(read_string(doc, "builder_mode", m.builder_mode));
  MG_RETURN_IF_ERROR(read_string(doc, "build_pipeline_version", m.build_pipeline_version));
  // From here on a field may be missing or null, and it then stays unset in the result.
  MG_RETURN_IF_ERROR(
      read_optional_string(doc, "serving_build_digest_version", m.serving_build_digest_version));
  MG_RETURN_IF_ERROR(read_optional_string(doc, "serving_manifest_ref", m.serving_manifest_ref));
  MG_RETURN_IF_ERROR(read_optional_string(doc, "source_artifact_ref", m.source_artifact_ref));
  MG_RETURN_IF_ERROR(read_optional_string(doc, "logical_topology_json", m.logical_topology_json));
  MG_RETURN_IF_ERROR(
      read_optional_string(doc, "topology_admission_digest", m.topology_admission_digest));
  return m;
}

// Reads a range of the canonical bytes from a single tensor.data or, if that is missing, from
// tensor.data_0, tensor.data_1 and so on, taken as one continuous run. When tensor.data exists the
// shards are not consulted, even if the range does not fit in it.
absl::StatusOr<std::string> read_serving_manifest_disk_carrier(const fs::path& dir, uint64_t start,
                                                               uint64_t length) {
  // Comes before the buffer below is allocated at `length` bytes.
  MG_RETURN_IF_ERROR(refuse_oversized_carrier(length));
  // O_PATH gives a handle that only serves to look names up, which is all openat and fstatat need.
  MG_ASSIGN_OR_RETURN(const common::PathBeneath opened,
                      common::open_as_named(dir, O_PATH | O_DIRECTORY));
  std::string out(length, '\0');
  MG_ASSIGN_OR_RETURN(std::optional<common::UniqueFd> single,
                      open_carrier_file(opened, "tensor.data"));
  if (single.has_value()) {
    struct stat st {};
    // Written as a subtraction because start + length could overflow, and the test just before it
    // keeps the subtraction from wrapping. With 100 bytes in the file and a start of 90, a length
    // of 20 is refused because only 10 are left.
    if (::fstat(single->get(), &st) != 0 || start > static_cast<uint64_t>(st.st_size) ||
        static_cast<uint64_t>(st.st_size) - start < length) {
      return absl::DataLossError("serving manifest disk carrier exceeds tensor.data");
    }
    // Sits between sizing and reading, so a test can change the file at that point and reach the
    // truncated case.
    at_carrier_sized(opened.path / "tensor.data");
    MG_RETURN_IF_ERROR(
        read_disk_carrier_range(single->get(), opened.path / "tensor.data", start, length, out, 0));
    return out;
  }
  uint64_t offset = start;
  uint64_t remaining = length;
  size_t written = 0;
  // With a start of 120, a length of 40 and shards of 100, 30 and 50 bytes, shard 0 is skipped and
  // leaves an offset of 20, shard 1 gives 10 bytes and shard 2 the other 30. A length of 0 opens
  // no shard.
  for (uint64_t i = 0; remaining > 0; ++i) {
    const std::string name = absl::StrCat("tensor.data_", i);
    MG_ASSIGN_OR_RETURN(std::optional<common::UniqueFd> part, open_carrier_file(opened, name));
    // The first missing number ends the search. Without that shard's size the position of any
    // later byte is unknown.
    if (!part.has_value()) {
      return absl::NotFoundError("serving manifest disk carrier shard not found");
    }
    struct stat st {};
    if (::fstat(part->get(), &st) != 0) {
      return common::errno_status(errno, "failed to stat serving manifest disk carrier shard");
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // An offset equal to the size belongs to the start of the next shard. Empty shards are skipped
    // by the same test.
    if (offset >= size) {
      offset -= size;
      continue;
    }
    // Takes no more than this shard still holds after the offset, and no more than is still
    // wanted.
    const uint64_t take = std::min(size - offset, remaining);
    at_carrier_sized(opened.path / name);
    MG_RETURN_IF_ERROR(
        read_disk_carrier_range(part->get(), opened.path / name, offset, take, out, written));
    written += take;
    remaining -= take;
    // The range runs on without a gap, so every later shard is read from its first byte.
    offset = 0;
  }
  return out;
}

// Passing null turns the hook off again, which a test must do before others run in the same
// process.
void set_serving_carrier_sized_hook_for_testing(ServingCarrierSizedHook hook) {
  carrier_sized_hook.store(hook);
}

// Gives callers outside this namespace block the same parsing the preflight uses: "tensor:abc"
// yields "abc", another prefix is UNIMPLEMENTED and an empty name INVALID_ARGUMENT.
absl::StatusOr<std::string> parse_serving_manifest_ref_carrier(std::string_view reference) {
  return resolve_serving_manifest_carrier(reference);
}

}  // namespace marrowgate::daemon
