#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/numbers.h"
#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"
#include "core/store/materialization/dataplane/metadata/index_reader.h"
#include "core/store/materialization/dataplane/view/index_backed_representation_work.h"
#include "core/store/materialization/dataplane/view/typed_representation_work.h"
#include "marrowgate/common/v1/common.pb.h"

// What the GPU load benchmarks read of a safetensors directory the bench wrote: its context and
// the typed work of its canonical layout, for a file whose tensors lie without alignment gaps (so
// the files' byte space is the target's).
namespace marrowgate::bench {

// A positive number from the environment, else `fallback`.
inline uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  uint64_t n = 0;
  return v != nullptr && absl::SimpleAtoi(v, &n) && n > 0 ? n : fallback;
}

struct GaplessFileWork {
  std::shared_ptr<store::loader::DiskArtifactContext> context;
  store::materialization::view::TypedRepresentationWork work;
  uint64_t total_size = 0;
};

inline absl::StatusOr<GaplessFileWork> load_gapless_file_work(const std::filesystem::path& dir) {
  GaplessFileWork out;
  auto context = store::loader::DiskArtifactContext::load_uncached(dir);
  if (!context.ok()) return context.status();
  out.context = *context;
  std::vector<std::filesystem::path> paths;
  for (const auto& f : out.context->safetensors_files) paths.push_back(f.path);
  auto index = store::loader::tensor_index_from_safetensors(paths);
  if (!index.ok()) return index.status();
  if (!index->source_index_json.has_value() || index->total_size != index->source_total_size) {
    return absl::FailedPreconditionError("the file's tensors must lie without alignment gaps");
  }
  common::v1::ByteSpaceRef canonical;
  canonical.set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
  auto work = store::materialization::view::build_index_backed_representation_work(
      *index->source_index_json, index->canonical_index_json, nullptr, canonical,
      "ephemeral_into_target");
  if (!work.ok()) return work.status();
  out.work = work->work;
  out.total_size = index->total_size;
  return out;
}

}  // namespace marrowgate::bench
