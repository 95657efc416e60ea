/*
 * Runs the simulated verbs library through the wrap_ibv calls and checks that it keeps the rules
 * callers depend on. The fixture opens two scripted devices, each with a protection domain and a
 * small completion queue. Tests create queue pairs on them, connect a reader to a source, post
 * READs and poll the reader's queue. The fake is one process-wide instance whose counters carry
 * over between tests, so counts are compared with an earlier reading. A refused call shows up here
 * as -2 from the wrapper.
 */
#include "core/communicator/misc/testing/fake_verbs.h"

#include <cstring>
#include <numeric>
#include <vector>

#include "core/communicator/misc/ibv_wrap.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::misc::testing {
namespace {

// Local write lets a region receive the bytes of a READ, remote read lets a peer fetch from it.
// With both flags the same constant serves either end, and to_init uses it for the queue pair as
// well.
constexpr int kAccess = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ;

// One opened device of the scripted list with a protection domain and a completion queue.
struct Side {
  struct ibv_context* context = nullptr;
  struct ibv_pd* pd = nullptr;
  struct ibv_cq* cq = nullptr;
};

// Construction installs the fake and scripts the devices before the list is fetched, because a new
// list takes effect at the next wrap_ibv_get_device_list. Tests deregister their own regions; the
// fixture cleans up the queue pairs, completion queues, domains and contexts.
class FakeVerbsTest : public ::testing::Test {
 protected:
  FakeVerbsTest() : fake_(FakeVerbs::install()) {
    FakeVerbs::DeviceSpec a{.name = "mlx5_0", .ports = {FakeVerbs::PortSpec{}}};
    FakeVerbs::DeviceSpec b{.name = "mlx5_1", .ports = {FakeVerbs::PortSpec{}}};
    fake_.set_devices({a, b});
    struct ibv_device** list = nullptr;
    int count = 0;
    EXPECT_EQ(wrap_ibv_get_device_list(&list, &count), 0);
    EXPECT_EQ(count, 2);
    for (int i = 0; i < 2; ++i) {
      Side& side = sides_[i];
      EXPECT_EQ(wrap_ibv_open_device(&side.context, list[i]), 0);
      EXPECT_EQ(wrap_ibv_alloc_pd(&side.pd, side.context), 0);
      EXPECT_EQ(wrap_ibv_create_cq(&side.cq, side.context, kCqEntries, nullptr, nullptr, 0), 0);
    }
    // Freed after both opens, since the entries of the list may not be used to open a device once
    // it is gone; the opened contexts stay valid.
    wrap_ibv_free_device_list(list);
  }
  ~FakeVerbsTest() override {
    // Queue pairs go first: verbs does not let a completion queue or protection domain go while a
    // queue pair still uses it.
    for (struct ibv_qp* qp : qps_) wrap_ibv_destroy_qp(qp);
    for (Side& side : sides_) {
      wrap_ibv_destroy_cq(side.cq);
      wrap_ibv_dealloc_pd(side.pd);
      wrap_ibv_close_device(side.context);
    }
  }

  // One completion queue takes both send and receive completions. sq_sig_all stays 0, so a READ
  // reports its success through the signaled flag that post_read sets. The queue pair is
  // remembered for the destructor, so tests must not destroy it themselves.
  struct ibv_qp* create_qp(const Side& side, uint32_t max_send_wr = 16) {
    struct ibv_qp_init_attr attr = {};
    attr.send_cq = side.cq;
    attr.recv_cq = side.cq;
    attr.qp_type = IBV_QPT_RC;
    attr.cap.max_send_wr = max_send_wr;
    attr.cap.max_recv_wr = 1;
    attr.cap.max_send_sge = 1;
    attr.cap.max_recv_sge = 1;
    struct ibv_qp* qp = nullptr;
    EXPECT_EQ(wrap_ibv_create_qp(&qp, side.pd, &attr), 0);
    qps_.push_back(qp);
    return qp;
  }

  // The partition key index is named in the mask and keeps the value 0 from the cleared struct;
  // the mask decides what is required, not the value.
  static int to_init(struct ibv_qp* qp) {
    struct ibv_qp_attr attr = {};
    attr.qp_state = IBV_QPS_INIT;
    attr.port_num = 1;
    attr.qp_access_flags = kAccess;
    return wrap_ibv_modify_qp(qp, &attr,
                              IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
  }
  // The mask is a parameter so that a test can leave out a required bit or add a forbidden one.
  // The destination is a bare number and need not belong to an existing queue pair.
  static int to_rtr(struct ibv_qp* qp, uint32_t dest, int mask) {
    struct ibv_qp_attr attr = {};
    attr.qp_state = IBV_QPS_RTR;
    attr.path_mtu = IBV_MTU_4096;
    attr.dest_qp_num = dest;
    attr.ah_attr.is_global = 1;
    attr.ah_attr.port_num = 1;
    attr.ah_attr.grh.sgid_index = 1;
    return wrap_ibv_modify_qp(qp, &attr, mask);
  }
  static int to_rts(struct ibv_qp* qp) {
    struct ibv_qp_attr attr = {};
    attr.qp_state = IBV_QPS_RTS;
    return wrap_ibv_modify_qp(qp, &attr,
                              IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                                  IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC);
  }
  // The full set a reliable-connected queue pair needs for INIT to RTR.
  static constexpr int kRtrMask = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
                                  IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER;

  // A connected pair: reader on side 0, source on side 1.
  std::pair<struct ibv_qp*, struct ibv_qp*> connected_pair(uint32_t max_send_wr = 16) {
    // Both queue pairs exist before either is connected, because each needs the other's number for
    // its move to RTR.
    struct ibv_qp* reader = create_qp(sides_[0], max_send_wr);
    struct ibv_qp* source = create_qp(sides_[1]);
    for (auto [qp, peer] : {std::pair{reader, source}, std::pair{source, reader}}) {
      EXPECT_EQ(to_init(qp), 0);
      EXPECT_EQ(to_rtr(qp, peer->qp_num, kRtrMask), 0);
      EXPECT_EQ(to_rts(qp), 0);
    }
    return {reader, source};
  }

  // Posts a single signaled READ. The request and its scatter entry live on this stack frame,
  // which verbs permits because they are no longer needed once the post returns.
  static int post_read(struct ibv_qp* qp, uint64_t wr_id, void* local, uint32_t lkey,
                       const void* remote, uint32_t rkey, uint32_t length) {
    struct ibv_sge sge = {reinterpret_cast<uint64_t>(local), length, lkey};
    struct ibv_send_wr wr = {};
    wr.wr_id = wr_id;
    wr.sg_list = &sge;
    wr.num_sge = 1;
    wr.opcode = IBV_WR_RDMA_READ;
    wr.send_flags = IBV_SEND_SIGNALED;
    wr.wr.rdma.remote_addr = reinterpret_cast<uint64_t>(remote);
    wr.wr.rdma.rkey = rkey;
    struct ibv_send_wr* bad = nullptr;
    return wrap_ibv_post_send(qp, &wr, &bad);
  }

  // A failed poll gives an empty vector, just like an empty queue, so a test that must tell them
  // apart calls the wrapper directly.
  std::vector<struct ibv_wc> poll(struct ibv_cq* cq) {
    std::vector<struct ibv_wc> out(kCqEntries);
    const int n = wrap_ibv_poll_cq(cq, kCqEntries, out.data());
    out.resize(n < 0 ? 0 : n);
    return out;
  }

  // Both the queue's capacity and the most one poll takes, so a single poll drains the queue.
  static constexpr int kCqEntries = 4;
  FakeVerbs& fake_;
  Side sides_[2];
  std::vector<struct ibv_qp*> qps_;
};

TEST_F(FakeVerbsTest, TransitionsNeedTheirAttributeMasks) {
  struct ibv_qp* qp = create_qp(sides_[0]);
  EXPECT_EQ(to_rts(qp), -2) << "RESET -> RTS";
  // INIT is accepted right after the refused jump, which shows that the refusal left the queue
  // pair in RESET.
  EXPECT_EQ(to_init(qp), 0);
  EXPECT_EQ(to_rtr(qp, 0x999, kRtrMask & ~IBV_QP_RQ_PSN), -2) << "missing receive PSN";
  EXPECT_EQ(to_rtr(qp, 0x999, kRtrMask | IBV_QP_SQ_PSN), -2) << "send PSN not allowed in RTR";
  EXPECT_EQ(to_rtr(qp, 0x999, kRtrMask), 0);
  EXPECT_EQ(to_rts(qp), 0);
  EXPECT_EQ(fake_.qp_state(qp->qp_num), IBV_QPS_RTS);
  EXPECT_EQ(fake_.qp_dest(qp->qp_num), 0x999u);
}

TEST_F(FakeVerbsTest, ReadsCopyOnlyThroughCoveringKeysAndFlushAfterAnError) {
  auto [reader, source] = connected_pair();
  std::vector<char> src(64), dst(64, 0);
  // Fills 1 to 64, so no source byte equals the zeros in the destination.
  std::iota(src.begin(), src.end(), 1);
  struct ibv_mr* local = nullptr;
  struct ibv_mr* remote = nullptr;
  ASSERT_EQ(wrap_ibv_reg_mr(&local, sides_[0].pd, dst.data(), dst.size(), kAccess), 0);
  ASSERT_EQ(wrap_ibv_reg_mr(&remote, sides_[1].pd, src.data(), src.size(), kAccess), 0);

  ASSERT_EQ(post_read(reader, 7, dst.data(), local->lkey, src.data(), remote->rkey, 64), 0);
  auto wcs = poll(sides_[0].cq);
  ASSERT_EQ(wcs.size(), 1u);
  EXPECT_EQ(wcs[0].status, IBV_WC_SUCCESS);
  EXPECT_EQ(wcs[0].opcode, IBV_WC_RDMA_READ);
  EXPECT_EQ(wcs[0].wr_id, 7u);
  EXPECT_EQ(std::memcmp(src.data(), dst.data(), 64), 0);

  // Past the end of the remote region: an error completion, nothing copied, and the queue pair
  // flushes the next READ although that one is valid.
  std::fill(dst.begin(), dst.end(), 0);
  // Starts 8 bytes in and asks for 64, so it ends at byte 72 of a 64-byte region.
  ASSERT_EQ(post_read(reader, 8, dst.data(), local->lkey, src.data() + 8, remote->rkey, 64), 0);
  ASSERT_EQ(post_read(reader, 9, dst.data(), local->lkey, src.data(), remote->rkey, 64), 0);
  wcs = poll(sides_[0].cq);
  ASSERT_EQ(wcs.size(), 2u);
  EXPECT_EQ(wcs[0].status, IBV_WC_REM_ACCESS_ERR);
  // The opcode of a failed completion is undefined, so callers must look at the status first.
  EXPECT_NE(wcs[0].opcode, IBV_WC_RDMA_READ);
  EXPECT_EQ(wcs[1].status, IBV_WC_WR_FLUSH_ERR);
  EXPECT_EQ(wcs[1].wr_id, 9u);
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(fake_.qp_state(reader->qp_num), IBV_QPS_ERR);
  wrap_ibv_dereg_mr(local);
  wrap_ibv_dereg_mr(remote);
}

TEST_F(FakeVerbsTest, LocalKeyMustBelongToTheReadersProtectionDomain) {
  auto [reader, source] = connected_pair();
  std::vector<char> src(16, 'x'), dst(16, 0);
  struct ibv_mr* foreign = nullptr;  // registered on the source's domain
  struct ibv_mr* remote = nullptr;
  // Covers the right addresses with the right access; the domain is the one thing wrong with it.
  ASSERT_EQ(wrap_ibv_reg_mr(&foreign, sides_[1].pd, dst.data(), dst.size(), kAccess), 0);
  ASSERT_EQ(wrap_ibv_reg_mr(&remote, sides_[1].pd, src.data(), src.size(), kAccess), 0);
  ASSERT_EQ(post_read(reader, 1, dst.data(), foreign->lkey, src.data(), remote->rkey, 16), 0);
  auto wcs = poll(sides_[0].cq);
  ASSERT_EQ(wcs.size(), 1u);
  EXPECT_EQ(wcs[0].status, IBV_WC_LOC_PROT_ERR);
  EXPECT_EQ(dst[0], 0);
  wrap_ibv_dereg_mr(foreign);
  wrap_ibv_dereg_mr(remote);
}

TEST_F(FakeVerbsTest, FaultsAndLimits) {
  // Eight send slots leave room for the five unpolled READs below, so the completion queue of four
  // is what overflows, not the send queue.
  struct ibv_qp* reader = connected_pair(/*max_send_wr=*/8).first;
  std::vector<char> src(16, 'x'), dst(16, 0);
  struct ibv_mr* local = nullptr;
  struct ibv_mr* remote = nullptr;
  ASSERT_EQ(wrap_ibv_reg_mr(&local, sides_[0].pd, dst.data(), dst.size(), kAccess), 0);
  ASSERT_EQ(wrap_ibv_reg_mr(&remote, sides_[1].pd, src.data(), src.size(), kAccess), 0);
  auto read = [&](uint64_t id) {
    return post_read(reader, id, dst.data(), local->lkey, src.data(), remote->rkey, 16);
  };

  // Held READs run only when released; a refused post names its own code.
  fake_.hold_reads(true);
  ASSERT_EQ(read(1), 0);
  EXPECT_TRUE(poll(sides_[0].cq).empty());
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(fake_.release_reads(), 1);
  fake_.hold_reads(false);
  EXPECT_EQ(poll(sides_[0].cq).size(), 1u);
  EXPECT_EQ(dst[0], 'x');

  fake_.fail_post_at(0, ENOMEM);
  // Built by hand because post_read keeps neither the refused request nor the error code.
  struct ibv_sge sge = {reinterpret_cast<uint64_t>(dst.data()), 16, local->lkey};
  struct ibv_send_wr wr = {};
  wr.sg_list = &sge;
  wr.num_sge = 1;
  wr.opcode = IBV_WR_RDMA_READ;
  struct ibv_send_wr* bad = nullptr;
  int code = 0;
  EXPECT_EQ(wrap_ibv_post_send(reader, &wr, &bad, &code), -2);
  EXPECT_EQ(bad, &wr);
  EXPECT_EQ(code, ENOMEM);

  // The completion queue holds four; a fifth completion overruns it for good.
  const int overruns = fake_.cq_overruns();
  // Ids 0 to 3 fill the queue and the completion of id 4 is lost.
  for (uint64_t id = 0; id < 5; ++id) ASSERT_EQ(read(id), 0);
  EXPECT_EQ(fake_.cq_overruns(), overruns + 1);
  struct ibv_wc wc[4];
  // The poll fails although four completions had arrived before the overrun.
  EXPECT_EQ(wrap_ibv_poll_cq(sides_[0].cq, 4, wc), -2);
  wrap_ibv_dereg_mr(local);
  wrap_ibv_dereg_mr(remote);
}

}  // namespace
}  // namespace marrowgate::communicator::misc::testing
