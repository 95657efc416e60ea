#pragma once

// What an import wrote into a model directory (artifact_descriptor.json and, for safetensors,
// tensor_index.json) and the data files those files describe, kept by the daemon in a directory
// of its own, one small JSON file per model directory, so that the model directory's files keep
// their format. An import that finds the data files changed while the written files are still as
// it left them knows those files are stale: it hashes the data anew and replaces them. Without a
// record (a directory this daemon has not imported) the files in the directory are taken as
// they are.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "absl/status/status.h"
#include "daemon/state/core/source_registry.h"

namespace marrowgate::daemon::materialization_disk_resolve {

struct ImportRecord {
  FileFingerprintMap data_files;  // by name, as the import read them
  FileFingerprintMap written;     // by name, the import's files as it left them
};

// Thread-safe (each record is one file, replaced atomically). Records that cannot be read are
// treated as absent: the worst outcome is a descriptor taken as it is, as without a record.
class ImportRecordStore {
 public:
  // A record holds a fingerprint (inode, size, modification time and the name, under a hundred
  // bytes) for each data file of its model directory and each file the import wrote: a directory
  // of a hundred thousand files takes about 10 MB. A larger file is no record of ours: absent,
  // with a warning.
  static constexpr uint64_t kMaxRecordFileBytes = uint64_t{16} << 20;

  // `dir` is created (0700) on the first store; empty keeps nothing.
  explicit ImportRecordStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::optional<ImportRecord> find(const std::filesystem::path& model_dir) const;
  absl::Status store(const std::filesystem::path& model_dir, const ImportRecord& record) const;

 private:
  std::filesystem::path file_of_(const std::filesystem::path& model_dir) const;

  const std::filesystem::path dir_;
};

}  // namespace marrowgate::daemon::materialization_disk_resolve
