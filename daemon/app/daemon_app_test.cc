#include "daemon/app/daemon_app.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/status_macros.h"
#include "core/communicator/transport/read_request.h"
#include "core/store/store_engine.h"
#include "daemon/app/server_startup.h"
#include "glog/logging.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"

namespace marrowgate::daemon {
namespace {

namespace fs = std::filesystem;
using ::marrowgate::common::memory::testing::LogCapture;
using v2::StoreDaemonService;

// Wipes what an earlier run left under the same name before making the directory anew. Tests must
// therefore use distinct names: a second call with a name still in use deletes the first caller's
// files. TEST_TMPDIR has to be set, since its value goes straight into a path.
fs::path test_dir(const std::string& name) {
  fs::path dir = fs::path(std::getenv("TEST_TMPDIR")) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The mask drops the file type and keeps the permission bits together with setuid, setgid and
// sticky, so comparing with 0700 also proves those three are clear. Where only rwx matters,
// callers mask again with 0777. stat follows a symbolic link, so the mode is that of the target.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// One call to the daemon API on 127.0.0.1:port: UNIMPLEMENTED while the skeleton serves,
// UNAVAILABLE once the server is gone.
grpc::StatusCode call_server(int port, std::shared_ptr<grpc::ChannelCredentials> credentials =
                                           grpc::InsecureChannelCredentials()) {
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");  // the test certificates name localhost
  auto channel =
      grpc::CreateCustomChannel(absl::StrCat("127.0.0.1:", port), std::move(credentials), args);
  auto stub = StoreDaemonService::NewStub(channel);
  // The call does not wait for the channel to become ready, so a port nobody listens on gives
  // UNAVAILABLE quickly. The deadline bounds a server that accepts the call and does not answer,
  // which matters because the components call this from inside start and shutdown.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  v2::GetServerConfigRequest request;
  v2::GetServerConfigResponse response;
  return stub->GetServerConfig(&context, request, &response).error_code();
}

// The components record what the application asks of them, in order, into one shared log.
struct Recording {
  absl::Mutex mu;
  std::vector<std::string> log ABSL_GUARDED_BY(mu);
  // The worker lifecycle and the local handle server read the bound port through this pointer, so
  // a test that lets their hooks run sets it between create and start. The kernel and the service
  // do not use it.
  DaemonApp* app = nullptr;  // set after create, read by the components while they run

  void add(std::string entry) {
    absl::MutexLock lock(&mu);
    log.push_back(std::move(entry));
  }
  std::vector<std::string> entries() {
    absl::MutexLock lock(&mu);
    return log;
  }
};

class RecordingKernel final : public IDaemonKernel {
 public:
  explicit RecordingKernel(Recording* r) : r_(r) {}
  // Destructors write to the recording too, so a Recording has to outlive the application that
  // owns these components. The tests get this by declaring it ahead of the application, as locals
  // are destroyed in reverse order.
  ~RecordingKernel() override { r_->add("kernel.destroyed"); }
  void start() override { r_->add("kernel.start"); }
  void begin_shutdown() override { r_->add("kernel.begin_shutdown"); }
  void stop() override { r_->add("kernel.stop"); }
  // Ignores the deadline and hands back drain_status, so a test picks the outcome of the shutdown
  // without having to stage a real timeout.
  absl::Status drain(absl::Time) override {
    r_->add("kernel.drain");
    return drain_status;
  }
  absl::Status drain_status;

 private:
  Recording* r_;
};

class RecordingLocalHandleServer final : public ILocalHandleServer {
 public:
  explicit RecordingLocalHandleServer(Recording* r) : r_(r) {}
  ~RecordingLocalHandleServer() override { r_->add("local.destroyed"); }
  absl::Status start() override {
    r_->add("local.start");
    return absl::OkStatus();
  }
  // Runs after the gRPC server has shut down: a new call finds nobody listening.
  void stop() override {
    // The status code is written as its number: UNAVAILABLE is 14, so the usual entry reads
    // "local.stop server=14". An entry with 12, UNIMPLEMENTED, would mean that the server was
    // still answering when this stop ran.
    r_->add(absl::StrCat("local.stop server=", call_server(r_->app->bound_port())));
  }

 private:
  Recording* r_;
};

class RecordingWorker final : public IWorkerLifecycle {
 public:
  RecordingWorker(Recording* r, absl::Status start_status) : r_(r), start_status_(start_status) {}
  ~RecordingWorker() override { r_->add("worker.destroyed"); }
  // Runs while the server already serves and the coordinator still holds the API back.
  absl::Status start(uint16_t) override {
    // Both facts go into one entry, so the list comparison checks them along with the order. A
    // coordinator that was already open would leave nothing after "gate=", because an OK status
    // has an empty message.
    r_->add(absl::StrCat("worker.start server=", call_server(r_->app->bound_port()),
                         " gate=", r_->app->options().startup_coordinator->check().message()));
    return start_status_;
  }
  // Runs before the gRPC server shuts down: calls are still answered.
  void stop() override {
    r_->add(absl::StrCat("worker.stop server=", call_server(r_->app->bound_port())));
  }
  absl::Status wait_for_state_sync() override { return absl::OkStatus(); }

 private:
  Recording* r_;
  absl::Status start_status_;
};

// The daemon API implementation: records its destruction.
class RecordingService final : public StoreDaemonService::Service {
 public:
  // Overrides no call, so the generated base class answers UNIMPLEMENTED, just as the skeleton
  // does. Only its lifetime is of interest.
  explicit RecordingService(Recording* r) : r_(r) {}
  ~RecordingService() override { r_->add("service.destroyed"); }

 private:
  Recording* r_;
};

// A kernel factory that builds nothing: the application then serves the skeleton.
DaemonApp::KernelFactory no_kernel() {
  // The factory runs when the Dep brings no kernel, even if the Dep brings other components. The
  // tests that pass just a service or just a worker lifecycle rely on this empty result not
  // displacing what they passed.
  return [](std::shared_ptr<store::StoreEngine>, const DaemonOptions&,
            std::shared_ptr<common::AsyncRuntime>,
            std::shared_ptr<store::components::IGlobalStoreClient>,
            const std::optional<WorkerLifecycleManager::Options>&) {
    return absl::StatusOr<DaemonApp::KernelParts>(DaemonApp::KernelParts{});
  };
}

// One small store engine for every application of a test; the components these tests give the
// application never reach it. Kept to the end of the process.
std::shared_ptr<store::StoreEngine> application_test_engine() {
  // The function-local static builds the engine on the first call. The shared_ptr itself is
  // allocated and not deleted, so its reference keeps the engine alive and no engine destructor
  // runs among the other statics at exit. Callers get a copy and may drop or move it freely.
  static const auto* const engine = new std::shared_ptr<store::StoreEngine>([] {
    store::StoreEngineOptions options;
    options.memory_pool = common::memory::testing::make_test_pool(4);
    options.tx_slice_bytes = common::memory::testing::kTestSlice;
    // The engine gets a runtime of its own. Shutting an application down also shuts down that
    // application's runtime, and sharing that one would leave the engine with a stopped runtime
    // for the tests that follow.
    options.async_runtime =
        std::make_shared<common::AsyncRuntime>(common::AsyncRuntime::Options{1, 1, "app-test"});
    return std::make_shared<store::StoreEngine>(std::move(options));
  }());
  return *engine;
}

// Gives the least that create accepts, and tests change single fields from there. Port 0 lets the
// system choose a free port, which is then read from bound_port(). The "import" directory is left
// uncreated, so its presence afterwards shows that create got as far as the disk.
DaemonApp::Options base_options(const std::string& name) {
  DaemonApp::Options options;
  options.store_engine = application_test_engine();
  options.make_kernel = no_kernel();
  options.grpc.listen_addr = "127.0.0.1:0";
  options.daemon_options.import_root = test_dir(name) / "import";
  options.daemon_options.cpu_shared_memory_enabled = false;
  return options;
}

TEST(StartupCoordinatorTest, GateFollowsTheState) {
  StartupCoordinator c;
  EXPECT_TRUE(c.check().ok());
  EXPECT_EQ(c.phase(), StartupCoordinator::Phase::kReady);

  // With empty text the gate falls back to a default message, so a blocked caller still gets a
  // reason. The next call replaces the text while the phase stays kListening.
  c.set_in_progress("");
  EXPECT_EQ(c.check(), absl::UnavailableError("daemon startup still in progress"));
  EXPECT_EQ(c.phase(), StartupCoordinator::Phase::kListening);
  c.set_in_progress("warming");
  EXPECT_EQ(c.check(), absl::UnavailableError("warming"));

  c.mark_failed(absl::FailedPreconditionError("x"));
  EXPECT_EQ(c.check(), absl::FailedPreconditionError("x"));
  EXPECT_EQ(c.phase(), StartupCoordinator::Phase::kFailed);
  // An OK status cannot stand for a failure, since check() would then let calls through. The
  // coordinator puts an INTERNAL error in its place and the gate stays shut.
  c.mark_failed(absl::OkStatus());
  EXPECT_EQ(c.check(), absl::InternalError("daemon startup failed"));

  c.mark_ready();
  EXPECT_TRUE(c.check().ok());
  c.set_in_progress("");  // the text of the earlier phase is gone
  EXPECT_EQ(c.check().message(), "daemon startup still in progress");
}

TEST(DaemonAppCreateTest, RefusesBadOptionsBeforeTouchingTheDisk) {
  struct Case {
    const char* name;
    bool engine;
    std::string listen_addr;
    std::optional<int64_t> handle_lease_ttl;
    std::string message;  // empty: accepted
  };
  // The first row lacks both the engine and the address and expects the engine's message, which
  // fixes the order of the checks. The last two ttl values sit on either side of the boundary: -1
  // is refused, 0 is accepted. An unset ttl raises no complaint of its own.
  const Case cases[] = {
      {"no_engine_nor_listen_addr", false, "", std::nullopt, "DaemonApp requires StoreEngine"},
      {"no_engine", false, "127.0.0.1:0", 0, "DaemonApp requires StoreEngine"},
      {"no_listen_addr", true, "", std::nullopt, "DaemonApp requires listen_addr"},
      {"negative_ttl", true, "127.0.0.1:0", -1, "handle_lease_ttl must be >= 0ms"},
      {"zero_ttl", true, "127.0.0.1:0", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonApp::Options options = base_options(c.name);
    if (!c.engine) options.store_engine = nullptr;  // the kernel factory stays
    options.grpc.listen_addr = c.listen_addr;
    options.daemon_options.handle_lease_ttl = c.handle_lease_ttl;
    // Copied out before the options are moved into create, as the path is needed afterwards to
    // show that a refused create left no directory behind.
    const fs::path root = options.daemon_options.import_root;
    absl::StatusOr<std::unique_ptr<DaemonApp>> app = DaemonApp::create(std::move(options));
    if (c.message.empty()) {
      EXPECT_TRUE(app.ok()) << app.status();
    } else {
      EXPECT_EQ(app.status(), absl::InvalidArgumentError(c.message));
      EXPECT_FALSE(fs::exists(root));
    }
  }
}

TEST(DaemonAppCreateTest, PreparesTheImportRoot) {
  const fs::path dir = test_dir("import_root");
  // The root already exists, with mode 0755 and a filled registry file. Create has to tighten the
  // mode to 0700 and must leave the registry's content alone, because it makes that file only when
  // it is missing.
  fs::create_directories(dir / "store" / ".marrowgate_import");
  chmod((dir / "store" / ".marrowgate_import").c_str(), 0755);
  std::ofstream(dir / "store" / ".marrowgate_import" / "artifact_source_registry.db") << "keep";

  DaemonApp::Options options = base_options("unused");
  // With no import root given, create derives it from the storage path. That path is spelled with
  // "sub/..", where sub does not exist, so "store/sub/.." has to be reduced to "store" before
  // ".marrowgate_import" is appended.
  options.daemon_options.import_root.clear();
  options.daemon_options.storage_path = dir / "store" / "sub" / "..";
  absl::StatusOr<std::unique_ptr<DaemonApp>> app = DaemonApp::create(std::move(options));
  ASSERT_TRUE(app.ok()) << app.status();
  // The expected path is made canonical as well. If the temporary directory is reached through a
  // symbolic link, the plain spelling would differ from the normalized one that create stores in
  // its options.
  const fs::path root = fs::canonical(dir / "store") / ".marrowgate_import";
  EXPECT_EQ((*app)->options().daemon_options.import_root, root);
  EXPECT_EQ((*app)->options().daemon_options.storage_path, fs::canonical(dir / "store"));
  EXPECT_EQ(mode_of(root), 0700);
  // Neither the probe nor its temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(root)) {
    EXPECT_FALSE(absl::StartsWith(entry.path().filename().string(), ".import_root_probe"))
        << entry.path();
  }
  std::ifstream registry(root / "artifact_source_registry.db");
  std::string content;
  registry >> content;
  EXPECT_EQ(content, "keep");
  // Without shared memory no socket path is chosen.
  EXPECT_EQ((*app)->options().daemon_options.local_handle_socket_path, "");

  DaemonApp::Options fresh = base_options("fresh_registry");
  // Switching shared memory on makes create choose a socket path, here inside the import root.
  // This root is new, so the registry file has to be created: empty and accessible to its owner
  // only.
  fresh.daemon_options.cpu_shared_memory_enabled = true;
  const fs::path fresh_root = fresh.daemon_options.import_root;
  absl::StatusOr<std::unique_ptr<DaemonApp>> fresh_app = DaemonApp::create(std::move(fresh));
  ASSERT_TRUE(fresh_app.ok()) << fresh_app.status();
  EXPECT_EQ(fs::file_size(fresh_root / "artifact_source_registry.db"), 0u);
  EXPECT_EQ(mode_of(fresh_root / "artifact_source_registry.db") & 0777, 0600);
  EXPECT_EQ((*fresh_app)->options().daemon_options.local_handle_socket_path,
            (fresh_root / "local_handle.sock").string());

  DaemonApp::Options blocked = base_options("blocked");
  // A regular file stands where a parent directory is needed, so creating the root fails whatever
  // the user's privileges. A directory with its write permission removed would not stop a test
  // running as root.
  std::ofstream(blocked.daemon_options.import_root.parent_path() / "file") << "x";
  blocked.daemon_options.import_root =
      blocked.daemon_options.import_root.parent_path() / "file" / "import";
  absl::StatusOr<std::unique_ptr<DaemonApp>> refused = DaemonApp::create(std::move(blocked));
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_TRUE(absl::StartsWith(refused.status().message(),
                               "IMPORT_ROOT_UNAVAILABLE: create import root failed: "))
      << refused.status();
}

// The probe is written under fixed names: a start truncates the temporary probe an earlier one
// left, a failed step leaves what it made, and a link at the temporary probe's or the registry's
// name is not followed.
TEST(DaemonAppCreateTest, ImportRootProbeStepsUseTheirFixedNames) {
  const std::string probe_bytes = "marrowgate-import-root-probe";
  // The step's text, the path and the system's reason.
  auto expect_refused = [](DaemonApp::Options options, const std::string& step,
                           const fs::path& path) {
    const absl::StatusOr<std::unique_ptr<DaemonApp>> app = DaemonApp::create(std::move(options));
    EXPECT_EQ(app.status().code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_TRUE(absl::StartsWith(app.status().message(), absl::StrCat("IMPORT_ROOT_UNAVAILABLE: ",
                                                                      step, path.string(), ": ")))
        << app.status();
  };
  {
    SCOPED_TRACE("leftovers of a failed start");
    DaemonApp::Options options = base_options("probe_leftovers");
    const fs::path root = options.daemon_options.import_root;
    fs::create_directories(root);
    // 4096 bytes is longer than the 28 of the probe text, so writing over the file without
    // truncating it would leave old bytes at its end. The old file at the final name has to give
    // way to the rename. Afterwards neither name may exist.
    std::ofstream(root / ".import_root_probe.tmp") << std::string(4096, 'x');
    std::ofstream(root / ".import_root_probe") << "old";
    ASSERT_TRUE(DaemonApp::create(std::move(options)).ok());
    EXPECT_FALSE(fs::exists(root / ".import_root_probe.tmp"));
    EXPECT_FALSE(fs::exists(root / ".import_root_probe"));
  }
  {
    SCOPED_TRACE("rename fails");
    DaemonApp::Options options = base_options("probe_rename_fails");
    const fs::path root = options.daemon_options.import_root;
    // A plain file cannot be renamed over a directory, which makes exactly this step fail after
    // the temporary probe has been written. The temporary file is then still there, with the full
    // probe text and mode 0600.
    fs::create_directories(root / ".import_root_probe" / "in_the_way");
    expect_refused(std::move(options), "rename probe file failed: ", root / ".import_root_probe");
    std::ifstream left(root / ".import_root_probe.tmp");
    std::string content((std::istreambuf_iterator<char>(left)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, probe_bytes);
    EXPECT_EQ(mode_of(root / ".import_root_probe.tmp") & 0777, 0600);
  }
  {
    SCOPED_TRACE("a link at the temporary name");
    DaemonApp::Options options = base_options("probe_link");
    const fs::path root = options.daemon_options.import_root;
    const fs::path outside = root.parent_path() / "outside";
    // The link's target holds known content. Had the open followed the link, truncation would have
    // emptied this file outside the root, so reading "keep" afterwards proves that it was not
    // touched.
    std::ofstream(outside) << "keep";
    fs::create_directories(root);
    fs::create_symlink(outside, root / ".import_root_probe.tmp");
    expect_refused(std::move(options), "open probe file failed: ", root / ".import_root_probe.tmp");
    std::ifstream kept(outside);
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "keep");
  }
  {
    SCOPED_TRACE("a link at the registry's name");
    DaemonApp::Options options = base_options("registry_link");
    const fs::path root = options.daemon_options.import_root;
    const fs::path outside = root.parent_path() / "outside_registry";
    fs::create_directories(root);
    fs::create_symlink(outside, root / "artifact_source_registry.db");
    expect_refused(std::move(options), "open registry db file failed: ",
                   root / "artifact_source_registry.db");
    EXPECT_FALSE(fs::exists(outside));  // followed, the link would have the daemon create it
  }
}

TEST(DaemonAppTest, StartsAndShutsDownOnceInOrder) {
  Recording r;
  absl::Notification release_deferred;
  DaemonApp::Options options = base_options("order");
  // Holds the deferred work until the test has looked at the state in between: the server answers,
  // yet the coordinator still refuses. The notification is declared before the application, so it
  // outlives the thread that waits on it.
  options.deferred_startup = [&release_deferred] {
    release_deferred.WaitForNotification();
    return absl::OkStatus();
  };
  DaemonApp::Dep dep;
  auto kernel = std::make_unique<RecordingKernel>(&r);
  dep.kernel = std::move(kernel);
  dep.local_handle_server = std::make_unique<RecordingLocalHandleServer>(&r);
  dep.worker_lifecycle = std::make_unique<RecordingWorker>(&r, absl::OkStatus());
  absl::StatusOr<std::unique_ptr<DaemonApp>> created =
      DaemonApp::create(std::move(options), std::move(dep));
  ASSERT_TRUE(created.ok()) << created.status();
  DaemonApp& app = **created;
  r.app = &app;
  // base_options sets no coordinator, so this is the one create made. The copy shares ownership
  // with the application's options.
  auto coordinator = app.options().startup_coordinator;

  ASSERT_TRUE(app.start().ok());
  ASSERT_GT(app.bound_port(), 0);
  // The deferred work still runs: the API is held back with the phase text.
  EXPECT_EQ(coordinator->check(),
            absl::UnavailableError("daemon startup still in progress: registering worker "
                                   "lifecycle and prewarming GPU caches"));
  EXPECT_EQ(call_server(app.bound_port()), grpc::StatusCode::UNIMPLEMENTED);
  // Capture has to begin before the deferred work is released, or the awaited line could be logged
  // before anyone listens. The gate check right after the wait relies on the coordinator being
  // opened before that line is written.
  LogCapture log;
  release_deferred.Notify();
  log.wait_for("Deferred daemon startup tasks completed");
  EXPECT_TRUE(coordinator->check().ok());

  // Waits on one thread while another shuts down, as the daemon does with its signal thread. The
  // join returns only if shutdown really releases wait().
  std::thread waiter([&app] { app.wait(); });
  EXPECT_TRUE(app.shutdown(absl::Now() + absl::Seconds(30)).ok());
  waiter.join();
  EXPECT_TRUE(app.shutdown(absl::Now() + absl::Seconds(30)).ok());  // a no-op

  const std::string unimplemented = absl::StrCat(grpc::StatusCode::UNIMPLEMENTED);
  const std::string unavailable = absl::StrCat(grpc::StatusCode::UNAVAILABLE);
  // Shutdown first tells the kernel that it is beginning, then stops the worker while calls are
  // still answered (12). Next it closes the server, stops the local handle server (14), and ends
  // with the kernel's stop and drain. As the list is complete, it also proves that the second
  // shutdown added nothing. No "destroyed" entries appear because the application is still alive
  // here.
  EXPECT_EQ(r.entries(),
            (std::vector<std::string>{
                "kernel.start",
                "local.start",
                "worker.start server=" + unimplemented +
                    " gate=daemon startup still in progress: registering worker lifecycle and "
                    "prewarming GPU caches",
                "kernel.begin_shutdown",
                "worker.stop server=" + unimplemented,
                "local.stop server=" + unavailable,
                "kernel.stop",
                "kernel.drain",
            }));
}

// The factory builds the worker lifecycle manager from the application's worker lifecycle
// options, only when they are set; a manager built takes over the application's reference to the
// store engine.
TEST(DaemonAppTest, TheWorkerLifecycleExistsOnlyWithItsOptions) {
  for (const bool with_worker : {false, true}) {
    SCOPED_TRACE(with_worker ? "with worker lifecycle options" : "without");
    Recording r;
    DaemonApp::Options options = base_options(with_worker ? "worker_options" : "no_worker_options");
    if (with_worker) {
      options.worker_lifecycle.emplace();
      options.worker_lifecycle->listen_addr = "127.0.0.1:7000";
    }
    std::string seen;
    // The lambda captures the test's locals by reference. It is called during create and its copy
    // in the options goes away with the application, which is declared after those locals.
    options.make_kernel = [&](std::shared_ptr<store::StoreEngine>, const DaemonOptions&,
                              std::shared_ptr<common::AsyncRuntime>,
                              std::shared_ptr<store::components::IGlobalStoreClient>,
                              const std::optional<WorkerLifecycleManager::Options>& worker) {
      DaemonApp::KernelParts parts;
      parts.kernel = std::make_unique<RecordingKernel>(&r);
      if (worker.has_value()) {
        seen = worker->listen_addr;
        parts.worker_lifecycle = std::make_unique<RecordingWorker>(&r, absl::OkStatus());
      }
      return absl::StatusOr<DaemonApp::KernelParts>(std::move(parts));
    };
    absl::StatusOr<std::unique_ptr<DaemonApp>> app = DaemonApp::create(std::move(options));
    ASSERT_TRUE(app.ok()) << app.status();
    r.app = app->get();
    EXPECT_EQ(seen, with_worker ? "127.0.0.1:7000" : "");
    // Compares two truths at once: the engine reference is gone exactly when worker options were
    // given. Without them the application still holds it.
    EXPECT_EQ((*app)->options().store_engine == nullptr, with_worker);
    ASSERT_TRUE((*app)->start().ok());
    ASSERT_TRUE((*app)->shutdown(absl::Now() + absl::Seconds(30)).ok());
    const std::vector<std::string> entries = r.entries();
    // Matches by prefix because the entry goes on with the server's code and the gate text.
    EXPECT_EQ(
        std::count_if(entries.begin(), entries.end(),
                      [](const std::string& e) { return absl::StartsWith(e, "worker.start"); }),
        with_worker ? 1 : 0);
  }
}

// The application releases its components in the reverse order of building: the worker
// lifecycle, the local handle server, the daemon API and last the kernel they point into.
TEST(DaemonAppTest, DestructionReleasesTheComponentsInReverseOrder) {
  Recording r;
  DaemonApp::Dep dep;
  dep.kernel = std::make_unique<RecordingKernel>(&r);
  dep.service = std::make_unique<RecordingService>(&r);
  dep.local_handle_server = std::make_unique<RecordingLocalHandleServer>(&r);
  dep.worker_lifecycle = std::make_unique<RecordingWorker>(&r, absl::OkStatus());
  absl::StatusOr<std::unique_ptr<DaemonApp>> app =
      DaemonApp::create(base_options("destruction_order"), std::move(dep));
  ASSERT_TRUE(app.ok()) << app.status();
  r.app = app->get();
  ASSERT_TRUE((*app)->start().ok());
  ASSERT_TRUE((*app)->shutdown(absl::Now() + absl::Seconds(30)).ok());
  // Remembers how many entries start and shutdown produced, so that the comparison below covers
  // just what destruction adds.
  const size_t before = r.entries().size();
  app->reset();
  const std::vector<std::string> entries = r.entries();
  EXPECT_EQ(std::vector<std::string>(entries.begin() + before, entries.end()),
            (std::vector<std::string>{"worker.destroyed", "local.destroyed", "service.destroyed",
                                      "kernel.destroyed"}));
}

// Answers GetWorkerStatus only once released, so that the call stays busy meanwhile; every
// other call is unimplemented.
class HeldStatusService final : public StoreDaemonService::Service {
 public:
  grpc::Status GetWorkerStatus(grpc::ServerContext*, const v2::GetWorkerStatusRequest*,
                               v2::GetWorkerStatusResponse* response) override {
    // A Notification may be notified once, so one service instance can take a single
    // GetWorkerStatus call. The handler then blocks its server thread until the test notifies
    // release.
    entered.Notify();
    release.WaitForNotification();
    response->set_daemon_id("held");
    return grpc::Status::OK;
  }
  absl::Notification entered;
  absl::Notification release;
};

// A started application serving `service`.
absl::StatusOr<std::unique_ptr<DaemonApp>> start_serving(const std::string& name,
                                                         std::unique_ptr<grpc::Service> service) {
  // No kernel is given, so the factory from base_options runs and returns nothing, and the service
  // passed here is the one served. A failed create or start comes back as the status, and an
  // application that failed to start is destroyed on the way out.
  DaemonApp::Dep dep;
  dep.service = std::move(service);
  absl::StatusOr<std::unique_ptr<DaemonApp>> app =
      DaemonApp::create(base_options(name), std::move(dep));
  if (app.ok()) MG_RETURN_IF_ERROR((*app)->start());
  return app;
}

// Shuts an application down on a thread of its own, with 30 s of grace; joined on destruction.
struct BackgroundShutdown {
  explicit BackgroundShutdown(DaemonApp& app)
      : thread([this, &app] {
          EXPECT_TRUE(app.shutdown(absl::Now() + absl::Seconds(30)).ok());
          stopped.Notify();
        }) {}
  ~BackgroundShutdown() { thread.join(); }
  absl::Notification stopped;  // the shutdown has returned
  // Must stay the last member. Members are initialized in declaration order and the new thread may
  // notify stopped at once, so stopped has to exist before the thread begins.
  std::thread thread;
};

// Connections left idle are closed at once on shutdown, but a call still busy with its work
// holds the shutdown until it is done and its client gets the answer, not a cancellation.
TEST(DaemonAppTest, ShutdownLetsABusyCallFinish) {
  auto service = std::make_unique<HeldStatusService>();
  // Taken before ownership moves into the application. The service object itself does not move, so
  // the reference holds for as long as the application lives.
  HeldStatusService& held = *service;
  absl::StatusOr<std::unique_ptr<DaemonApp>> app = start_serving("busy_call", std::move(service));
  ASSERT_TRUE(app.ok()) << app.status();
  // An idle connection besides the busy call.
  EXPECT_EQ(call_server((*app)->bound_port()), grpc::StatusCode::UNIMPLEMENTED);

  grpc::Status answered;
  v2::GetWorkerStatusResponse worker;
  std::thread client([&] {
    auto stub = StoreDaemonService::NewStub(grpc::CreateChannel(
        absl::StrCat("127.0.0.1:", (*app)->bound_port()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    answered = stub->GetWorkerStatus(&context, v2::GetWorkerStatusRequest(), &worker);
  });
  // Without this wait the shutdown might begin before the call has reached its handler, and the
  // test would then not be about a busy call at all.
  held.entered.WaitForNotification();
  {
    // The inner scope sets the order. The shutdown must still be pending after 300 ms, then the
    // handler is released and the client joined. The scope's end joins the shutdown, and the
    // client's answer is read after that with no thread writing to it.
    BackgroundShutdown stopper(**app);
    EXPECT_FALSE(stopper.stopped.WaitForNotificationWithTimeout(absl::Milliseconds(300)));
    held.release.Notify();
    client.join();
  }
  EXPECT_TRUE(answered.ok()) << answered.error_code() << " " << answered.error_message();
  EXPECT_EQ(worker.daemon_id(), "held");
}

// Reads a registration feed to its end and answers with the count of messages it read.
class CountingFeedService final : public StoreDaemonService::Service {
 public:
  grpc::Status FeedRegisterArtifactStream(
      grpc::ServerContext*, grpc::ServerReader<v2::FeedRegisterArtifactStreamRequest>* reader,
      v2::FeedRegisterArtifactStreamResponse*) override {
    v2::FeedRegisterArtifactStreamRequest request;
    // Read returns false both when the client has finished writing and when the call is cancelled,
    // so the count tells the two apart. A call cut off after the first message ends with DATA_LOSS
    // and "1 read" instead of OK. The notification is given for the first message alone, since it
    // may be given only once.
    while (reader->Read(&request)) {
      if (++read_ == 1) first_read.Notify();
    }
    return read_ == 2 ? grpc::Status::OK
                      : grpc::Status(grpc::StatusCode::DATA_LOSS, absl::StrCat(read_, " read"));
  }
  absl::Notification first_read;

 private:
  int read_ = 0;  // the handler's own thread only
};

// A call whose client is still sending its request stream is running: the shutdown lets it
// finish within the deadline instead of cancelling it with the idle connections.
TEST(DaemonAppTest, ShutdownLetsAClientStillStreamingFinish) {
  auto service = std::make_unique<CountingFeedService>();
  CountingFeedService& feed = *service;
  absl::StatusOr<std::unique_ptr<DaemonApp>> app =
      start_serving("streaming_call", std::move(service));
  ASSERT_TRUE(app.ok()) << app.status();

  auto stub = StoreDaemonService::NewStub(grpc::CreateChannel(
      absl::StrCat("127.0.0.1:", (*app)->bound_port()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  v2::FeedRegisterArtifactStreamResponse response;
  auto writer = stub->FeedRegisterArtifactStream(&context, &response);
  ASSERT_TRUE(writer->Write(v2::FeedRegisterArtifactStreamRequest()));
  // Makes sure that the handler is running and has taken the first message before the shutdown
  // starts. What follows then concerns a call already in progress, not one that has yet to be
  // accepted.
  feed.first_read.WaitForNotification();

  grpc::Status finished;
  {
    BackgroundShutdown stopper(**app);
    EXPECT_FALSE(stopper.stopped.WaitForNotificationWithTimeout(absl::Milliseconds(300)));
    // The second message is sent while the shutdown is under way. Writing, closing the stream and
    // finishing all happen before the scope ends, because leaving it joins a shutdown that is
    // itself waiting for this call.
    EXPECT_TRUE(writer->Write(v2::FeedRegisterArtifactStreamRequest()));
    EXPECT_TRUE(writer->WritesDone());
    finished = writer->Finish();
  }
  EXPECT_TRUE(finished.ok()) << finished.error_code() << " " << finished.error_message();
}

TEST(DaemonAppTest, TheKernelFactoryRunsOnceTheSocketPathIsSettled) {
  Recording r;
  DaemonApp::Options options = base_options("kernel_factory");
  options.daemon_options.cpu_shared_memory_enabled = true;  // the path is chosen by create
  std::string seen_path;
  int calls = 0;
  options.make_kernel = [&](std::shared_ptr<store::StoreEngine> engine,
                            const DaemonOptions& settled, std::shared_ptr<common::AsyncRuntime>,
                            std::shared_ptr<store::components::IGlobalStoreClient>,
                            const std::optional<WorkerLifecycleManager::Options>& worker) {
    ++calls;
    EXPECT_EQ(engine, application_test_engine());
    EXPECT_FALSE(worker.has_value());
    // Shared memory is on and no path was set, so a path ending in "local_handle.sock" can be seen
    // here only if create chose it before calling the factory. The local handle server built by
    // the factory can thus rely on it.
    seen_path = settled.local_handle_socket_path;
    DaemonApp::KernelParts parts;
    parts.kernel = std::make_unique<RecordingKernel>(&r);
    parts.local_handle_server = std::make_unique<RecordingLocalHandleServer>(&r);
    return absl::StatusOr<DaemonApp::KernelParts>(std::move(parts));
  };
  // Copied before create consumes the options, and before a socket path is filled in. Both copies
  // of the factory capture the same counter, so calls covers the two applications together.
  DaemonApp::Options with_own_kernel = options;
  absl::StatusOr<std::unique_ptr<DaemonApp>> created = DaemonApp::create(std::move(options));
  ASSERT_TRUE(created.ok()) << created.status();
  r.app = created->get();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(absl::EndsWith(seen_path, "local_handle.sock")) << seen_path;
  ASSERT_TRUE((*created)->start().ok());
  EXPECT_TRUE((*created)->shutdown(absl::Now() + absl::Seconds(30)).ok());
  const std::vector<std::string> entries = r.entries();
  // Stops the test when entries are missing, as the two lines below index the vector without a
  // check.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0], "kernel.start");
  EXPECT_EQ(entries[1], "local.start");

  // A kernel brought in the Dep wins; the factory is not asked.
  DaemonApp::Dep dep;
  dep.kernel = std::make_unique<RecordingKernel>(&r);
  with_own_kernel.daemon_options.import_root = test_dir("kernel_factory_dep") / "import";
  // The application is a temporary that is never started and is destroyed at the end of this
  // statement. The counter staying at 1 is what shows that the factory was passed over.
  ASSERT_TRUE(DaemonApp::create(std::move(with_own_kernel), std::move(dep)).ok());
  EXPECT_EQ(calls, 1);
}

TEST(DaemonAppTest, FailedWorkerRegistrationFailsTheGateWhileServing) {
  Recording r;
  DaemonApp::Options options = base_options("worker_fails");
  DaemonApp::Dep dep;
  dep.worker_lifecycle =
      std::make_unique<RecordingWorker>(&r, absl::UnavailableError("global store down"));
  auto app = DaemonApp::create(std::move(options), std::move(dep));
  ASSERT_TRUE(app.ok());
  r.app = app->get();
  // The worker registers after the server has been built, so its failure does not take the server
  // down. Start returns the worker's status unchanged, the coordinator keeps the same status for
  // the gate, and the port goes on answering.
  EXPECT_EQ((*app)->start(), absl::UnavailableError("global store down"));
  EXPECT_EQ((*app)->options().startup_coordinator->check(),
            absl::UnavailableError("global store down"));
  EXPECT_EQ((*app)->options().startup_coordinator->phase(), StartupCoordinator::Phase::kFailed);
  EXPECT_EQ(call_server((*app)->bound_port()), grpc::StatusCode::UNIMPLEMENTED);
}

TEST(DaemonAppTest, WithoutDeferredWorkOrWorkerTheCoordinatorIsReadyAndTheRuntimeDrains) {
  DaemonApp::Options options = base_options("plain");
  // The test keeps its own reference in order to look at the runtime after the shutdown. There is
  // no kernel here to drain, and the runtime must still end up shut down with its executor gone.
  auto runtime = std::make_shared<common::AsyncRuntime>();
  options.runtime = runtime;
  auto app = DaemonApp::create(std::move(options));
  ASSERT_TRUE(app.ok());
  (*app)->wait();  // no server yet: returns at once
  ASSERT_TRUE((*app)->start().ok());
  EXPECT_TRUE((*app)->options().startup_coordinator->check().ok());
  EXPECT_TRUE((*app)->shutdown(absl::Now() + absl::Seconds(30)).ok());
  EXPECT_TRUE(runtime->is_shutting_down());
  EXPECT_FALSE(runtime->cpu_executor());  // drained
}

TEST(DaemonAppTest, UnbindableAddressFailsStartAfterTheComponentsStarted) {
  auto first = DaemonApp::create(base_options("first"));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE((*first)->start().ok());

  Recording r;
  DaemonApp::Options options = base_options("second");
  // Takes the port that the first application is listening on, so binding must fail. This depends
  // on so_reuseport staying false, its default: with port sharing on, both servers could get the
  // same port.
  options.grpc.listen_addr = absl::StrCat("127.0.0.1:", (*first)->bound_port());
  // With deferred work pending the coordinator would be put in progress once the server serves.
  options.deferred_startup = [] { return absl::OkStatus(); };
  options.startup_coordinator = std::make_shared<StartupCoordinator>();
  // A text that start would not produce itself. If start had put the coordinator in progress
  // before the server was up, the phase text for deferred work would have replaced it.
  options.startup_coordinator->set_in_progress("held by the caller");
  DaemonApp::Dep dep;
  dep.kernel = std::make_unique<RecordingKernel>(&r);
  dep.local_handle_server = std::make_unique<RecordingLocalHandleServer>(&r);
  auto second = DaemonApp::create(std::move(options), std::move(dep));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->start(), absl::InternalError("Failed to start gRPC server"));
  // The kernel and the local handle server start ahead of the gRPC server, and a failed start
  // stops neither of them, so no stop entry follows.
  EXPECT_EQ(r.entries(), (std::vector<std::string>{"kernel.start", "local.start"}));
  // The server never served: the coordinator is as start found it, its phase text too.
  EXPECT_EQ((*second)->options().startup_coordinator->check(),
            absl::UnavailableError("held by the caller"));
  (*second)->wait();  // never built: returns at once
  EXPECT_TRUE((*first)->shutdown(absl::Now()).ok());
}

TEST(DaemonAppTest, DeferredFailureWhileRunningAsksForTheNormalStop) {
  absl::Notification stop_requested;
  DaemonApp::Options options = base_options("deferred_fails");
  // Fails at once, possibly before start has returned, so the outcome must not depend on which
  // thread gets there first.
  options.deferred_startup = [] { return absl::InternalError("no pinned pages"); };
  options.request_stop = [&stop_requested] { stop_requested.Notify(); };
  auto app = DaemonApp::create(std::move(options));
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE((*app)->start().ok());
  stop_requested.WaitForNotification();
  // Checked straight after the stop request arrives, so the failure flag and the coordinator's
  // status must both be set before request_stop is called. The coordinator carries the work's own
  // status with no prefix added.
  EXPECT_TRUE((*app)->deferred_startup_failed());
  EXPECT_EQ((*app)->options().startup_coordinator->check(), absl::InternalError("no pinned pages"));
  EXPECT_TRUE((*app)->shutdown(absl::Now() + absl::Seconds(30)).ok());
}

TEST(DaemonAppTest, DeferredFailureAfterShutdownBeganIsOnlyLogged) {
  absl::Notification release;
  bool stop_requested = false;
  DaemonApp::Options options = base_options("deferred_late");
  options.deferred_startup = [&release] {
    release.WaitForNotification();
    return absl::InternalError("late");
  };
  options.request_stop = [&stop_requested] { stop_requested = true; };
  auto app = DaemonApp::create(std::move(options));
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE((*app)->start().ok());
  // Returns although the deferred thread is still blocked, which shows that the shutdown does not
  // wait for it. Only after this is the work allowed to fail.
  EXPECT_TRUE((*app)->shutdown(absl::Now() + absl::Seconds(30)).ok());
  LogCapture log;
  release.Notify();
  log.wait_for("Deferred daemon startup failed after shutdown began: INTERNAL: late");
  EXPECT_FALSE(stop_requested);
  // The flag reports failures that happen while the daemon runs, so a late one leaves it false and
  // requests no stop. The coordinator is marked failed all the same, so the two can differ after a
  // shutdown.
  EXPECT_FALSE((*app)->deferred_startup_failed());
  EXPECT_EQ((*app)->options().startup_coordinator->phase(), StartupCoordinator::Phase::kFailed);
}

// The destructor waits for deferred work that outlives the shutdown, so the process never tears
// its state down under it.
TEST(DaemonAppTest, DestructionJoinsDeferredWorkThatOutlivesTheShutdown) {
  absl::Notification started, release;
  std::atomic<bool> task_ended{false};
  DaemonApp::Options options = base_options("deferred_join");
  options.deferred_startup = [&] {
    started.Notify();
    release.WaitForNotification();
    task_ended = true;
    return absl::OkStatus();
  };
  auto app = DaemonApp::create(std::move(options));
  ASSERT_TRUE(app.ok()) << app.status();
  ASSERT_TRUE((*app)->start().ok());
  // Ensures that the work has really begun before the shutdown, so it is a running task that
  // outlives it.
  started.WaitForNotification();
  ASSERT_TRUE((*app)->shutdown(absl::Now() + absl::Seconds(30)).ok());
  std::atomic<bool> destroying{false};
  bool ended_when_destroyed = false;
  // Destruction gets its own thread because reset() blocks in the join until the work is released,
  // and the releasing is done by this thread. The result is a plain bool because it is read only
  // after the destroyer has been joined.
  std::thread destroyer([&] {
    destroying = true;
    app->reset();
    ended_when_destroyed = task_ended.load();
  });
  while (!destroying.load()) std::this_thread::yield();
  release.Notify();
  destroyer.join();
  EXPECT_TRUE(ended_when_destroyed);
}

// The application switches the communicator's read profiling on for the daemon process.
TEST(DaemonAppCreateTest, SwitchesReadProfilingOn) {
  // The switch belongs to the whole process and earlier tests may have turned it on, so it is
  // cleared first. Otherwise the check below could pass without create doing anything.
  communicator::transport::set_rdma_read_profile_enabled(false);
  LogCapture log;
  auto app = DaemonApp::create(base_options("profiling"));
  ASSERT_TRUE(app.ok()) << app.status();
  EXPECT_TRUE(communicator::transport::rdma_read_profile_enabled());
  EXPECT_EQ(log.count("Enabled communicator RDMA read profiling for daemon process"), 1)
      << log.text();
}

// The deferred task's three steps in order, their prefixes, and the branches by backend and GPU
// count.
TEST(DeferredStartupTaskTest, StepsBranchesAndPrefixes) {
  struct Case {
    const char* name;
    bool fake;
    int gpus;
    absl::Status pinned, kernels, clique;
    std::string want_steps;
    absl::Status want;
  };
  const absl::Status ok;
  // A simulated backend stops after the pinned pools even with 4 GPUs. On real hardware one GPU
  // adds the hash kernels, and two or more add the clique over devices 0 to n-1. The first failure
  // ends the run, and its status keeps its code and gains a prefix naming the step. A missing NCCL
  // library counts as such a failure and is not skipped.
  const Case cases[] = {
      {"simulated", true, 4, ok, ok, ok, "pinned", ok},
      {"no_gpu", false, 0, ok, ok, ok, "pinned", ok},
      {"one_gpu", false, 1, ok, ok, ok, "pinned kernels", ok},
      {"four_gpus", false, 4, ok, ok, ok, "pinned kernels clique:0123", ok},
      {"pinned_fails", false, 4, absl::ResourceExhaustedError("no pages"), ok, ok, "pinned",
       absl::ResourceExhaustedError("deferred pinned pool host registration failed: no pages")},
      {"kernels_fail", false, 2, ok, absl::InternalError("ptx"), ok, "pinned kernels",
       absl::InternalError("GPU hash NVRTC prewarm failed during deferred startup: ptx")},
      {"clique_fails", false, 2, ok, ok, absl::InternalError("nccl"), "pinned kernels clique:01",
       absl::InternalError("collective clique prewarm failed during deferred startup: nccl")},
      {"no_nccl_library", false, 2, ok, ok, absl::UnavailableError("no libnccl"),
       "pinned kernels clique:01",
       absl::UnavailableError("collective clique prewarm failed during deferred startup: no libnccl")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string steps_run;
    auto note = [&](const std::string& step) {
      absl::StrAppend(&steps_run, steps_run.empty() ? "" : " ", step);
    };
    DeferredStartupSteps steps;
    steps.register_pinned_pools = [&] {
      note("pinned");
      return c.pinned;
    };
    steps.prewarm_hash_kernels = [&] {
      note("kernels");
      return c.kernels;
    };
    steps.prewarm_clique = [&](const std::vector<int32_t>& devices) {
      // The device numbers are joined without a separator, so four GPUs give "clique:0123". The
      // trace thus shows which devices were passed as well as that the step ran.
      note("clique:" + absl::StrJoin(devices, ""));
      return c.clique;
    };
    LogCapture log;
    // Builds the task and runs it at once on this thread, so the references captured by the steps
    // are still valid and the trace is complete by the next line.
    EXPECT_EQ(deferred_startup_task(std::move(steps), c.gpus, c.fake)(), c.want);
    EXPECT_EQ(steps_run, c.want_steps);
    // The line belongs to the first step alone: it appears when the pinned pools succeed, even if
    // a later step then fails the task.
    EXPECT_EQ(log.count("Deferred pinned pool host registration complete"), c.pinned.ok() ? 1 : 0);
  }
}

// Tracing follows otel.enabled alone; the OTelCxx switches other than the exporter's TLS and
// headers are not read.
TEST(TelemetryOptionsTest, OnlyOtelEnabledSwitchesTracing) {
  struct Case {
    const char* name;
    bool enabled, sdk_disabled, console_exporter;
    bool want;
  };
  // In each row the wanted result equals enabled. The other two switches vary around it to show
  // that neither can turn tracing off or on.
  const Case cases[] = {
      {"off", false, false, false, false},
      {"on", true, false, false, true},
      {"on_with_sdk_disabled", true, true, false, true},
      {"on_with_console_exporter", true, false, true, true},
      {"off_with_sdk_disabled", false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    marrowgate::config::v1::Observability observability;
    observability.mutable_otel()->set_enabled(c.enabled);
    observability.mutable_otel_cxx()->set_sdk_disabled(c.sdk_disabled);
    observability.mutable_otel_cxx()->set_console_exporter(c.console_exporter);
    // Set in every case, the ones with tracing off included, so the exporter's TLS and header
    // settings must be carried over regardless of enabled.
    observability.mutable_otel_cxx()->set_exporter_insecure(true);
    (*observability.mutable_otel_cxx()->mutable_exporter_headers())["k"] = "v";
    const common::otel::TelemetryOptions options = telemetry_options(observability);
    EXPECT_EQ(options.enabled, c.want);
    EXPECT_TRUE(options.exporter_insecure);
    EXPECT_EQ(options.exporter_headers.at("k"), "v");
  }
}

TEST(DaemonAppTest, FailedDrainIsTheShutdownResult) {
  Recording r;
  auto kernel = std::make_unique<RecordingKernel>(&r);
  // Set while the test still owns the kernel, before the Dep takes it over.
  kernel->drain_status = absl::DeadlineExceededError("AsyncRuntime drain deadline exceeded");
  DaemonApp::Dep dep;
  dep.kernel = std::move(kernel);
  auto app = DaemonApp::create(base_options("drain_fails"), std::move(dep));
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE((*app)->start().ok());
  // The failure comes from drain_status, not from the past deadline, which the recording kernel
  // ignores. The drain status is reported once: the second call does no work and returns OK.
  EXPECT_EQ((*app)->shutdown(absl::Now() - absl::Seconds(1)),
            absl::DeadlineExceededError("AsyncRuntime drain deadline exceeded"));
  EXPECT_TRUE((*app)->shutdown(absl::Now()).ok());
}

// Reads the file byte for byte, newlines included, as PEM text needs. A file that cannot be opened
// gives an empty string and no error, so callers need another sign of failure, such as TestPki's
// ok.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A CA and a server and a client certificate signed by it, made with the openssl tool.
struct TestPki {
  explicit TestPki(const fs::path& dir) {
    const std::string d = dir.string();
    // With -nodes the private keys are written without a passphrase, so nothing has to prompt for
    // one while the test runs.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The names a client may check the certificate against. call_server overrides the target name
    // with "localhost", which matches the DNS entry here.
    std::ofstream(dir / "san.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    // "set -e" ends the script at the first openssl call that fails, and all output goes to the
    // log file that the test prints in that case. The directory is inserted without quotes, so its
    // path must hold no spaces or quote characters.
    const std::string script = absl::StrCat(
        "set -e; cd ", d, "; exec >log 2>&1;", "openssl req -x509", key,
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca;",
        "for n in server client; do openssl req", key, " -keyout $n.key -out $n.csr -subj /CN=$n;",
        " openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2",
        " -extfile san.ext -out $n.pem; done");
    // The single quotes keep the outer shell, started by std::system, from expanding $n before the
    // inner shell runs the loop. The script must therefore contain no single quote itself.
    ok = std::system(("sh -c '" + script + "'").c_str()) == 0;
    ca = read_file(dir / "ca.pem");
    server = {read_file(dir / "server.pem"), read_file(dir / "server.key"), ""};
    client_cert = read_file(dir / "client.pem");
    client_key = read_file(dir / "client.key");
  }
  bool ok = false;
  std::string ca, client_cert, client_key;
  TlsMaterial server;
};

grpc::StatusCode call_tls(int port, const TestPki& pki, bool with_client_cert) {
  grpc::SslCredentialsOptions options;
  // The test CA is the only root given, so the handshake accepts the server's certificate because
  // that CA signed it, whatever the machine itself trusts.
  options.pem_root_certs = pki.ca;
  if (with_client_cert) {
    options.pem_private_key = pki.client_key;
    options.pem_cert_chain = pki.client_cert;
  }
  return call_server(port, grpc::SslCredentials(options));
}

TEST(DaemonAppTest, TlsWithClientCaRefusesClientsWithoutACertificate) {
  const fs::path dir = test_dir("pki");
  TestPki pki(dir);
  ASSERT_TRUE(pki.ok) << read_file(dir / "log");
  struct Case {
    const char* name;
    bool require_client_ca;
    bool with_client_cert;
    grpc::StatusCode want;
  };
  // UNIMPLEMENTED means that the handshake succeeded and the call reached the skeleton.
  // UNAVAILABLE means that the connection was refused before any call got through. Without a
  // client CA the server does not insist on a certificate, so the last row succeeds with none.
  const Case cases[] = {
      {"client_ca_and_certificate", true, true, grpc::StatusCode::UNIMPLEMENTED},
      {"client_ca_without_certificate", true, false, grpc::StatusCode::UNAVAILABLE},
      {"no_client_ca", false, false, grpc::StatusCode::UNIMPLEMENTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so the client CA set for one row does not carry over into the
    // next.
    TlsMaterial material = pki.server;
    if (c.require_client_ca) material.client_ca_pem = pki.ca;
    DaemonApp::Options options = base_options(absl::StrCat("tls_", c.name));
    options.grpc.credentials = server_credentials(material);
    auto app = DaemonApp::create(std::move(options));
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE((*app)->start().ok());
    EXPECT_EQ(call_tls((*app)->bound_port(), pki, c.with_client_cert), c.want);
    EXPECT_EQ(call_server((*app)->bound_port()), grpc::StatusCode::UNAVAILABLE);  // plain text
    EXPECT_TRUE((*app)->shutdown(absl::Now() + absl::Seconds(5)).ok());
  }
}

TEST(DaemonAppTest, PhaseTextNamesWhatIsPending) {
  // Covers deferred work alone, the worker alone and neither. The text for both together is
  // checked in the start and shutdown order test, where the worker registration takes the place of
  // the pinned pools in the wording.
  EXPECT_EQ(startup_phase_text(true, false),
            "daemon startup still in progress: registering pinned pools and prewarming GPU caches");
  EXPECT_EQ(startup_phase_text(false, true),
            "daemon startup still in progress: registering worker lifecycle");
  EXPECT_EQ(startup_phase_text(false, false), "");
}

}  // namespace
}  // namespace marrowgate::daemon
