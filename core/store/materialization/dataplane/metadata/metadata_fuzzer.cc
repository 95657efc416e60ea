// Fuzzes the readers of untrusted artifact metadata: safetensors files (length prefix, header
// JSON, layout) and canonical and source tensor index text. Built only with clang's libFuzzer
// (`make test-asan` runs it for a bounded time).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "core/store/materialization/dataplane/metadata/index_reader.h"
#include "core/store/materialization/dataplane/metadata/safetensors_header.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_format.h"
#include "glog/logging.h"

namespace {

using namespace marrowgate::store::loader;

// The readers take a descriptor or a path, so the input goes into an anonymous memory file that
// serves as both.
void fuzz_safetensors_file(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("fuzz.safetensors", MFD_CLOEXEC);
  if (fd < 0) return;
  size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  auto info = read_safetensors_header_info(fd, "fuzz");
  if (info.ok()) check_safetensors_header(fd, info->header_len, "fuzz").IgnoreError();
  // This path opens the same memory file again, so fd must stay open until the build returns.
  auto source = build_source_index_from_safetensors(
      {std::filesystem::path("/proc/self/fd/" + std::to_string(fd))});
  if (source.ok()) {
    build_canonical_index_from_source_index(*source, 8).IgnoreError();
    index_total_size(*source);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Level 3 leaves only fatal messages; otherwise index_total_size would log a warning for
  // unparsable inputs.
  FLAGS_minloglevel = 3;
  FLAGS_logtostderr = true;
  return 0;
}

// The first byte picks the target and the rest is its input: 6 % 4 = 2 takes the canonical text
// path. Empty input returns early, as data[0] would be out of bounds and size - 1 would wrap.
// Refusals are ignored, so only a crash or sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (mode) {
    case 0:
      fuzz_safetensors_file(data + 1, size - 1);
      break;
    case 1: {
      std::map<std::string, TensorIndexEntry> entries;
      // The text's own length stands in for the data section, so small data_offsets get past the
      // end check.
      add_safetensors_header_entries(text, "fuzz", 0, text.size(), &entries).IgnoreError();
      break;
    }
    case 2: {
      auto index = tensor_index_from_canonical_json(text);
      if (index.ok()) rebuild_canonical_index(index->canonical_index_json).IgnoreError();
      break;
    }
    default:
      // The second argument stays within 1 to 64, never zero: size 64 gives 1, size 127 gives 64.
      build_canonical_index_from_source_index(text, 1 + (size % 64)).IgnoreError();
      index_total_size(text);
      break;
  }
  return 0;
}
