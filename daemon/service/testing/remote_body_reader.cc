// A peer daemon's reader of an exported body, run as a second process by the tests: reads every
// buffer of the export from the body's communicator on 127.0.0.1 in order, through a communicator
// of its own, and reports what it read as "bytes=<count>", "sha256=<lower-case hex>" and "ready"
// lines (or "error=<text>" and "ready" when a read failed).
//
// usage: remote_body_reader PORT KEY:SIZE [KEY:SIZE ...]
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/transport/read_request.h"
#include "glog/logging.h"

namespace {

namespace fixtures = marrowgate::communicator::engine::testing;
using marrowgate::communicator::engine::Communicator;

int report_error(const std::string& text) {
  std::printf("error=%s\nready\n", text.c_str());
  std::fflush(stdout);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 1;
  google::InitGoogleLogging(argv[0]);
  uint32_t port = 0;
  if (argc < 3 || !absl::SimpleAtoi(argv[1], &port)) {
    return report_error("usage: remote_body_reader PORT KEY:SIZE...");
  }
  Communicator reader(fixtures::loopback_config(2, 4), fixtures::loopback_pools(2, 4, 4096, 2), 0);
  if (absl::Status started = reader.init("127.0.0.1", 0, -1); !started.ok()) {
    return report_error(started.ToString());
  }
  std::string bytes;
  for (int i = 2; i < argc; ++i) {
    // The size follows the last colon: keys hold colons of their own.
    const std::string arg = argv[i];
    const size_t colon = arg.rfind(':');
    uint64_t size = 0;
    if (colon == std::string::npos || !absl::SimpleAtoi(arg.substr(colon + 1), &size)) {
      return report_error("bad buffer " + arg);
    }
    const std::string key = arg.substr(0, colon);
    std::string buffer(size, '\0');
    auto read = reader.read_tensor(key, reinterpret_cast<uint64_t>(buffer.data()), size, 0, 0,
                                   "127.0.0.1", static_cast<uint16_t>(port), 0);
    const marrowgate::communicator::transport::ReadResult result = read.get();
    if (!result.status.ok()) return report_error(result.status.ToString());
    bytes += buffer;
  }
  marrowgate::common::Sha256Stream digest;
  digest.update(bytes.data(), bytes.size());
  const std::vector<uint8_t> sha = digest.finish();
  std::printf("bytes=%zu\nsha256=%s\nready\n", bytes.size(),
              marrowgate::common::to_lower_hex(sha.data(), sha.size()).c_str());
  std::fflush(stdout);
  return 0;
}
