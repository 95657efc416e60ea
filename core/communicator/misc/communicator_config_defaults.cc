/*
 * Fills unset config values with fixed defaults, one section after another. Plain fields are
 * judged by their value, optional ones by presence, so an explicit false survives. Running it
 * again on its own result changes nothing.
 */
#include "core/communicator/misc/communicator_config_defaults.h"

namespace marrowgate::communicator {

namespace {

constexpr char kDefaultLldpFile[] = "/host-config/lldp-info.txt";

}  // namespace

void fill_communicator_defaults(v1::CommunicatorConfig* config) {
  if (config == nullptr) return;

  v1::StagerConfig* stager = config->mutable_stager();
  if (stager->buffers_per_flow() <= 0) stager->set_buffers_per_flow(4);

  v1::RdmaConfig* rdma = config->mutable_rdma();
  if (rdma->outstanding_wr() <= 0) rdma->set_outstanding_wr(64);
  if (rdma->ack_ttl_ms() == 0) rdma->set_ack_ttl_ms(30000);
  // Only 0 is replaced; a negative value passes through.
  if (rdma->traffic_class() == 0) rdma->set_traffic_class(186);
  if (rdma->qp_timeout() <= 0) rdma->set_qp_timeout(20);
  if (rdma->qp_retry() <= 0) rdma->set_qp_retry(7);
  if (!rdma->has_enable_stable_local_mr_reuse()) rdma->set_enable_stable_local_mr_reuse(true);
  if (rdma->stable_local_mr_reuse_chunk_slots() == 0)
    rdma->set_stable_local_mr_reuse_chunk_slots(1);
  // The deprecated eager flag only stands in for an unset worker count.
  if (rdma->has_stable_local_mr_reuse_eager_prereg_all_rails() &&
      !rdma->has_stable_local_mr_reuse_prewarm_workers()) {
    // A flag explicitly set to false writes a count of 0, which is present and so differs from
    // leaving the count absent.
    rdma->set_stable_local_mr_reuse_prewarm_workers(
        rdma->stable_local_mr_reuse_eager_prereg_all_rails() ? 1 : 0);
  }

  v1::TransportConfig* transport = config->mutable_transport();
  if (transport->tcp_conn_count() <= 0) transport->set_tcp_conn_count(8);
  // 0 is a usable value here, so only negatives are replaced.
  if (transport->tcp_tos() < 0) transport->set_tcp_tos(0);
  if (transport->connect_timeout_sec() <= 0) transport->set_connect_timeout_sec(10);
  if (!transport->has_so_reuseport()) transport->set_so_reuseport(false);

  // Called for the side effect: the mutable accessor makes the section present, even if empty.
  config->mutable_affinity();
  config->mutable_simple_numa();

  v1::TopologyDiscoveryConfig* topology = config->mutable_topology_discovery();
  topology->mutable_merge_policy();
  // Reading through lldp() does not create the section; the mutable accessor below does, when the
  // default is needed.
  if (topology->lldp().file_path().empty()) {
    topology->mutable_lldp()->set_file_path(kDefaultLldpFile);
  }
  if (topology->nvlink().source() == v1::NvlinkDiscoveryConfig::SOURCE_UNSPECIFIED) {
    topology->mutable_nvlink()->set_source(v1::NvlinkDiscoveryConfig::SOURCE_DISABLED);
  }
}

}  // namespace marrowgate::communicator
