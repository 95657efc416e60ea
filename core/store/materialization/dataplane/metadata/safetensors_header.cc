#include "core/store/materialization/dataplane/metadata/safetensors_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_json.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::loader {
namespace {

using nlohmann::json;

absl::Status invalid_name() {
  return absl::InvalidArgumentError("Invalid tensor name in safetensors header");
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

absl::StatusOr<SafetensorsHeaderInfo> read_safetensors_header_info(int fd) {
  unsigned char len_bytes[8];
  auto got = pread_full(fd, len_bytes, 8, 0);
  if (!got.ok() || *got != 8) {
    return absl::InvalidArgumentError("Invalid safetensors file: cannot read header length");
  }
  uint64_t header_len = 0;
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | len_bytes[i];
  if (header_len > kMaxSafetensorsHeaderBytes) {
    return absl::InvalidArgumentError("Safetensors header too large");
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return absl::ErrnoToStatus(errno, "fstat failed");
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  if (file_size < header_len + 8) {
    return absl::InvalidArgumentError("Invalid safetensors file: data starts beyond EOF");
  }
  return SafetensorsHeaderInfo{header_len, header_len + 8, file_size - (header_len + 8)};
}

absl::Status check_safetensors_header(int fd, uint64_t header_len) {
  std::string header(header_len, '\0');
  MG_ASSIGN_OR_RETURN(uint64_t got, pread_full(fd, header.data(), header_len, 8));
  if (got < header_len) return absl::InvalidArgumentError("Truncated safetensors header");
  if (header.empty() || header[0] != '{') {
    return absl::InvalidArgumentError("Malformed safetensors header: must start with '{'");
  }
  return absl::OkStatus();
}

absl::Status add_safetensors_header_entries(std::string_view header, const std::string& path,
                                            uint64_t base, uint64_t data_bytes,
                                            std::map<std::string, TensorIndexEntry>* entries) {
  json parsed;
  try {
    parsed = json::parse(header);
  } catch (const json::exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("Invalid safetensors header JSON: ", e.what()));
  }
  if (parsed.is_null()) return absl::OkStatus();
  if (!parsed.is_object()) {
    return absl::InvalidArgumentError("Malformed safetensors header: must be a JSON object");
  }
  for (const auto& [name, meta] : parsed.items()) {
    if (name.empty()) return invalid_name();
    if (name == "__metadata__") continue;
    if (name[0] == '.' || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos) {
      return invalid_name();
    }
    if (!meta.is_object()) return absl::InvalidArgumentError("Malformed safetensors tensor entry");
    if (!meta.contains("dtype") || !meta.contains("shape") || !meta.contains("data_offsets")) {
      return absl::InvalidArgumentError("Missing required fields in safetensors tensor meta");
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
    // The end must also lie inside this file's data section: a tensor may not reach into the
    // next file's bytes or past the end of the byte space.
    if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() ||
        !offsets[1].is_number_unsigned() ||
        offsets[1].get<uint64_t>() < offsets[0].get<uint64_t>() ||
        offsets[1].get<uint64_t>() > data_bytes) {
      return absl::InvalidArgumentError("Invalid data_offsets in safetensors header");
    }
    const json& shape_json = meta["shape"];
    if (!shape_json.is_array()) {
      return absl::InvalidArgumentError("Invalid shape in safetensors header");
    }
    std::vector<int64_t> shape;
    for (const json& d : shape_json) {
      if (!d.is_number_unsigned() || d.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return absl::InvalidArgumentError("Invalid shape in safetensors header");
      }
      shape.push_back(static_cast<int64_t>(d.get<uint64_t>()));
    }
    int64_t elements = 1;
    for (int64_t d : shape) {
      if (__builtin_mul_overflow(elements, d, &elements)) {
        return absl::InvalidArgumentError("Invalid shape in safetensors header");
      }
    }
    const uint64_t begin = offsets[0].get<uint64_t>();
    const uint64_t end = offsets[1].get<uint64_t>();
    TensorIndexEntry entry{
        base + begin, end - begin, shape, contiguous_strides(shape), std::move(torch), 0};
    if (!entries->emplace(name, std::move(entry)).second) {
      return absl::InvalidArgumentError("Duplicate tensor key across safetensors files");
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> build_source_index_from_safetensors(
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
    MG_ASSIGN_OR_RETURN(SafetensorsHeaderInfo info, read_safetensors_header_info(fd));
    std::string header(info.header_len, '\0');
    MG_ASSIGN_OR_RETURN(uint64_t got, pread_full(fd, header.data(), info.header_len, 8));
    if (got != info.header_len) return absl::InvalidArgumentError("Truncated safetensors header");
    struct stat st;
    if (::fstat(fd, &st) != 0) return absl::ErrnoToStatus(errno, "fstat failed");
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    if (file_size < info.data_start) {
      return absl::InvalidArgumentError("Invalid safetensors layout: data_start > file_size");
    }
    const uint64_t data_bytes = file_size - info.data_start;
    MG_RETURN_IF_ERROR(
        add_safetensors_header_entries(header, path.string(), base, data_bytes, &entries));
    base += data_bytes;
  }
  json out;  // null until a tensor is added
  for (const auto& [name, entry] : entries) out[name] = internal::entry_to_json(entry);
  return internal::dump_compact(out, "Failed to write source index: ");
}

absl::StatusOr<std::string> build_canonical_index_from_safetensors(
    const std::vector<std::filesystem::path>& paths) {
  MG_ASSIGN_OR_RETURN(std::string source, build_source_index_from_safetensors(paths));
  return build_canonical_index_from_source_index(source, 8);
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
