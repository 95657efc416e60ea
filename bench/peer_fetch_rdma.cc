// One AUTO request of daemon B served from daemon A's memory over RDMA on the simulated verbs
// device (core/communicator/misc/testing/fake_verbs.h: this kernel has no RDMA device), both store
// engines in this process with one adapter "mlx5_0", QP_COUNT queue pairs of OUTSTANDING_WR work
// requests per transport, and two MTCP lanes for the control messages (bench/peer_fetch_daemons.h).
// Then the device's own rate: the same bytes read from A's replica into B's by READs of
// SEGMENT_MIB posted straight on two connected queue pairs of the simulated device, with no
// communicator around them, OUTSTANDING_WR in flight.
//
// Prints "peer_fetch_rdma qp_count=Q outstanding_wr=W bytes=N b_prefault_bytes=P
// request_secs=R transfer_secs=T hash_secs=H device_secs=D device_reads=E fetch_reads=F": the
// whole request until its replica is ready, the ingestion's allocation stage (the transfer), the
// hashing of B's bytes in memory, the raw device read of the same bytes and its READ count, and
// the READs the fetch executed on the device.
//
// MG_BENCH_PREFAULT, MG_BENCH_LOG and MG_BENCH_TOUCH_SOURCE as in bench/peer_fetch_loopback.cc.
//
// usage: peer_fetch_rdma [TOTAL_MIB] [QP_COUNT] [OUTSTANDING_WR] [SEGMENT_MIB]
#include <infiniband/verbs.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "bench/peer_fetch_daemons.h"
#include "core/communicator/misc/ibv_wrap.h"
#include "core/communicator/misc/testing/fake_verbs.h"
#include "glog/logging.h"

namespace {

using marrowgate::communicator::misc::testing::FakeVerbs;
namespace misc = marrowgate::communicator::misc;

constexpr int kAccess = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ;

FakeVerbs& install_adapter() {
  FakeVerbs::PortSpec port;
  port.gids[1] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  FakeVerbs& fake = FakeVerbs::install();
  fake.set_devices({{"mlx5_0", {port}}});
  return fake;
}

// One end of the raw read: a fresh context with its protection domain, completion queue, queue
// pair and the region of its memory.
struct End {
  End(FakeVerbs& fake, void* memory, uint64_t bytes, int depth) : fake(fake) {
    context = fake.open_context();
    CHECK_EQ(misc::wrap_ibv_alloc_pd(&pd, context), 0);
    CHECK_EQ(misc::wrap_ibv_create_cq(&cq, context, depth, nullptr, nullptr, 0), 0);
    CHECK_EQ(misc::wrap_ibv_reg_mr(&mr, pd, memory, bytes, kAccess), 0);
    struct ibv_qp_init_attr attr = {};
    attr.send_cq = cq;
    attr.recv_cq = cq;
    attr.qp_type = IBV_QPT_RC;
    attr.cap.max_send_wr = static_cast<uint32_t>(depth);
    attr.cap.max_recv_wr = 1;
    attr.cap.max_send_sge = 1;
    attr.cap.max_recv_sge = 1;
    CHECK_EQ(misc::wrap_ibv_create_qp(&qp, pd, &attr), 0);
  }
  ~End() {
    misc::wrap_ibv_destroy_qp(qp);
    misc::wrap_ibv_dereg_mr(mr);
    misc::wrap_ibv_destroy_cq(cq);
    misc::wrap_ibv_dealloc_pd(pd);
    fake.close_context(context);
  }
  void connect(uint32_t peer) {
    struct ibv_qp_attr init = {};
    init.qp_state = IBV_QPS_INIT;
    init.port_num = 1;
    init.qp_access_flags = kAccess;
    CHECK_EQ(misc::wrap_ibv_modify_qp(
                 qp, &init, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS),
             0);
    struct ibv_qp_attr rtr = {};
    rtr.qp_state = IBV_QPS_RTR;
    rtr.path_mtu = IBV_MTU_4096;
    rtr.dest_qp_num = peer;
    rtr.ah_attr.is_global = 1;
    rtr.ah_attr.port_num = 1;
    rtr.ah_attr.grh.sgid_index = 1;
    CHECK_EQ(misc::wrap_ibv_modify_qp(qp, &rtr,
                                      IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
                                          IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC |
                                          IBV_QP_MIN_RNR_TIMER),
             0);
    struct ibv_qp_attr rts = {};
    rts.qp_state = IBV_QPS_RTS;
    CHECK_EQ(misc::wrap_ibv_modify_qp(qp, &rts,
                                      IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT |
                                          IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN |
                                          IBV_QP_MAX_QP_RD_ATOMIC),
             0);
  }
  FakeVerbs& fake;
  struct ibv_context* context = nullptr;
  struct ibv_pd* pd = nullptr;
  struct ibv_cq* cq = nullptr;
  struct ibv_mr* mr = nullptr;
  struct ibv_qp* qp = nullptr;
};

// Reads `bytes` of `source` into `destination` on the device, `segment` bytes per READ with up
// to `depth` posted and unpolled; the seconds it took and the READs it posted.
std::pair<double, int> device_read(FakeVerbs& fake, void* source, void* destination,
                                   uint64_t bytes, uint64_t segment, int depth) {
  End reader(fake, destination, bytes, depth);
  End server(fake, source, bytes, depth);
  reader.connect(server.qp->qp_num);
  server.connect(reader.qp->qp_num);
  const auto start = std::chrono::steady_clock::now();
  uint64_t next = 0;
  int in_flight = 0, reads = 0;
  struct ibv_wc wcs[16];
  while (next < bytes || in_flight > 0) {
    while (next < bytes && in_flight < depth) {
      const auto length = static_cast<uint32_t>(std::min(segment, bytes - next));
      struct ibv_sge sge = {reinterpret_cast<uint64_t>(destination) + next, length,
                            reader.mr->lkey};
      struct ibv_send_wr wr = {};
      wr.wr_id = next;
      wr.sg_list = &sge;
      wr.num_sge = 1;
      wr.opcode = IBV_WR_RDMA_READ;
      wr.send_flags = IBV_SEND_SIGNALED;
      wr.wr.rdma.remote_addr = reinterpret_cast<uint64_t>(source) + next;
      wr.wr.rdma.rkey = server.mr->rkey;
      struct ibv_send_wr* bad = nullptr;
      int library_code = 0;
      CHECK_EQ(misc::wrap_ibv_post_send(reader.qp, &wr, &bad, &library_code), 0);
      next += length;
      ++in_flight;
      ++reads;
    }
    const int n = misc::wrap_ibv_poll_cq(reader.cq, 16, wcs);
    CHECK_GE(n, 0);
    for (int i = 0; i < n; ++i) CHECK_EQ(wcs[i].status, IBV_WC_SUCCESS);
    in_flight -= n;
  }
  return {peer_fetch_bench::seconds_since(start), reads};
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 0;  // the trace summary is an INFO line
  if (std::getenv("MG_BENCH_LOG") == nullptr) FLAGS_stderrthreshold = 3;
  google::InitGoogleLogging(argv[0]);
  const uint64_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
  const int qp_count = argc > 2 ? std::atoi(argv[2]) : 1;
  const int outstanding_wr = argc > 3 ? std::atoi(argv[3]) : 64;
  const uint64_t segment = (argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 4) << 20;
  if (total == 0 || qp_count < 1 || qp_count > 16 || outstanding_wr < 1 || segment == 0 ||
      segment > (uint64_t{1} << 31)) {
    std::fprintf(stderr,
                 "usage: %s [TOTAL_MIB] [QP_COUNT 1..16] [OUTSTANDING_WR] [SEGMENT_MIB <= 2048]\n",
                 argv[0]);
    return 2;
  }
  FakeVerbs& fake = install_adapter();
  const int reads_before = fake.executed_reads();
  int fetch_reads = 0;
  std::pair<double, int> device = {0, 0};
  const peer_fetch_bench::Figures f = peer_fetch_bench::run_peer_fetch(
      "peer-fetch-rdma",
      {.lanes = 2, .rdma = true, .qp_count = qp_count, .outstanding_wr = outstanding_wr}, total,
      [&](void* a, void* b) {
        fetch_reads = fake.executed_reads() - reads_before;
        device = device_read(fake, a, b, total, segment, outstanding_wr);
      });
  std::printf("peer_fetch_rdma qp_count=%d outstanding_wr=%d bytes=%llu b_prefault_bytes=%llu "
              "request_secs=%.4f transfer_secs=%.4f hash_secs=%.4f device_secs=%.4f "
              "device_reads=%d fetch_reads=%d\n",
              qp_count, outstanding_wr, static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(f.prefault), f.request_secs, f.transfer_secs,
              f.hash_secs, device.first, device.second, fetch_reads);
  return 0;
}
