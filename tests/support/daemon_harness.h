#pragma once

// Process tests of the marrowgate-daemon executable: a daemon started as a child process from a
// YAML configuration in a fresh directory of its own (runtime root, storage root, local handle
// socket), on the simulated GPU backend, with its standard error kept line by line; and
// safetensors model directories with the bytes each tensor holds.
//
//   auto daemon = TestDaemon::start({.name = "road"});
//   ASSERT_TRUE(daemon.ok()) << daemon.status();
//   auto stub = v2::StoreDaemonService::NewStub((*daemon)->channel());
//   SafetensorsModel model = write_safetensors_model((*daemon)->storage_root() / "model");
//
// Every wait is bounded; nothing here sleeps to let the daemon get somewhere.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace marrowgate::testing {

// The marrowgate-daemon executable of this build.
const char* daemon_binary();

// Whether the daemon of this build checks the dynamic type of objects (UBSan's vptr check; the
// suite builds the daemon as it builds its tests). That check reads an object's vtable through a
// pipe whenever its type cache misses, and reports the object as invalid when the process has no
// descriptor left for the pipe: a daemon whose descriptor table a test fills aborts at its next
// virtual call.
bool daemon_checks_dynamic_types();

// An empty directory `name` under TEST_TMPDIR (/tmp when unset); whatever was there is removed.
std::filesystem::path fresh_test_dir(const std::string& name);

// The TCP ports process `pid` listens on (its sockets in the LISTEN state), ascending.
std::vector<uint16_t> listening_tcp_ports(pid_t pid);

// The address a daemon registered with a global store advertises when nothing names one: this
// host's first up IPv4 address off loopback. Empty on a host with only loopback, where such a
// daemon refuses to start ("Global Store registration requires a routable advertise_host").
std::string routable_host_address();

// Skips the running test on a host with only loopback (see routable_host_address()). Use it in
// a test's body or its fixture's SetUp, before a daemon with a global store starts; a fixture's
// helper that uses it leaves its caller to check IsSkipped().
#define MG_SKIP_WITHOUT_ROUTABLE_HOST()                                                      \
  do {                                                                                       \
    if (::marrowgate::testing::routable_host_address().empty()) {                            \
      GTEST_SKIP() << "only loopback here: a daemon registered with a global store needs a " \
                      "routable address to advertise";                                       \
    }                                                                                        \
  } while (0)

// Whether a child process can be given a host memory view (DaemonProcess's `meminfo`): user and
// mount namespaces of its own, which some containers refuse.
bool host_memory_view_supported();
// This host's /proc/meminfo with MemTotal, MemFree and MemAvailable set to `bytes`.
std::string meminfo_reporting(uint64_t bytes);

// One run of the daemon executable. Its standard error is read on a thread of its own into
// lines (each with its "\n"), so a chatty daemon never blocks on a full pipe. The destructor
// kills (SIGKILL) and reaps a daemon still running; when the test has failed it prints the end of
// the daemon's standard error, and a sanitizer report the daemon wrote (to its standard error or
// to ASAN_OPTIONS' log_path) fails the test with the report. Thread-compatible: one test thread
// drives it.
class DaemonProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // An `env` value that removes the variable from the daemon's environment (no environment value
  // holds a NUL byte).
  static inline const std::string kUnset{"\0", 1};

  // Starts daemon_binary() with `args`, MARROWGATE_HOME = `home`, MARROWGATE_INSTANCE unset and
  // `env` set on top of this process's environment (a kUnset value unsets its variable). The
  // logging variables of glog and gRPC (GLOG_*, GOOGLE_LOG_DIR, GRPC_VERBOSITY, GRPC_TRACE) are
  // not inherited: the daemon logs as its configuration says unless `env` names one. A
  // non-empty `meminfo` is the host memory view the daemon runs in: user and mount namespaces of
  // its own (its user and group ids mapped to themselves) in which /proc/meminfo is that file and
  // /sys/fs/cgroup an empty tmpfs, so it sees the memory the file names and no cgroup limit. The
  // daemon exits 125 when the view cannot be made (see host_memory_view_supported()). A non-zero
  // `descriptor_limit` is the daemon's RLIMIT_NOFILE, soft and hard, set before exec. A non-zero
  // `file_size_limit` is its soft RLIMIT_FSIZE in bytes, with SIGXFSZ ignored: a file grown past
  // it (a regular file or a memfd) fails with EFBIG instead of ending the daemon.
  DaemonProcess(const std::filesystem::path& home, std::vector<std::string> args, Env env = {},
                const std::filesystem::path& meminfo = {}, uint64_t descriptor_limit = 0,
                uint64_t file_size_limit = 0);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Waits for a line containing `needle` after the line matched last and moves there; false
  // when the output ends or `timeout` passes first.
  bool read_until(const std::string& needle, absl::Duration timeout = absl::Seconds(60));
  // Waits for the exit and the end of the output; the exit status, -1 when a signal ended the
  // daemon. A daemon still running after `timeout` is killed (SIGKILL): -1.
  int wait_exit(absl::Duration timeout = absl::Seconds(60));
  void signal(int sig);
  pid_t pid() const { return pid_; }
  bool exited() const { return status_ != kRunning; }
  // Waits up to `timeout` for the end of the output (the daemon closes it only by exiting);
  // whether it ended.
  bool wait_output_end(absl::Duration timeout);

  // Over the lines read so far.
  int count(const std::string& needle) const;
  // The ERROR lines, without the simulated backend's banner.
  std::vector<std::string> errors() const;
  std::string all() const;
  // The line read_until matched last (empty before the first match).
  std::string last_line() const;

 private:
  static constexpr int kRunning = -2;
  void read_output_();
  // The sanitizer report the daemon wrote, from its first line on; empty when there is none.
  std::string sanitizer_report_() const;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int status_ = kRunning;
  std::thread reader_;

  mutable absl::Mutex mu_;
  absl::CondVar output_cv_;  // signalled when lines arrive or the output ends
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
  bool output_ended_ ABSL_GUARDED_BY(mu_) = false;
  size_t next_line_ ABSL_GUARDED_BY(mu_) = 0;  // read_until looks from here on
  std::string last_match_ ABSL_GUARDED_BY(mu_);
};

// A daemon serving on 127.0.0.1 from a configuration the harness writes: gRPC on a port of its
// own, the communication engine on 127.0.0.1 with any free port, server.storage_path (the
// trusted disk root) and the local handle socket in the daemon's directory, small pinned pools
// (engine slices and artifact chunks of kChunkBytes), no global store.
class TestDaemon {
 public:
  static constexpr uint64_t kChunkBytes = 256 * 1024;

  struct Setup {
    std::string name = "daemon";  // its directory under TEST_TMPDIR, emptied first
    // 0: any free port, read from the kernel once the daemon listens (a registered worker is
    // registered under it).
    uint16_t listen_port = 0;
    uint32_t tcp_lanes = 2;  // communicator.transport.tcp_conn_count; the pools follow it
    // Lines added inside a top-level section, indented by two spaces, e.g. {"engine",
    // "  memory_tiers: {stable_bytes: 1MB}\n"}; a section the base lacks is created (as
    // "high_availability"). The harness sets server.{listen, p2p_listen, num_threads,
    // storage_path}, engine.{artifact_chunk_bytes, streaming_buffer_chunks},
    // communicator.transport, pinned_memory and lifecycle.handle_leases.
    std::map<std::string, std::string> section_lines;
    // "host:port" of a global store: high availability is enabled against it (further
    // high_availability lines may come from section_lines). Empty: no global store.
    std::string global_store_address;
    // Non-empty: the deployment's capability key (capability_tokens.active, version 1). Daemons
    // that hand each other payload references share one, so each verifies what another signs.
    std::string capability_secret;
    // Non-empty: the top-level daemon_id (a peer names this daemon by it).
    std::string daemon_id;
    // Set: the capability directory is enabled, with this shard_home_eligible (whether the
    // daemon takes byte-artifact home shards).
    std::optional<bool> shard_home_eligible;
    // Applied last to the whole configuration text (for what section_lines cannot say, as a
    // top-level setting the harness does not name).
    std::function<std::string(std::string)> edit;
    // In place of the harness's configuration (section_lines then do not apply, edit does): the
    // text to start from, given the storage root and the local handle socket path the harness
    // made, which it should name (server.storage_path, lifecycle.handle_leases) so that
    // storage_root() and local_handle_socket() hold.
    std::function<std::string(const std::filesystem::path& storage_root,
                              const std::string& socket_path)>
        base;
    DaemonProcess::Env env;
    // Command-line flags after --config (e.g. "--use_cursor_pagination").
    std::vector<std::string> flags;
    // Set: the daemon sees this much host memory, total and available (a host memory view, as
    // DaemonProcess's `meminfo`; host_memory_view_supported() must hold), so that its start-up
    // checks take memory tiers larger than this host's.
    std::optional<uint64_t> host_memory_bytes;
    // Non-zero: the daemon's RLIMIT_NOFILE, soft and hard (so that it cannot raise it).
    uint64_t descriptor_limit = 0;
    absl::Duration start_timeout = absl::Seconds(60);
  };

  // Writes the configuration, starts the daemon and waits until its start-up phase is READY.
  // FailedPrecondition with the daemon's output when it exits or does not get there in time.
  static absl::StatusOr<std::unique_ptr<TestDaemon>> start(Setup setup);
  // Stops it as stop() does when still running.
  ~TestDaemon();

  // SIGTERM, then the exit status (SIGKILL after `grace`, -1).
  int stop(absl::Duration grace = absl::Seconds(30));
  // SIGKILL, then the same daemon (directory, configuration, environment) started again and
  // waited for as start() waits (a port picked by the daemon is read again).
  absl::Status restart_after_kill(absl::Duration timeout = absl::Seconds(60));

  uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"
  uint16_t p2p_port() const { return p2p_port_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& storage_root() const { return storage_root_; }
  const std::string& local_handle_socket() const { return socket_path_; }
  const std::string& config_text() const { return config_; }
  DaemonProcess& process() { return *process_; }
  // An insecure channel to the daemon, made once; for StoreDaemonService::NewStub (include
  // "grpcpp/channel.h" there).
  std::shared_ptr<grpc::Channel> channel();
  // Whether GetServerConfig answers READY within `timeout`.
  bool serving(absl::Duration timeout = absl::Seconds(10));

 private:
  TestDaemon() = default;
  // Starts the process from dir_/daemon.yaml and waits until it serves.
  absl::Status launch_(absl::Duration timeout);

  std::filesystem::path dir_, storage_root_;
  std::string socket_path_, socket_dir_, config_;
  uint16_t port_ = 0, p2p_port_ = 0;
  DaemonProcess::Env env_;
  std::vector<std::string> flags_;
  std::filesystem::path meminfo_;  // empty: the host's own memory
  uint64_t descriptor_limit_ = 0;  // 0: inherited
  uint16_t listen_port_ = 0;       // as configured; 0: the daemon picks one
  std::unique_ptr<DaemonProcess> process_;
  std::shared_ptr<grpc::Channel> channel_;
};

// A safetensors model directory and what each tensor holds as written.
struct SafetensorsModel {
  struct Tensor {
    std::string file;   // file name within `dir`
    std::string dtype;  // safetensors token
    std::vector<int64_t> shape;
    std::string bytes;  // the tensor's bytes in its file
  };
  std::filesystem::path dir;
  std::map<std::string, Tensor> tensors;  // by tensor name
  uint64_t total_bytes = 0;               // the sum of the tensors' sizes
};

// Writes `dir` (created) with two files, "model-00001-of-00002.safetensors" and
// "model-00002-of-00002.safetensors": tensors of F32, BF16, U8, F16, I64 and BOOL, stored out of
// name order with sizes that are not multiples of 8 (a load lays them out with alignment gaps),
// and "embed.weight" of `large_tensor_bytes` (make it larger than TestDaemon::kChunkBytes for a
// tensor across pinned chunks). `seed` varies the bytes. Fails the test (gtest) when a file
// cannot be written.
// The GPUs a daemon's output names as it starts ("GPU <index>: <name...>, UUID: <uuid>"): UUID
// by device index.
std::map<int, std::string> gpu_uuids_from_log(std::string_view log);

SafetensorsModel write_safetensors_model(const std::filesystem::path& dir,
                                         uint64_t large_tensor_bytes = 3 * TestDaemon::kChunkBytes +
                                                                       1000,
                                         uint32_t seed = 7);

// Whether this process may hold `count` descriptors, raising its soft RLIMIT_NOFILE as far as
// needed and the hard limit allows (a test that opens many connections or children itself).
bool descriptors_for(uint64_t count);

}  // namespace marrowgate::testing
