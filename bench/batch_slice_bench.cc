// Resolving the slices of one batch against its transport's manifest, as a home does for every
// item of a HomeBatchPutIfAbsent and a requester for every item of a home's answer: the index is
// built once per call, then each item is looked up. Items per second over N items; the whole
// call is expected to stay linear in N (100,000 items well under a second).
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"

namespace {

namespace v2 = marrowgate::daemon::v2;
namespace wire = marrowgate::daemon::wire;

struct Batch {
  google::protobuf::RepeatedPtrField<v2::BatchPayloadTransport> transports;
  std::vector<std::string> ids;
  std::vector<v2::BatchPayloadSlice> slices;
};

// One transport of `n` 64-byte entries, and each item's slice, in manifest order.
Batch make_batch(int64_t n) {
  Batch batch;
  v2::BatchPayloadTransport& transport = *batch.transports.Add();
  transport.set_transport_id(wire::batch_transport_id(1));
  transport.mutable_grpc_chunk_ref()->set_protocol_version(1);
  v2::BatchPayloadManifest& manifest = *transport.mutable_manifest();
  for (int64_t i = 0; i < n; ++i) {
    v2::BatchPayloadEntry& entry = *manifest.add_entries();
    entry.set_artifact_id(absl::StrCat("cgid:byte_artifact~ns~engine~model~layout~key-", i));
    entry.set_offset(static_cast<uint64_t>(i) * 64);
    entry.set_length(64);
    batch.ids.push_back(entry.artifact_id());
    v2::BatchPayloadSlice& slice = batch.slices.emplace_back();
    slice.set_transport_id(transport.transport_id());
    slice.set_offset(entry.offset());
    slice.set_length(entry.length());
  }
  manifest.set_total_size(static_cast<uint64_t>(n) * 64);
  return batch;
}

void BM_ResolveBatchSlices(benchmark::State& state) {
  const Batch batch = make_batch(state.range(0));
  for (auto _ : state) {
    const wire::BatchTransportIndex index = wire::index_batch_transports(batch.transports);
    size_t resolved = 0;
    for (size_t i = 0; i < batch.ids.size(); ++i) {
      resolved += wire::resolve_batch_slice(index, batch.ids[i], batch.slices[i],
                                            wire::SliceReader::kHomePut)
                      .ok();
    }
    if (resolved != batch.ids.size()) state.SkipWithError("a slice did not resolve");
    benchmark::DoNotOptimize(resolved);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ResolveBatchSlices)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
