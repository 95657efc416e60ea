#include "core/store/materialization/dataplane/metadata/safetensors_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/errno_status.h"
#include "core/common/json_error.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_json.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::loader {
namespace {

using nlohmann::json;

std::atomic<SafetensorsBuildHook> build_hook{nullptr};

void at_build_step(SafetensorsBuildStep step, const std::filesystem::path& path) {
  if (SafetensorsBuildHook hook = build_hook.load()) hook(step, path);
}

// " in file '<path>'" or, naming a tensor, ": tensor '<name>' in file '<path>'": every header error
// says where, so that one bad shard among many can be found.
std::string in_file(std::string_view path) {
  return absl::StrCat(" in file '", common::av(path), "'");
}
std::string at_tensor(std::string_view name, std::string_view path) {
  return absl::StrCat(": tensor '", absl::CHexEscape(common::av(name)), "'", in_file(path));
}

std::string shape_text(const std::vector<int64_t>& shape) {
  return absl::StrCat("[", absl::StrJoin(shape, ", "), "]");
}

}  // namespace

absl::StatusOr<uint64_t> pread_full(int fd, void* buf, uint64_t n, uint64_t file_offset) {
  uint64_t got = 0;
  auto* out = static_cast<char*>(buf);
  while (got < n) {
    ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(file_offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return absl::ErrnoToStatus(errno, "pread failed");
    }
    if (r == 0) break;
    got += static_cast<uint64_t>(r);
  }
  return got;
}

absl::StatusOr<SafetensorsHeaderInfo> read_safetensors_header_info(int fd, std::string_view path) {
  unsigned char len_bytes[8];
  auto got = pread_full(fd, len_bytes, 8, 0);
  if (!got.ok() || *got != 8) {
    return absl::InvalidArgumentError(
        absl::StrCat("Invalid safetensors file: cannot read header length", in_file(path)));
  }
  uint64_t header_len = 0;
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | len_bytes[i];
  if (header_len > kMaxSafetensorsHeaderBytes) {
    // What a text file (a Git LFS pointer, an HTML error page) looks like read as a length.
    return absl::InvalidArgumentError(
        absl::StrCat("Safetensors header too large", in_file(path), ": its first 8 bytes give ",
                     header_len, " bytes, more than ", kMaxSafetensorsHeaderBytes,
                     "; it is not a safetensors file"));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const absl::Status failed = common::errno_status(errno, "fstat failed");
    return absl::Status(failed.code(), absl::StrCat(failed.message(), in_file(path)));
  }
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  if (file_size < header_len + 8) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Invalid safetensors file: data starts beyond EOF", in_file(path), ": the header ends at ",
        header_len + 8, " bytes but the file holds ", file_size, " (truncated?)"));
  }
  return SafetensorsHeaderInfo{header_len, header_len + 8, file_size - (header_len + 8)};
}

absl::Status check_safetensors_header(int fd, uint64_t header_len, std::string_view path) {
  // The file's size says whether the header is whole, and its first byte is all the check
  // reads: read whole, a header of up to 100 MiB was held for each file a scan opened, only to
  // look at that byte (the parse reads it again).
  auto truncated = [&path] {
    return absl::InvalidArgumentError(absl::StrCat("Truncated safetensors header", in_file(path)));
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const absl::Status failed = common::errno_status(errno, "fstat failed");
    return absl::Status(failed.code(), absl::StrCat(failed.message(), in_file(path)));
  }
  if (static_cast<uint64_t>(st.st_size) < 8 || static_cast<uint64_t>(st.st_size) - 8 < header_len) {
    return truncated();
  }
  char first = 0;
  if (header_len > 0) {
    MG_ASSIGN_OR_RETURN(uint64_t got, pread_full(fd, &first, 1, 8));
    if (got < 1) return truncated();
  }
  if (first != '{') {
    return absl::InvalidArgumentError(
        absl::StrCat("Malformed safetensors header: must start with '{'", in_file(path)));
  }
  return absl::OkStatus();
}

absl::Status add_safetensors_header_entries(std::string_view header, const std::string& path,
                                            uint64_t base, uint64_t data_bytes,
                                            std::map<std::string, TensorIndexEntry>* entries) {
  // The tree holds what is read of the header and nothing else: "__metadata__" (whatever it
  // holds, however deep) and the members of a tensor other than the three read are passed over
  // by the parse, never built. Built, a 100 MiB header whose metadata held small arrays and
  // objects took 1.7 GiB, a deep one made a tree too deep to walk, and neither was ever read.
  common::DocumentParseOptions options;
  options.skip_member = [](uint32_t depth, std::string_view key) {
    if (depth == 1) return key == "__metadata__";
    return depth == 2 && key != "dtype" && key != "shape" && key != "data_offsets";
  };
  absl::StatusOr<common::ParsedDocument> document = common::parse_json_document(
      header, absl::StrCat("Safetensors header", in_file(path)), options);
  if (!document.ok()) {
    return common::document_parse_failure(
        document.status(), absl::StrCat("Invalid safetensors header JSON", in_file(path), ": "),
        /*without_input=*/true);
  }
  const json& parsed = document->value();
  if (parsed.is_null()) return absl::OkStatus();
  if (!parsed.is_object()) {
    return absl::InvalidArgumentError(
        absl::StrCat("Malformed safetensors header: must be a JSON object", in_file(path)));
  }
  for (const auto& [name, meta] : parsed.items()) {
    if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos) {
      return absl::InvalidArgumentError(
          absl::StrCat("Invalid tensor name in safetensors header", at_tensor(name, path)));
    }
    if (!meta.is_object()) {
      return absl::InvalidArgumentError(
          absl::StrCat("Malformed safetensors tensor entry", at_tensor(name, path)));
    }
    if (!meta.contains("dtype") || !meta.contains("shape") || !meta.contains("data_offsets")) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Missing required fields in safetensors tensor meta", at_tensor(name, path),
          " (dtype, shape and data_offsets are required)"));
    }
    const json& dtype = meta["dtype"];
    std::string token = dtype.is_string() ? dtype.get<std::string>() : dtype.dump();
    std::string torch = dtype.is_string() ? safetensors_dtype_to_torch(token) : std::string();
    if (torch.empty()) {
      return absl::InvalidArgumentError(absl::StrFormat(
          "Unsupported safetensors dtype '%s' for tensor '%s' in file '%s'. Supported dtype "
          "tokens: %s",
          token, name, path, supported_safetensors_dtype_tokens()));
    }
    const json& offsets = meta["data_offsets"];
    if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() ||
        !offsets[1].is_number_unsigned() ||
        offsets[1].get<uint64_t>() < offsets[0].get<uint64_t>()) {
      return absl::InvalidArgumentError(
          absl::StrCat("Invalid data_offsets in safetensors header", at_tensor(name, path),
                       ": must be [begin, end] with begin <= end"));
    }
    const uint64_t begin = offsets[0].get<uint64_t>();
    const uint64_t end = offsets[1].get<uint64_t>();
    // The end must also lie inside this file's data section: a tensor may not reach into the
    // next file's bytes or past the end of the byte space.
    if (end > data_bytes) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Invalid data_offsets in safetensors header", at_tensor(name, path), ": ends at ", end,
          " but the data section holds ", data_bytes, " bytes (truncated file?)"));
    }
    const json& shape_json = meta["shape"];
    if (!shape_json.is_array()) {
      return absl::InvalidArgumentError(
          absl::StrCat("Invalid shape in safetensors header", at_tensor(name, path)));
    }
    // A negative dimension is refused: an element count taken from it wraps to an extent near
    // 2^64, and a reader indexing the tensor by its shape would leave the tensor's bytes.
    std::vector<int64_t> shape;
    for (const json& d : shape_json) {
      if (!d.is_number_unsigned() || d.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return absl::InvalidArgumentError(absl::StrCat("Invalid shape in safetensors header",
                                                       at_tensor(name, path),
                                                       ": dimensions must be non-negative"));
      }
      shape.push_back(static_cast<int64_t>(d.get<uint64_t>()));
    }
    // A span shorter than the tensor's elements is refused: a reader sizing the tensor from its
    // shape and dtype would run past its bytes into the next tensor's or past the file. A longer
    // span passes as the header gives it; every read stays inside it.
    uint64_t needed = safetensors_dtype_bytes(token);
    for (int64_t d : shape) {
      if (__builtin_mul_overflow(needed, static_cast<uint64_t>(d), &needed)) {
        return absl::InvalidArgumentError(
            absl::StrCat("Invalid shape in safetensors header", at_tensor(name, path), ": shape ",
                         shape_text(shape), " of ", token, " needs more than 2^64 bytes"));
      }
    }
    if (end - begin < needed) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Safetensors tensor size does not match its shape and dtype", at_tensor(name, path),
          ": data_offsets [", begin, ", ", end, "] span ", end - begin, " bytes, shape ",
          shape_text(shape), " of ", token, " needs ", needed));
    }
    TensorIndexEntry entry{
        base + begin, end - begin, shape, contiguous_strides(shape), std::move(torch), 0};
    if (!entries->emplace(name, std::move(entry)).second) {
      return absl::InvalidArgumentError(
          absl::StrCat("Duplicate tensor key across safetensors files", at_tensor(name, path)));
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<std::map<std::string, TensorIndexEntry>> read_safetensors_entries(
    const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) return absl::InvalidArgumentError("No safetensors files provided");
  std::vector<std::filesystem::path> sorted = paths;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  std::map<std::string, TensorIndexEntry> entries;
  uint64_t base = 0;
  for (const auto& path : sorted) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return absl::ErrnoToStatus(errno, absl::StrCat("Failed to open ", path.string()));
    absl::Cleanup close_fd = [fd] { ::close(fd); };
    MG_ASSIGN_OR_RETURN(SafetensorsHeaderInfo info, read_safetensors_header_info(fd, path.string()));
    at_build_step(SafetensorsBuildStep::kHeaderInfoRead, path);
    std::string header(info.header_len, '\0');
    MG_ASSIGN_OR_RETURN(uint64_t got, pread_full(fd, header.data(), info.header_len, 8));
    at_build_step(SafetensorsBuildStep::kHeaderRead, path);
    if (got != info.header_len) {
      return absl::InvalidArgumentError(
          absl::StrCat("Truncated safetensors header", in_file(path.string())));
    }
    // The size once more, now that the header is read: the data section of a file cut meanwhile
    // is what is left of it.
    struct stat now;
    if (::fstat(fd, &now) != 0) {
      return absl::ErrnoToStatus(errno, absl::StrCat("fstat failed for '", path.string(), "'"));
    }
    if (static_cast<uint64_t>(now.st_size) < info.data_start) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Invalid safetensors layout: data_start > file_size", in_file(path.string())));
    }
    info.data_bytes = static_cast<uint64_t>(now.st_size) - info.data_start;
    MG_RETURN_IF_ERROR(
        add_safetensors_header_entries(header, path.string(), base, info.data_bytes, &entries));
    base += info.data_bytes;
  }
  return entries;
}

absl::StatusOr<std::string> build_source_index_from_safetensors(
    const std::vector<std::filesystem::path>& paths) {
  MG_ASSIGN_OR_RETURN(const internal::TensorEntries entries, read_safetensors_entries(paths));
  uint64_t total = 0;
  return internal::write_source_index(entries, &total);
}

void set_safetensors_build_hook_for_testing(SafetensorsBuildHook hook) { build_hook.store(hook); }

absl::StatusOr<std::string> build_canonical_index_from_safetensors(
    const std::vector<std::filesystem::path>& paths) {
  MG_ASSIGN_OR_RETURN(const internal::TensorEntries entries, read_safetensors_entries(paths));
  uint64_t total = 0;
  return pack_safetensors_entries(entries, &total);
}

absl::StatusOr<std::string> pack_safetensors_entries(
    const std::map<std::string, TensorIndexEntry>& entries, uint64_t* total_size) {
  // What the packing of the source index says of "null", the index of no tensor.
  if (entries.empty()) return absl::InvalidArgumentError("source index JSON must be an object");
  return internal::pack_canonical_index(entries, 8, total_size);
}

std::vector<int64_t> contiguous_strides(const std::vector<int64_t>& shape) {
  std::vector<int64_t> stride(shape.size());
  uint64_t acc = 1;  // unsigned: a hostile shape wraps instead of overflowing
  for (size_t i = shape.size(); i-- > 0;) {
    stride[i] = static_cast<int64_t>(acc);
    acc *= static_cast<uint64_t>(shape[i]);
  }
  return stride;
}

}  // namespace marrowgate::store::loader
