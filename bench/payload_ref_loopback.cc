// Payload transport between two daemons' brokers in this process, on 127.0.0.1, one capability
// key: daemon A holds TOTAL_MIB of bytes and daemon B reads them whole into a prefaulted buffer.
//
//   payload_ref_loopback chunks CHUNK_MIB [TOTAL_MIB]
//     A issues an inline GET payload_ref and serves FetchPayloadRefChunk on a gRPC server whose
//     chunks are at most CHUNK_MIB; B reads it through a PayloadRefLoader (one chunk call per
//     chunk, as B's loader asks).
//   payload_ref_loopback slab K [TOTAL_MIB]
//     A exports the bytes as a staged_slab over its communicator with K MTCP lanes; B opens the
//     communicator-source transport and pulls the registered buffer over its own communicator.
//
// Prints "payload_ref mode=M param=P bytes=N secs=S" (the read alone, from the open to the last
// byte). MG_BENCH_LOG=1 turns the log lines on (standard error).
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "daemon/service/api/transport_calls.h"
#include "daemon/service/payload_transport/payload_ref_remote_sources.h"
#include "daemon/service/payload_transport/payload_transport_broker.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/capabilities/capability_token.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "glog/logging.h"
#include "grpcpp/grpcpp.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"

namespace {

using namespace marrowgate;
using namespace marrowgate::daemon;
namespace fixtures = communicator::engine::testing;

constexpr uint64_t kMiB = 1 << 20;
constexpr PayloadRefDirection kGet = ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_GET;

// std::exit runs no destructors of main's locals, so a failed run leaves without shutting down the
// server or the brokers. Because it never returns, callers need no fallback value after it.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "payload_ref_loopback: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result or ends the run with the status text prefixed by `what`, so code after a call
// can rely on the value. Dereferencing the moved StatusOr moves the value out, which lets
// move-only results such as the unique_ptr to a source pass through.
template <typename T>
T must(absl::StatusOr<T> v, const char* what) {
  if (!v.ok()) die(absl::StrCat(what, ": ", v.status().ToString()));
  return *std::move(v);
}

// A's chunk call, as the daemon serves it.
class ChunkService final : public v2::StoreDaemonService::Service {
 public:
  // Keeps only the raw broker pointer, so the broker has to outlive the service; main declares the
  // broker first, and it is therefore destroyed last.
  explicit ChunkService(PayloadTransportBroker* broker) { deps_.payload_broker = broker; }
  grpc::Status FetchPayloadRefChunk(grpc::ServerContext* server,
                                    const v2::FetchPayloadRefChunkRequest* request,
                                    v2::FetchPayloadRefChunkResponse* response) override {
    RpcContext context("FetchPayloadRefChunk", server, false);
    return fetch_payload_ref_chunk(deps_, context, *request, *response);
  }

 private:
  TransportDeps deps_;
};

std::shared_ptr<store::components::CommunicationManager> manager(int lanes) {
  auto m = std::make_shared<store::components::CommunicationManager>();
  // Config and pools must be built from the same credit count, 2 x lanes; K = 8 gives 16 buffers
  // of 4 MiB per flow.
  const uint64_t slice = 4 * kMiB;
  if (absl::Status s = m->initialize_with_pools("127.0.0.1", 0,
                                                fixtures::loopback_config(lanes, 2 * lanes),
                                                fixtures::loopback_pools(lanes, 2 * lanes, slice, 2));
      !s.ok()) {
    die(absl::StrCat("communicator: ", s.ToString()));
  }
  return m;
}

// A destination whose pages are all mapped before the clock starts.
struct Destination {
  explicit Destination(uint64_t n) : bytes(n) {
    // A length of 0 makes mmap fail, so a TOTAL_MIB of 0 ends here.
    data = static_cast<uint8_t*>(
        mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1,
             0));
    if (data == MAP_FAILED) die("mmap");
    // mmap succeeds even if MAP_POPULATE could not fault in every page, so writing each byte makes
    // sure that no page fault is left for the timed read.
    std::memset(data, 0, n);
  }
  // The struct owns the mapping and is handed around by reference: the destructor of a copy would
  // unmap the same range a second time.
  ~Destination() { munmap(data, bytes); }
  uint64_t bytes;
  uint8_t* data;
};

// Reads the whole source into `into`, in steps of `step` bytes; seconds.
double read_whole(store::loader::SeekableSource& source, Destination& into, uint64_t step) {
  const auto start = std::chrono::steady_clock::now();
  uint64_t got = 0;
  // read_at may return less than it was asked for, so the offset moves by what arrived. With 300
  // MiB and a step of 256 MiB, full reads ask for 256 and then 44 MiB. A read of 0 bytes before
  // the end stops the run, since the loop would otherwise never finish.
  while (got < into.bytes) {
    const uint64_t want = std::min(step, into.bytes - got);
    const uint64_t n = must(source.read_at(got, into.data + got, want), "read");
    if (n == 0) die("short read");
    got += n;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void check(const Destination& into, const std::string& bytes) {
  if (std::memcmp(into.data, bytes.data(), bytes.size()) != 0) die("bytes differ");
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  // Level 2 keeps errors and drops information and warning lines.
  if (std::getenv("MG_BENCH_LOG") == nullptr) FLAGS_minloglevel = 2;
  // Holds CHUNK_MIB in chunks mode and the lane count K in slab mode; 0 is refused for both.
  uint64_t param = 0;
  uint64_t total_mib = 1024;
  if (argc < 3 || !absl::SimpleAtoi(argv[2], &param) || param == 0 ||
      (argc > 3 && !absl::SimpleAtoi(argv[3], &total_mib))) {
    die("usage: payload_ref_loopback chunks CHUNK_MIB [TOTAL_MIB] | slab K [TOTAL_MIB]");
  }
  const std::string mode = argv[1];
  const uint64_t total = total_mib * kMiB;
  auto bytes = std::make_shared<std::string>(total, '\0');
  fixtures::fill_pattern(reinterpret_cast<uint8_t*>(bytes->data()), total, 7);
  // Shares ownership of the same buffer under a const type, so the pattern has to be filled in
  // before this point, and `bytes` still serves for the comparison at the end.
  std::shared_ptr<const std::string> payload = bytes;

  // Both brokers point to this one key set, which is what lets B verify a token that A issued. It
  // is declared outside the mode branches, like the lease managers and kernels, so that it
  // outlives the brokers.
  capability_token::CapabilityTokenKeys keys{{1, "bench-secret"}, {}};
  SessionLifecycleManager a_leases(nullptr, nullptr, nullptr, nullptr);
  SessionLifecycleManager b_leases(nullptr, nullptr, nullptr, nullptr);
  LifecycleKernel a_kernel("daemon-a");
  LifecycleKernel b_kernel("daemon-b");
  Destination into(total);
  double secs = 0;

  if (mode == "chunks") {
    PayloadTransportBroker::Options options;
    options.max_chunk_bytes = param * kMiB;
    PayloadTransportBroker a("daemon-a", &keys, &a_leases, &a_kernel, options);
    ChunkService service(&a);
    int port = 0;
    grpc::ServerBuilder builder;
    // Port 0 lets gRPC choose a free port. It is written to `port` by BuildAndStart, so the issuer
    // address can only be formed after the server has started.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // This ceiling of 67108864 bytes applies to the whole serialized reply, its other fields
    // included, and not just to the chunk's bytes.
    builder.SetMaxSendMessageSize(64 * 1024 * 1024);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (server == nullptr) die("server");
    const std::string token = must(
        a.issue_payload_ref("artifact", payload, kGet, "", absl::InfiniteFuture()), "issue");
    PayloadTransportBroker b("daemon-b", &keys, &b_leases, &b_kernel, options);
    PayloadRefFetchSpec spec;
    // B checks the token with its own broker, and the spec then carries both the resulting claims
    // and the token itself.
    spec.claims = must(b.verify_payload_ref(token, absl::Now()), "verify");
    spec.payload_ref = token;
    spec.artifact_id = "artifact";
    spec.direction = kGet;
    spec.issuer_address = absl::StrCat("127.0.0.1:", port);
    spec.max_chunk_bytes = options.max_chunk_bytes;
    spec.fetch_deadline = absl::Seconds(60);
    std::unique_ptr<store::IArtifactLoader> loader = make_payload_ref_loader(std::move(spec));
    if (absl::Status s = loader->initialize(); !s.ok()) die(s.ToString());
    std::unique_ptr<store::loader::SeekableSource> source = must(loader->open_source(), "open");
    // The clock runs inside read_whole, so the loader's initialize and open are not counted in
    // this mode. A step of 256 MiB spans many chunks: 16 of them when CHUNK_MIB is 16.
    secs = read_whole(*source, into, 256 * kMiB);
    server->Shutdown();
  } else if (mode == "slab") {
    const int lanes = static_cast<int>(param);
    PayloadTransportBroker::Options a_options;
    a_options.communication_manager = manager(lanes);
    a_options.local_endpoint_id = [] { return std::string("node-a/dev/cpu/0"); };
    PayloadTransportBroker a("daemon-a", &keys, &a_leases, &a_kernel, a_options);
    PayloadTransportBroker::Options b_options;
    b_options.communication_manager = manager(lanes);
    b_options.fetch_deadline = absl::Seconds(120);
    PayloadTransportBroker b("daemon-b", &keys, &b_leases, &b_kernel, b_options);
    v2::BatchPayloadManifest manifest;
    v2::BatchPayloadEntry* entry = manifest.add_entries();
    entry->set_artifact_id("artifact");
    entry->set_length(total);
    // Must equal the sum of the entries' lengths, here the single entry's. The same manifest goes
    // into the export and into the transport B opens, so both sides describe one layout.
    manifest.set_total_size(total);
    PayloadTransportBroker::CommunicatorExport exported =
        must(a.export_staged_slab_for_pull(manifest, payload, kGet, "", absl::InfiniteFuture(),
                                           "daemon-b"),
             "export");
    v2::BatchPayloadTransport transport;
    *transport.mutable_manifest() = manifest;
    *transport.mutable_communicator_source() = a.communicator_source_of(exported, "127.0.0.1");
    PayloadTransportBroker::OpenBatchTransportRequest request;
    // The same id that the export above names as its puller.
    request.own_daemon_id = "daemon-b";
    // Started before the open, so secs covers opening the transport as well as the read.
    // read_whole's own figure is dropped for that reason, and its step of `total` asks for
    // everything in the first call.
    const auto start = std::chrono::steady_clock::now();
    PayloadTransportBroker::OpenedBatchTransport opened =
        must(b.open_batch_communicator_source(nullptr, absl::Now(), transport, request), "open");
    read_whole(*opened.source, into, total);
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } else {
    die("mode must be chunks or slab");
  }
  // Runs after the clock has stopped and the brokers are gone; it needs only the two buffers
  // declared outside the branches.
  check(into, *bytes);
  // param is printed as given on the command line, while bytes is in bytes: the default TOTAL_MIB
  // of 1024 prints 1073741824.
  std::printf("payload_ref mode=%s param=%llu bytes=%llu secs=%.6f\n", mode.c_str(),
              static_cast<unsigned long long>(param), static_cast<unsigned long long>(total),
              secs);
  return 0;
}
