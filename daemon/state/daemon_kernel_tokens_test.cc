#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/process_owner.h"
#include "daemon/state/bindings/binding_registry.h"
#include "daemon/state/capabilities/capability_token.h"
#include "daemon/state/daemon_kernel.h"
#include "daemon/state/sessions/placement_lease_token_table.h"
#include "daemon/state/sessions/retention_registry.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

DaemonOptions options_with_keys(uint32_t version, std::string secret, bool retention) {
  DaemonOptions options;
  options.proc_check_interval_ms = 20;
  options.capability_key_active = {version, std::move(secret)};
  options.retention_handles_enabled = retention;
  return options;
}

// A binding of the process that `pid` names now, as the binding calls make one.
std::shared_ptr<BindingRegistry::Record> binding(const std::string& id, int pid) {
  auto record = std::make_shared<BindingRegistry::Record>();
  record->binding_id = id;
  absl::MutexLock lock(&record->mu);
  record->set_owner(common::current_owner(pid));
  record->binding_value_id = "v1";
  return record;
}

TEST(DaemonKernelTokensTest, KeysOnlyFromAUsableActiveKeyAndRunKeysDiffer) {
  DaemonKernel none(nullptr, nullptr, options_with_keys(1, "", true), nullptr);
  EXPECT_EQ(none.capability_keys(), nullptr);
  EXPECT_EQ(none.run_keys(), nullptr);
  ASSERT_NE(none.retention_registry(), nullptr);
  ASSERT_NE(none.placement_tokens(), nullptr);

  DaemonKernel first(nullptr, nullptr, options_with_keys(3, "secret", false), nullptr);
  DaemonKernel second(nullptr, nullptr, options_with_keys(3, "secret", false), nullptr);
  EXPECT_EQ(first.retention_registry(), nullptr);
  ASSERT_NE(first.capability_keys(), nullptr);
  ASSERT_NE(first.run_keys(), nullptr);
  EXPECT_EQ(first.run_keys()->active.version, 3u);
  EXPECT_NE(first.run_keys()->active.secret, "secret");
  EXPECT_NE(first.run_keys()->active.secret, second.run_keys()->active.secret);
}

// Retention handle tokens are checked against the configured keys (their handle ids are random,
// so no run of the daemon can take another's for its own): a token signed with the configured
// secret is verified and then names no handle; under keys of this run alone its tag would not
// match.
TEST(DaemonKernelTokensTest, RetentionTokensAreCheckedWithTheConfiguredKeys) {
  DaemonKernel kernel(nullptr, nullptr, options_with_keys(3, "secret", true), nullptr);
  ASSERT_NE(kernel.retention_registry(), nullptr);
  marrowgate::common::v1::RetentionHandleScope scope;
  scope.set_handle_id("handle-of-an-earlier-run");
  auto scope_bytes = capability_token::serialize_deterministic(scope);
  ASSERT_TRUE(scope_bytes.ok());
  auto token = capability_token::issue(
      {{3, "secret"}, {}}, DaemonKernel::effective_daemon_id(""),
      marrowgate::common::v1::CAPABILITY_AUDIENCE_RETENTION_HANDLE,
      static_cast<uint64_t>(absl::ToUnixMillis(absl::Now() + absl::Hours(1))), *scope_bytes);
  ASSERT_TRUE(token.ok()) << token.status();
  absl::StatusOr<bool> released = kernel.retention_registry()->release(*token);
  ASSERT_TRUE(released.ok()) << released.status();
  EXPECT_FALSE(*released);

  // A daemon configured without an id still names itself as the issuer it expects: a token that
  // another daemon sharing the keys issued is not taken for one of this daemon's own.
  auto foreign = capability_token::issue(
      {{3, "secret"}, {}}, "daemon-b", marrowgate::common::v1::CAPABILITY_AUDIENCE_RETENTION_HANDLE,
      static_cast<uint64_t>(absl::ToUnixMillis(absl::Now() + absl::Hours(1))), *scope_bytes);
  ASSERT_TRUE(foreign.ok()) << foreign.status();
  EXPECT_FALSE(kernel.retention_registry()->release(*foreign).ok());
}

TEST(DaemonKernelTokensTest, ShutdownClearsStagedBindingValues) {
  DaemonKernel kernel(nullptr, nullptr, options_with_keys(0, "", false), nullptr);
  ASSERT_TRUE(kernel.binding_registry()->insert(binding("b", 0)).ok());
  StagedBindingValue value;
  value.transaction_id = "tx";
  value.version_set_id = "vs";
  value.part_id = "p";
  value.binding_value_id = "v2";
  value.staging_token = "t";
  value.staging_epoch = 1;
  ASSERT_TRUE(kernel.binding_registry()->stage_value("b", value, absl::Now()).ok());
  kernel.begin_shutdown();
  EXPECT_TRUE(kernel.binding_registry()->list_staged_transaction_ids(0).empty());
  kernel.begin_shutdown();  // once only
}

TEST(DaemonKernelTokensTest, AClientsExitClosesItsBindings) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  DaemonKernel kernel(nullptr, nullptr, options_with_keys(0, "", false), nullptr);
  kernel.start();
  ASSERT_TRUE(kernel.binding_registry()->insert(binding("b", child)).ok());
  // A commit lease makes the process monitor watch the child.
  ASSERT_TRUE(kernel.session_lifecycle()->create_commit_lease({"art", 0}, child).ok());
  ASSERT_EQ(kill(child, SIGKILL), 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const absl::Time give_up = absl::Now() + absl::Seconds(10);
  while (kernel.binding_registry()->find("b").ok() && absl::Now() < give_up) {
    absl::SleepFor(absl::Milliseconds(5));
  }
  EXPECT_FALSE(kernel.binding_registry()->find("b").ok());
  kernel.stop();
}

}  // namespace
}  // namespace marrowgate::daemon
