/*
 * Checks how a registry of bindings keeps, retires and erases its records, and when it lets a
 * caller attach to a current or a staged value. Helper functions build a record, a staged value
 * and an acquire request whose fields agree with each other, so a test can change one field and
 * expect the one refusal it causes. Tests then drive a fresh registry through attach, release,
 * close, retire and stage calls and read the outcome back from the shared record under its mutex.
 * The last tests run the periodic sweep task over such a registry, with a fake store client whose
 * replies decide which staged values are dropped. Time is passed in as an argument throughout, so
 * deadlines are tested at their exact instant without waiting.
 */
#include "daemon/state/bindings/binding_registry.h"

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/common/process_owner.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "daemon/state/bindings/binding_retention_sweep_task.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::daemon {
namespace {

namespace gs = marrowgate::global_store::v1;
using marrowgate::daemon::v2::AcquireBindingValueRequest;
using Record = BindingRegistry::Record;

// Deadlines in the tests are offsets from this instant. It is a whole second, so converting it to
// milliseconds for a capability's expiry loses nothing.
const absl::Time kNow = absl::FromUnixSeconds(1700000000);

// A ready, retained serving binding whose current value is "v1" at seal generation 3.
std::shared_ptr<Record> serving_binding(const std::string& id) {
  auto record = std::make_shared<Record>();
  record->binding_id = id;
  // The id is set before the lock and is read elsewhere without it. The other fields are written
  // under the mutex even here, where no second thread can see the record yet.
  absl::MutexLock lock(&record->mu);
  record->binding_layout_id = "layout";
  record->owner_pid = 100;
  record->creator_pid = 100;
  record->device_uuid = "GPU-0";
  record->state = marrowgate::daemon::v2::BINDING_STATE_READY_ARTIFACT;
  record->kind = BindingRegistry::kKindServingPrefetch;
  record->retained = true;
  // The value id and generation here, and the daemon, session, device and member below, are
  // repeated by reference_acquire(). Changing one of them here means changing it there too, or the
  // "ok" cases stop passing.
  record->binding_value_id = "v1";
  record->seal_generation = 3;
  record->daemon_id = "d1";
  record->daemon_session_id = "s1";
  record->member.set_member_id("m0");
  record->member.set_member_count(1);
  // Derived from the id so that each binding gets its own: binding "b" is found under "lsr-b".
  record->local_serving_ref = "lsr-" + id;
  record->reservation_capability_id = "cap-secret";
  return record;
}

// An ordinary client binding owned by pid 100.
std::shared_ptr<Record> owned_binding(const std::string& id) {
  auto record = serving_binding(id);
  // serving_binding() released its lock when it returned, so taking the mutex again does not
  // deadlock.
  absl::MutexLock lock(&record->mu);
  // Only the kind, member and capability change. The record keeps retained == true from
  // serving_binding(), so what makes it close with its owner is its kind, and a test that needs an
  // unretained binding must clear the flag itself.
  record->kind = BindingRegistry::kKindOrdinary;
  record->member.Clear();
  record->reservation_capability_id.clear();
  return record;
}

// Builds a value that stage_value() accepts on either kind of binding. It leaves daemon_id,
// source_artifact_id and staged_at unset, because stage_value() fills them in. Since that writes
// to the caller's object, callers keep the result in a named variable rather than pass a
// temporary.
StagedBindingValue staged(const std::string& value_id, const std::string& transaction = "tx") {
  StagedBindingValue value;
  value.transaction_id = transaction;
  value.version_set_id = "vs";
  value.part_id = "p0";
  value.binding_value_id = value_id;
  // group_acquire() builds its token by the same rule, so value "v2" is matched by "stage:v2"
  // without the test passing the token around.
  value.staging_token = "stage:" + value_id;
  value.staging_epoch = 1;
  // Equal to the record's current seal generation: a staged value names the generation it follows,
  // and staging is refused when the two differ.
  value.expected_seal_generation = 3;
  value.selection.set_artifact_id("mi2:art");
  return value;
}

// Builds a request that a serving binding with this id grants. The identity is stated twice, once
// as what the caller expects and once inside the capability, and the registry checks both against
// the binding.
AcquireBindingValueRequest reference_acquire(const std::string& id) {
  AcquireBindingValueRequest request;
  auto* ref = request.mutable_binding_value_ref();
  ref->set_binding_id(id);
  ref->set_binding_layout_id("layout");
  ref->set_binding_value_id("v1");
  ref->set_seal_generation(3);
  request.set_expected_daemon_id("d1");
  request.set_expected_daemon_session_id("s1");
  request.set_expected_device_uuid("GPU-0");
  request.mutable_expected_member()->set_member_id("m0");
  request.mutable_expected_member()->set_member_count(1);
  // The capability receives copies of the reference and the member. A later change to the
  // request's own reference does not reach the capability, so a test can make the two disagree, or
  // must copy again to keep them in step.
  auto* capability = request.mutable_reservation_capability();
  capability->set_capability_id("cap-secret");
  *capability->mutable_binding_value_ref() = *ref;
  capability->set_daemon_id("d1");
  capability->set_daemon_session_id("s1");
  capability->set_device_uuid("GPU-0");
  *capability->mutable_member() = request.expected_member();
  return request;
}

// Turns the reference request into one for a staged value. The value id becomes the staged one
// while the seal generation stays 3, the generation that value follows. The capability's reference
// is copied again, since otherwise it would still name "v1".
AcquireBindingValueRequest group_acquire(const std::string& id, const std::string& value_id) {
  AcquireBindingValueRequest request = reference_acquire(id);
  request.mutable_binding_value_ref()->set_binding_value_id(value_id);
  *request.mutable_reservation_capability()->mutable_binding_value_ref() =
      request.binding_value_ref();
  auto* group = request.mutable_group_realization_acquire();
  group->set_transaction_id("tx");
  group->set_part_id("p0");
  group->set_staging_token("stage:" + value_id);
  return request;
}

// Reads through the test's own handle rather than by id, so it still works after the registry has
// erased the record.
int32_t attachments(const std::shared_ptr<Record>& record) {
  absl::MutexLock lock(&record->mu);
  return record->attachment_refs;
}

TEST(BindingRegistryTest, InsertRefusesMissingAndDuplicateRecords) {
  BindingRegistry registry;
  EXPECT_EQ(registry.insert(nullptr).message(), "binding record is required");
  EXPECT_EQ(registry.insert(std::make_shared<Record>()).message(), "binding_id is required");
  auto first = owned_binding("b");
  ASSERT_TRUE(registry.insert(first).ok());
  const absl::Status again = registry.insert(owned_binding("b"));
  EXPECT_EQ(again.code(), absl::StatusCode::kAlreadyExists);
  EXPECT_EQ(again.message(), "binding_id already exists");
  // Compares pointers: find() hands back the inserted record itself, and the refused duplicate did
  // not take its place.
  EXPECT_EQ(registry.find("b").value(), first);
  EXPECT_EQ(registry.find("x").status().message(), "binding_id not found");
  EXPECT_EQ(registry.find_by_local_serving_ref("lsr-b").value(), first);
  EXPECT_EQ(registry.find_by_local_serving_ref("nope").status().code(), absl::StatusCode::kNotFound);
}

// Erasure needs two things, that the binding is closed or retired and that no attachment or lease
// hold is left. They may come about in either order, and the call that completes the pair erases
// the record.
TEST(BindingRegistryTest, ErasedOnlyWhenClosedOrRetiredAndUnheld) {
  BindingRegistry registry;
  // Closed with one attachment: stays until the attachment is released.
  auto attached = owned_binding("attached");
  ASSERT_TRUE(registry.insert(attached).ok());
  ASSERT_TRUE(registry.attach_retained("attached", kNow).ok());
  EXPECT_TRUE(registry.close("attached"));
  EXPECT_TRUE(registry.find("attached").ok());
  registry.release_attachment("attached", kNow);
  EXPECT_FALSE(registry.find("attached").ok());
  registry.release_attachment("attached", kNow);  // gone: nothing happens
  // The release for an id no longer registered must leave the count at 0, not take it to -1. The
  // record can still be read because this test shares ownership of it.
  EXPECT_EQ(attachments(attached), 0);

  // Closed while its lease holds it: stays until the hold is released.
  auto held = owned_binding("held");
  { absl::MutexLock lock(&held->mu); held->lease_holds = 1; }
  ASSERT_TRUE(registry.insert(held).ok());
  EXPECT_TRUE(registry.close("held"));
  EXPECT_TRUE(registry.find("held").ok());
  registry.release_lease_hold("held");
  EXPECT_FALSE(registry.find("held").ok());
  // close() answers true while the binding is registered, even when a hold delays its removal, and
  // false once it is gone.
  EXPECT_FALSE(registry.close("held"));

  // Released before it is closed: the open binding stays (its owner still uses it; an ordinary
  // binding is not retained), and only the close then erases it.
  auto open = owned_binding("open");
  {
    absl::MutexLock lock(&open->mu);
    // owned_binding() leaves this true. Clearing it rules out retention as the reason the binding
    // stays after its last hold is released.
    open->retained = false;
    open->lease_holds = 1;
  }
  ASSERT_TRUE(registry.insert(open).ok());
  registry.release_lease_hold("open");
  EXPECT_TRUE(registry.find("open").ok()) << "an open binding went with its last lease hold";
  EXPECT_TRUE(registry.close("open"));
  EXPECT_FALSE(registry.find("open").ok());

  // Retired while held: stays until the hold is released.
  auto retiring = owned_binding("retiring");
  { absl::MutexLock lock(&retiring->mu); retiring->lease_holds = 1; }
  ASSERT_TRUE(registry.insert(retiring).ok());
  ASSERT_TRUE(registry.retire("retiring", "test").ok());
  EXPECT_TRUE(registry.find("retiring").ok());
  registry.release_lease_hold("retiring");
  EXPECT_FALSE(registry.find("retiring").ok());

  // Releasing more attachments than were taken leaves 0.
  auto extra = serving_binding("extra");
  ASSERT_TRUE(registry.insert(extra).ok());
  ASSERT_TRUE(registry.attach_retained("extra", kNow).ok());
  registry.release_attachment("extra", kNow);
  // The count goes 1, 0, 0. Were it to reach -1, the next attachment would bring it to 0 and a
  // binding in use would look unheld.
  registry.release_attachment("extra", kNow);
  EXPECT_EQ(attachments(extra), 0);
}

// Follows one retained serving binding through everything that ends an ordinary one. Close and
// owner exit leave it registered, a missed deadline retires it, and the release of its last
// attachment finally erases it.
TEST(BindingRegistryTest, RetainedServingPrefetchSurvivesCloseAndOwnerExitUntilSwept) {
  BindingRegistry registry;
  auto prefetch = serving_binding("p");
  auto owned = owned_binding("o");
  ASSERT_TRUE(registry.insert(prefetch).ok());
  ASSERT_TRUE(registry.insert(owned).ok());
  ASSERT_TRUE(registry.attach_retained("p", kNow).ok());
  EXPECT_TRUE(registry.close("p"));
  // Neither this owner nor the helpers give a start time, so the owner matches both records by pid
  // 100 alone.
  registry.on_process_exit(common::ProcessOwner{100});
  EXPECT_FALSE(registry.find("o").ok());  // an owned binding closes with its owner
  ASSERT_TRUE(registry.find("p").ok());
  {
    absl::MutexLock lock(&prefetch->mu);
    // Losing its owner is the one effect the exit has on this binding: it stays retained but
    // belongs to no process any more.
    EXPECT_EQ(prefetch->owner_pid, 0);
    EXPECT_EQ(prefetch->creator_pid, 0);
    EXPECT_TRUE(prefetch->retained);
    prefetch->state = marrowgate::daemon::v2::BINDING_STATE_ALLOCATED;
    // The deadline equals the time of the sweep below, which shows that a deadline counts as
    // passed at its own instant.
    prefetch->materialization_deadline = kNow;
  }
  // The count is of bindings retired by this call, not erased: the attachment taken earlier still
  // keeps the record in the registry.
  EXPECT_EQ(registry.retire_expired_retained(kNow), 1u);
  ASSERT_TRUE(registry.find("p").ok());  // still attached
  {
    absl::MutexLock lock(&prefetch->mu);
    EXPECT_EQ(prefetch->retire_reason, "materialization_timeout");
  }
  // A retired binding takes no new attachments, so its count can only fall and the record is sure
  // to become erasable once its holders let go.
  EXPECT_EQ(registry.attach_retained("p", kNow).message(), "binding is retired");
  registry.release_attachment("p", kNow);
  EXPECT_FALSE(registry.find("p").ok());
  registry.on_process_exit(common::ProcessOwner{0});  // no effect
}

// An owner is a process: a process that took a dead owner's pid owns bindings of its own, which
// the dead one's exit leaves open (and owned), and whose exit leaves the dead one's alone. An
// exit reported for the pid with no start time read is neither process's.
TEST(BindingRegistryTest, AnOwnersExitClosesOnlyThatProcesssBindings) {
  // The three share pid 100 and differ in the start time: 1, 2 and none. Matching on the pid alone
  // would make them one owner.
  const common::ProcessOwner dead{100, 1}, newcomer{100, 2}, unread{100, std::nullopt};
  struct Case {
    const char* name;
    common::ProcessOwner exits;
    // Whether the exit ends the ownership of each process's bindings. An ordinary binding is then
    // erased, while a prefetched one stays and loses its owner.
    bool dead_ends, newcomer_ends;
  };
  for (const Case& c :
       {Case{"dead_owner_exits", dead, true, false}, Case{"newcomer_exits", newcomer, false, true},
        Case{"unread_owner_exits", unread, false, false}}) {
    SCOPED_TRACE(c.name);
    // A new registry for each case, since an exit closes bindings that the next case needs again.
    BindingRegistry registry;
    const auto owned_by = [&](const std::string& id, const common::ProcessOwner& owner,
                              bool prefetch) {
      auto record = prefetch ? serving_binding(id) : owned_binding(id);
      absl::MutexLock lock(&record->mu);
      record->set_owner(owner);
      return record;
    };
    auto dead_binding = owned_by("dead", dead, false);
    auto newcomer_binding = owned_by("newcomer", newcomer, false);
    auto dead_prefetch = owned_by("dead-prefetch", dead, true);
    auto newcomer_prefetch = owned_by("newcomer-prefetch", newcomer, true);
    for (const auto& record : {dead_binding, newcomer_binding, dead_prefetch, newcomer_prefetch}) {
      ASSERT_TRUE(registry.insert(record).ok());
    }

    registry.on_process_exit(c.exits);
    EXPECT_EQ(registry.find("dead").ok(), !c.dead_ends);
    EXPECT_EQ(registry.find("newcomer").ok(), !c.newcomer_ends);
    // A retained serving prefetch binding survives its owner, losing it.
    for (const auto& [record, owner, ends] :
         {std::tuple{dead_prefetch, dead, c.dead_ends},
          std::tuple{newcomer_prefetch, newcomer, c.newcomer_ends}}) {
      ASSERT_TRUE(registry.find(record->binding_id).ok());
      absl::MutexLock lock(&record->mu);
      // When "dead_owner_exits" runs, dead-prefetch must have the default, empty owner while
      // newcomer-prefetch still has {100, 2}.
      EXPECT_EQ(record->owner(), ends ? common::ProcessOwner{} : owner) << record->binding_id;
    }
  }
}

// Covers bindings that must be acquired by a deadline. Both records have the same deadline and
// differ only in whether they were ever attached, so the difference in outcome comes from
// first_attached_at.
TEST(BindingRegistryTest, SweepRetiresUnacquiredBindingsAndKeepsTheirStagedValues) {
  BindingRegistry registry;
  auto never = serving_binding("never");
  auto once = serving_binding("once");
  for (const auto& record : {never, once}) {
    absl::MutexLock lock(&record->mu);
    record->unacquired_deadline = kNow;
    // Without this attachment the sweep would erase the record as soon as it retired it, and its
    // staged values could not be examined by id afterwards.
    record->attachment_refs = 1;  // an acquirer holds both while the sweep runs
  }
  { absl::MutexLock lock(&once->mu); once->first_attached_at = kNow - absl::Seconds(1); }
  ASSERT_TRUE(registry.insert(never).ok());
  ASSERT_TRUE(registry.insert(once).ok());
  StagedBindingValue value = staged("v2");
  ASSERT_TRUE(registry.stage_value("never", value, kNow).ok());
  EXPECT_EQ(registry.retire_expired_retained(kNow - absl::Milliseconds(1)), 0u);
  // One, not two: "once" was first attached a second earlier, so the deadline for a binding nobody
  // acquired no longer applies to it. A sweep one millisecond before the deadline retires neither.
  EXPECT_EQ(registry.retire_expired_retained(kNow), 1u);
  {
    absl::MutexLock lock(&never->mu);
    EXPECT_TRUE(never->retired);
    EXPECT_EQ(never->retire_reason, "unacquired_ttl");
    // Retirement by the sweep leaves staged values in place, unlike the explicit retire() below.
    EXPECT_EQ(never->staged_values.size(), 1u);
  }
  { absl::MutexLock lock(&once->mu); EXPECT_FALSE(once->retired); }
  // Retire and close drop staged values.
  ASSERT_TRUE(registry.retire("never", "partitioned_set_failure").ok());
  { absl::MutexLock lock(&never->mu); EXPECT_TRUE(never->staged_values.empty()); }
  StagedBindingValue other = staged("v3");
  ASSERT_TRUE(registry.stage_value("once", other, kNow).ok());
  // This is a retained serving binding, so close() does not end it, yet its staged values go all
  // the same.
  registry.close("once");
  { absl::MutexLock lock(&once->mu); EXPECT_TRUE(once->staged_values.empty()); }
}

// A retained binding is held idle_ttl after its last release: each acquisition records its time
// and holds the binding again, and one without an idle TTL is never retired for idleness.
TEST(BindingRegistryTest, SweepRetiresBindingsIdleSinceTheirLastRelease) {
  BindingRegistry registry;
  auto idle = serving_binding("idle");
  auto kept = serving_binding("kept");
  { absl::MutexLock lock(&idle->mu); idle->idle_ttl = absl::Seconds(10); }
  ASSERT_TRUE(registry.insert(idle).ok());
  ASSERT_TRUE(registry.insert(kept).ok());
  for (const char* id : {"idle", "kept"}) {
    // Each binding is attached twice, so a single release is not enough to make it idle.
    ASSERT_TRUE(registry.attach_retained(id, kNow).ok());
    ASSERT_TRUE(registry.attach_retained(id, kNow + absl::Seconds(1)).ok());
  }
  {
    absl::MutexLock lock(&idle->mu);
    // The second attachment moves last_attached_at to one second later and leaves
    // first_attached_at alone. While the binding is held its idle deadline is the infinite future,
    // so no sweep can find it idle.
    EXPECT_EQ(idle->first_attached_at, kNow);
    EXPECT_EQ(idle->last_attached_at, kNow + absl::Seconds(1));
    EXPECT_EQ(idle->idle_deadline, absl::InfiniteFuture());
  }
  // One of two acquirers gone: still held.
  registry.release_attachment("idle", kNow + absl::Seconds(2));
  EXPECT_EQ(registry.retire_expired_retained(kNow + absl::Hours(1)), 0u);
  // The last one gone: idle from then; a new acquisition holds it again until its release.
  registry.release_attachment("idle", kNow + absl::Seconds(3));
  { absl::MutexLock lock(&idle->mu); EXPECT_EQ(idle->idle_deadline, kNow + absl::Seconds(13)); }
  // The release at 3 s set the deadline to 3 + 10 = 13 s. Attaching at 5 s cancels that deadline,
  // so the sweep at 20 s retires nothing although 13 s has passed.
  ASSERT_TRUE(registry.attach_retained("idle", kNow + absl::Seconds(5)).ok());
  EXPECT_EQ(registry.retire_expired_retained(kNow + absl::Seconds(20)), 0u);
  registry.release_attachment("idle", kNow + absl::Seconds(20));
  // The id is listed twice because this binding also holds two attachments. With both released,
  // only its lack of an idle TTL keeps it.
  for (const char* id : {"kept", "kept"}) registry.release_attachment(id, kNow + absl::Seconds(20));
  EXPECT_EQ(registry.retire_expired_retained(kNow + absl::Seconds(30) - absl::Milliseconds(1)), 0u);
  // The last release at 20 s gives a deadline of 20 + 10 = 30 s. The sweep one millisecond earlier
  // retires nothing, the one at 30 s exactly retires the binding.
  EXPECT_EQ(registry.retire_expired_retained(kNow + absl::Seconds(30)), 1u);
  {
    absl::MutexLock lock(&idle->mu);
    EXPECT_TRUE(idle->retired);
    EXPECT_EQ(idle->retire_reason, "idle_ttl");
  }
  // Nothing held the binding when it was retired, so the same sweep also erased it. The fields
  // above could still be read through the test's handle.
  EXPECT_FALSE(registry.find("idle").ok());
  EXPECT_EQ(registry.retire_expired_retained(kNow + absl::Hours(24)), 0u);
  EXPECT_TRUE(registry.find("kept").ok());
}

// Checks what stage_value() demands of the value and of the binding. Each case starts from an
// acceptable value and spoils one field, so the message shows which check refused it.
TEST(BindingRegistryTest, StageValueChecks) {
  struct Case {
    const char* name;
    std::function<void(StagedBindingValue&)> change;
    // Empty means success: an OK status has an empty message, so one comparison serves both
    // outcomes.
    std::string want;
  };
  const Case cases[] = {
      {"ok", [](StagedBindingValue&) {}, ""},
      {"no_transaction", [](StagedBindingValue& v) { v.transaction_id.clear(); },
       "staged_value.transaction_id is required"},
      {"no_token", [](StagedBindingValue& v) { v.staging_token.clear(); },
       "staged_value.staging_token is required"},
      {"no_epoch", [](StagedBindingValue& v) { v.staging_epoch = 0; },
       "staged_value.staging_epoch is required"},
      {"expires_now", [](StagedBindingValue& v) { v.expires_at = kNow; },
       "staged_value.expires_at must be in the future"},
      {"current_id", [](StagedBindingValue& v) { v.binding_value_id = "v1"; },
       "staged binding value must not be current"},
      {"seal_generation", [](StagedBindingValue& v) { v.expected_seal_generation = 2; },
       "expected previous seal generation mismatch"},
      {"existing", [](StagedBindingValue& v) { v.binding_value_id = "existing"; },
       "staged binding value already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindingRegistry registry;
    ASSERT_TRUE(registry.insert(owned_binding("b")).ok());
    // Staged first in every case so that the "existing" case has an id to collide with. The "ok"
    // case thereby also shows that a binding can have two staged values side by side.
    StagedBindingValue first = staged("existing");
    ASSERT_TRUE(registry.stage_value("b", first, kNow).ok());
    StagedBindingValue value = staged("v2");
    c.change(value);
    const absl::Status status = registry.stage_value("b", value, kNow);
    EXPECT_EQ(status.message(), c.want);
    if (c.want.empty()) {
      // staged() set none of the next three fields. The daemon id comes from the binding, the
      // source artifact from the value's selection, and staged_at from the time passed in.
      EXPECT_EQ(value.daemon_id, "d1");  // defaults filled in the caller's value
      EXPECT_EQ(value.source_artifact_id, "mi2:art");
      EXPECT_EQ(value.staged_at, kNow);
      EXPECT_EQ(registry.get_staged_value("b", "v2")->staging_token, "stage:v2");
    }
  }
  BindingRegistry registry;
  StagedBindingValue value = staged("v2");
  EXPECT_EQ(registry.stage_value("absent", value, kNow).message(), "binding_id not found");
  ASSERT_TRUE(registry.insert(owned_binding("r")).ok());
  // The attachment keeps the retired binding registered. Without it retire() would erase the
  // record and the call below would answer "binding_id not found" instead.
  ASSERT_TRUE(registry.attach_retained("r", kNow).ok());
  ASSERT_TRUE(registry.retire("r", "x").ok());
  EXPECT_EQ(registry.stage_value("r", value, kNow).message(), "binding is retired");
}

// A staged value cannot be aborted while the binding has attachments, as one of the holders may
// have acquired that very value.
TEST(BindingRegistryTest, AbortRefusedWhileAttached) {
  BindingRegistry registry;
  ASSERT_TRUE(registry.insert(owned_binding("b")).ok());
  StagedBindingValue value = staged("v2");
  ASSERT_TRUE(registry.stage_value("b", value, kNow).ok());
  ASSERT_TRUE(registry.attach_retained("b", kNow).ok());
  EXPECT_EQ(registry.abort_staged_value("b", "v2", "why").message(),
            "binding has active attachment refs");
  EXPECT_TRUE(registry.get_staged_value("b", "v2").ok());
  // This drops the last attachment but does not erase the binding, which is neither closed nor
  // retired, so the abort can now go through.
  registry.release_attachment("b", kNow);
  EXPECT_TRUE(registry.abort_staged_value("b", "v2", "why").ok());
  {
    absl::StatusOr<BindingRegistry::RecordHandle> record = registry.find("b");
    ASSERT_TRUE(record.ok());
    absl::MutexLock lock(&(*record)->mu);
    EXPECT_EQ((*record)->last_staged_drop_reason, "why");
  }
  EXPECT_EQ(registry.abort_staged_value("b", "v2", "again").message(),
            "staged binding value not found");
}

// Checks acquisition of the current value of a serving binding. Cases change the request, or the
// binding itself when the mismatch must lie on that side, and each refusal is pinned down by both
// code and message.
TEST(BindingRegistryTest, ReferenceAcquireChecks) {
  struct Case {
    const char* name;
    std::function<void(AcquireBindingValueRequest&)> change;
    // The code tells the kinds of refusal apart: a missing field is an invalid argument,
    // disagreement with the binding is a failed precondition, disagreement with the capability is
    // permission denied, and an expired capability or reservation is unauthenticated.
    absl::StatusCode code;
    std::string want;
    std::function<void(Record&)> binding = nullptr;  // changes the binding itself, under its mutex
  };
  // A capability that names what the request expects, except in one field.
  auto capability = [](AcquireBindingValueRequest& r) { return r.mutable_reservation_capability(); };
  const Case cases[] = {
      {"ok", [](AcquireBindingValueRequest&) {}, absl::StatusCode::kOk, ""},
      {"local_ref_only",
       [](AcquireBindingValueRequest& r) {
         r.mutable_binding_value_ref()->clear_binding_id();
         // This ref does belong to the binding and could be looked up, yet it cannot stand in for
         // the binding value reference. When both are given it is merely compared, as two cases
         // below show.
         r.set_local_serving_ref("lsr-b");
       },
       absl::StatusCode::kInvalidArgument,
       "local_serving_ref is diagnostic only; binding_value_ref is required"},
      {"no_seal_generation",
       [](AcquireBindingValueRequest& r) { r.mutable_binding_value_ref()->set_seal_generation(0); },
       absl::StatusCode::kInvalidArgument, "binding_value_ref.seal_generation is required"},
      {"old_value",
       [](AcquireBindingValueRequest& r) {
         // The capability still names "v1" and so disagrees as well. The expected message is about
         // the binding, which shows that the reference is compared with the binding before the
         // capability is looked at.
         r.mutable_binding_value_ref()->set_binding_value_id("v0");
       },
       absl::StatusCode::kFailedPrecondition, "binding_value_id mismatch"},
      {"other_layout",
       [](AcquireBindingValueRequest& r) {
         r.mutable_binding_value_ref()->set_binding_layout_id("layout-2");
       },
       absl::StatusCode::kFailedPrecondition, "binding_layout_id mismatch"},
      {"other_local_serving_ref",
       [](AcquireBindingValueRequest& r) { r.set_local_serving_ref("lsr-other"); },
       absl::StatusCode::kFailedPrecondition, "local_serving_ref mismatch"},
      {"its_own_local_serving_ref",
       [](AcquireBindingValueRequest& r) { r.set_local_serving_ref("lsr-b"); },
       absl::StatusCode::kOk, ""},
      {"empty_expected_daemon_is_compared",
       [](AcquireBindingValueRequest& r) { r.clear_expected_daemon_id(); },
       absl::StatusCode::kFailedPrecondition, "daemon_id mismatch"},
      {"other_member",
       [](AcquireBindingValueRequest& r) { r.mutable_expected_member()->set_member_index(1); },
       absl::StatusCode::kFailedPrecondition, "member mismatch"},
      {"no_capability",
       [](AcquireBindingValueRequest& r) { r.mutable_reservation_capability()->clear_capability_id(); },
       absl::StatusCode::kInvalidArgument, "reservation_capability.capability_id is required"},
      {"wrong_capability",
       [](AcquireBindingValueRequest& r) {
         r.mutable_reservation_capability()->set_capability_id("cap-guess");
       },
       absl::StatusCode::kPermissionDenied, "reservation capability mismatch"},
      {"capability_for_other_value",
       [](AcquireBindingValueRequest& r) {
         // Only the capability's copy of the reference changes, to generation 2. The request's own
         // reference stays at 3 and matches the binding, so the capability check is what refuses.
         r.mutable_reservation_capability()->mutable_binding_value_ref()->set_seal_generation(2);
       },
       absl::StatusCode::kPermissionDenied, "reservation capability binding value mismatch"},
      {"capability_expired",
       [](AcquireBindingValueRequest& r) {
         // An expiry equal to the current time already counts as expired.
         r.mutable_reservation_capability()->set_expires_at_ms(absl::ToUnixMillis(kNow));
       },
       absl::StatusCode::kUnauthenticated, "reservation capability expired"},
      {"not_ready", [](AcquireBindingValueRequest&) {}, absl::StatusCode::kFailedPrecondition,
       "binding is not ready",
       [](Record& r) {
         absl::MutexLock lock(&r.mu);
         r.state = marrowgate::daemon::v2::BINDING_STATE_MUTABLE;
       }},
      // A value sealed again since the prefetch: the generation, not the id, has moved on.
      {"stale_seal_generation", [](AcquireBindingValueRequest&) {},
       absl::StatusCode::kFailedPrecondition, "seal_generation mismatch",
       [](Record& r) {
         absl::MutexLock lock(&r.mu);
         // The request and its capability agree with each other on generation 3, so the refusal
         // comes from the binding alone.
         r.seal_generation = 4;
       }},
      {"capability_of_other_daemon",
       [&](AcquireBindingValueRequest& r) { capability(r)->set_daemon_id("d2"); },
       absl::StatusCode::kPermissionDenied, "reservation capability daemon_id mismatch"},
      {"capability_of_other_session",
       [&](AcquireBindingValueRequest& r) { capability(r)->set_daemon_session_id("s0"); },
       absl::StatusCode::kPermissionDenied, "reservation capability daemon_session_id mismatch"},
      {"capability_of_other_device",
       [&](AcquireBindingValueRequest& r) { capability(r)->set_device_uuid("GPU-1"); },
       absl::StatusCode::kPermissionDenied, "reservation capability device_uuid mismatch"},
      {"capability_of_other_member",
       [&](AcquireBindingValueRequest& r) { capability(r)->mutable_member()->set_member_id("m1"); },
       absl::StatusCode::kPermissionDenied, "reservation capability member mismatch"},
      // A capability without an expiry still ends with the binding's reservation, at its
      // deadline exactly; one instant before it the acquire goes through.
      {"reservation_expired", [](AcquireBindingValueRequest&) {},
       absl::StatusCode::kUnauthenticated, "reservation expired",
       [](Record& r) {
         absl::MutexLock lock(&r.mu);
         r.reservation_expires_at = kNow;
       }},
      {"reservation_not_yet_expired", [](AcquireBindingValueRequest&) {}, absl::StatusCode::kOk,
       "",
       [](Record& r) {
         absl::MutexLock lock(&r.mu);
         r.reservation_expires_at = kNow + absl::Milliseconds(1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindingRegistry registry;
    auto record = serving_binding("b");
    // Done before the insert and without the mutex held, because the functions in the table lock
    // it themselves.
    if (c.binding) c.binding(*record);
    ASSERT_TRUE(registry.insert(record).ok());
    AcquireBindingValueRequest request = reference_acquire("b");
    c.change(request);
    const absl::Status status = registry.acquire_binding_value_ref(request, kNow);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.want);
    // A refused acquire must leave no attachment behind, since nobody would release it and the
    // binding could then never be erased. A granted one takes exactly one.
    EXPECT_EQ(attachments(record), c.code == absl::StatusCode::kOk ? 1 : 0);
  }
}

// Acquiring a staged value takes the right staging token on both kinds of binding. An ordinary
// binding also wants the caller to declare the owner's pid, while a serving binding wants a
// matching capability and no pid.
TEST(BindingRegistryTest, StagedAcquireIsAdmittedByTokenNotByPid) {
  BindingRegistry registry;
  auto owned = owned_binding("o");
  auto serving = serving_binding("s");
  ASSERT_TRUE(registry.insert(owned).ok());
  ASSERT_TRUE(registry.insert(serving).ok());
  StagedBindingValue a = staged("v2");
  // A second object because stage_value() writes into the one it is given. The same value id on
  // two bindings is no conflict, as ids need only differ within a binding.
  StagedBindingValue b = staged("v2");
  ASSERT_TRUE(registry.stage_value("o", a, kNow).ok());
  ASSERT_TRUE(registry.stage_value("s", b, kNow).ok());

  // The request carries a capability and an expected member although an ordinary binding has
  // neither. It is granted below once pid and token are right, so those fields are not compared
  // for this kind.
  AcquireBindingValueRequest request = group_acquire("o", "v2");
  EXPECT_EQ(registry.acquire_staged_value_ref(request, kNow).message(), "caller_pid is required");
  request.set_caller_pid(101);
  EXPECT_EQ(registry.acquire_staged_value_ref(request, kNow).message(), "caller_pid mismatch");
  request.set_caller_pid(100);
  request.mutable_group_realization_acquire()->set_staging_token("stage:v3");  // declared pid right
  EXPECT_EQ(registry.acquire_staged_value_ref(request, kNow).message(), "staging_token mismatch");
  request.mutable_group_realization_acquire()->set_staging_token("stage:v2");
  EXPECT_TRUE(registry.acquire_staged_value_ref(request, kNow).ok());
  EXPECT_EQ(attachments(owned), 1);

  AcquireBindingValueRequest serving_request = group_acquire("s", "v2");
  // Differs from the right id only in the case of the last letter: the comparison is exact.
  serving_request.mutable_reservation_capability()->set_capability_id("cap-secreT");
  EXPECT_EQ(registry.acquire_staged_value_ref(serving_request, kNow).message(),
            "reservation capability mismatch");
  serving_request.mutable_reservation_capability()->set_capability_id("cap-secret");
  // caller_pid was never set on this request, so a serving binding does not ask for it.
  EXPECT_TRUE(registry.acquire_staged_value_ref(serving_request, kNow).ok());

  serving_request.mutable_group_realization_acquire()->set_part_id("p1");
  EXPECT_EQ(registry.validate_group_realization_acquire(serving_request, kNow).message(),
            "group part_id mismatch");
  // The part id is still wrong and the capability still names "v2", but the answer is that the
  // value was not found. The lookup therefore comes before both of those comparisons.
  serving_request.mutable_binding_value_ref()->set_binding_value_id("v9");
  EXPECT_EQ(registry.validate_group_realization_acquire(serving_request, kNow).message(),
            "staged binding value not found");
  // With the value id still unknown, the missing group message is reported first: its presence is
  // checked before the lookup.
  serving_request.clear_group_realization_acquire();
  EXPECT_EQ(registry.validate_group_realization_acquire(serving_request, kNow).message(),
            "group_realization_acquire is required");
}

// A staged value is acquired only as it was staged: within its expiry, in its transaction and
// version set, over the seal generation it follows, and for a serving binding with its own
// local ref and daemon.
TEST(BindingRegistryTest, GroupAcquireChecks) {
  struct Case {
    const char* name;
    std::function<void(AcquireBindingValueRequest&)> change;
    absl::StatusCode code;
    std::string want;
    absl::Time expires_at = absl::InfiniteFuture();  // of the staged value
  };
  auto group = [](AcquireBindingValueRequest& r) { return r.mutable_group_realization_acquire(); };
  // group_acquire() leaves the version set empty and "ok" passes, so it is compared only when
  // given. That is unlike the expected daemon id in the reference checks, where an empty one
  // counts as a mismatch.
  const Case cases[] = {
      {"ok", [](AcquireBindingValueRequest&) {}, absl::StatusCode::kOk, ""},
      {"expired_at_its_deadline", [](AcquireBindingValueRequest&) {},
       absl::StatusCode::kFailedPrecondition, "staged binding value expired", kNow},
      {"before_its_deadline", [](AcquireBindingValueRequest&) {}, absl::StatusCode::kOk, "",
       kNow + absl::Milliseconds(1)},
      {"other_transaction", [&](AcquireBindingValueRequest& r) { group(r)->set_transaction_id("tx9"); },
       absl::StatusCode::kFailedPrecondition, "group transaction_id mismatch"},
      {"other_version_set", [&](AcquireBindingValueRequest& r) { group(r)->set_version_set_id("vs9"); },
       absl::StatusCode::kFailedPrecondition, "group version_set_id mismatch"},
      {"its_version_set", [&](AcquireBindingValueRequest& r) { group(r)->set_version_set_id("vs"); },
       absl::StatusCode::kOk, ""},
      {"other_previous_generation",
       [](AcquireBindingValueRequest& r) { r.mutable_binding_value_ref()->set_seal_generation(2); },
       absl::StatusCode::kFailedPrecondition, "expected previous seal generation mismatch"},
      {"other_local_serving_ref",
       [](AcquireBindingValueRequest& r) { r.set_local_serving_ref("lsr-other"); },
       absl::StatusCode::kFailedPrecondition, "local_serving_ref mismatch"},
      {"other_daemon", [](AcquireBindingValueRequest& r) { r.set_expected_daemon_id("d2"); },
       absl::StatusCode::kFailedPrecondition, "daemon_id mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindingRegistry registry;
    auto record = serving_binding("s");
    ASSERT_TRUE(registry.insert(record).ok());
    StagedBindingValue value = staged("v2");
    value.expires_at = c.expires_at;
    // Staged one second earlier because stage_value() refuses an expiry that is not in the future.
    // Staging at kNow would reject the case whose value expires at kNow before the acquire could
    // be tested.
    ASSERT_TRUE(registry.stage_value("s", value, kNow - absl::Seconds(1)).ok());
    AcquireBindingValueRequest request = group_acquire("s", "v2");
    // The capability's reference is copied again after the change. Without that,
    // "other_previous_generation" would leave the capability at generation 3 and the request at 2,
    // and the two would disagree with each other as well as with the staged value.
    c.change(request);
    *request.mutable_reservation_capability()->mutable_binding_value_ref() =
        request.binding_value_ref();
    const absl::Status status = registry.acquire_staged_value_ref(request, kNow);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.want);
    EXPECT_EQ(attachments(record), c.code == absl::StatusCode::kOk ? 1 : 0);
  }
}

// Expects the binding to be registered still, since value() fails hard on a lookup error. The
// reason is copied out while the mutex is held.
std::string drop_reason(const BindingRegistry& registry, const std::string& binding_id) {
  auto record = registry.find(binding_id).value();
  absl::MutexLock lock(&record->mu);
  return record->last_staged_drop_reason;
}

// Removes staged values in each of the bulk ways: by expiry, by transaction and all at once for
// shutdown. Binding "a" starts with one value of tx1, and "b" with two of tx2 and one of tx3.
TEST(BindingRegistryTest, StagedValueExpiryTransactionsAndShutdown) {
  BindingRegistry registry;
  ASSERT_TRUE(registry.insert(owned_binding("a")).ok());
  ASSERT_TRUE(registry.insert(owned_binding("b")).ok());
  StagedBindingValue expiring = staged("e", "tx1");
  expiring.expires_at = kNow + absl::Seconds(1);
  ASSERT_TRUE(registry.stage_value("a", expiring, kNow).ok());
  for (const char* id : {"x1", "x2"}) {
    StagedBindingValue value = staged(id, "tx2");
    ASSERT_TRUE(registry.stage_value("b", value, kNow).ok());
  }
  StagedBindingValue third = staged("x3", "tx3");
  ASSERT_TRUE(registry.stage_value("b", third, kNow).ok());

  // Four values but three transactions, since x1 and x2 share tx2. A limit of 0 means no limit,
  // here and in the calls below.
  EXPECT_EQ(registry.list_staged_transaction_ids(0).size(), 3u);
  EXPECT_EQ(registry.list_staged_transaction_ids(2).size(), 2u);
  EXPECT_EQ(registry.expire_staged_values(kNow, 0), 0u);
  EXPECT_EQ(registry.expire_staged_values(kNow + absl::Seconds(1), 0), 1u);  // expires_at == now
  // The limit of 1 stops after one of the two tx2 values, and the next call, without a limit,
  // removes the other.
  EXPECT_EQ(registry.drop_group_staged_values("tx2", "gone", 1), 1u);
  EXPECT_EQ(registry.drop_group_staged_values("tx2", "gone", 0), 1u);
  EXPECT_EQ(drop_reason(registry, "b"), "gone");
  EXPECT_EQ(drop_reason(registry, "a"), "");  // expiry records no reason; tx2 was not on "a"
  // An attached binding keeps its staged values, except at shutdown.
  ASSERT_TRUE(registry.attach_retained("b", kNow).ok());
  // The attachment makes this drop nothing, and a call that drops nothing leaves the earlier
  // reason in place.
  EXPECT_EQ(registry.drop_group_staged_values("tx3", "gone_again", 0), 0u);
  EXPECT_EQ(drop_reason(registry, "b"), "gone");
  // The one value left is x3 of tx3. It is cleared although "b" is still attached, which neither a
  // drop by transaction nor an abort would do.
  EXPECT_EQ(registry.clear_all_staged_values("daemon_shutdown"), 1u);
  EXPECT_EQ(drop_reason(registry, "b"), "daemon_shutdown");
  EXPECT_EQ(drop_reason(registry, "a"), "");  // had nothing left to clear
  EXPECT_TRUE(registry.list_staged_transaction_ids(0).empty());
}

class BindingRetentionSweepTaskTest : public testing::Test {
 protected:
  // The value id is derived from the transaction, so staging under several transactions never
  // collides on the one binding. A failed assertion here leaves this helper only and not the
  // calling test.
  void stage(const std::string& transaction) {
    StagedBindingValue value = staged("v-" + transaction, transaction);
    ASSERT_TRUE(registry_.stage_value("b", value, kNow).ok());
  }
  size_t staged_count() {
    auto record = registry_.find("b").value();
    absl::MutexLock lock(&record->mu);
    return record->staged_values.size();
  }
  // Sets what the store will answer. The method name is the key for the reply and also the one
  // under which the tests look up the recorded requests.
  void reply(gs::Status status, gs::GroupRealizationState state) {
    gs::GetGroupRealizationResponse response;
    response.set_status(status);
    response.set_state(state);
    store_->set_reply("get_group_realization", response);
  }

  // The binding is ordinary and has no deadline set, so a sweep does not retire it and what
  // changes between runs is its staged values.
  void SetUp() override { ASSERT_TRUE(registry_.insert(owned_binding("b")).ok()); }

  BindingRegistry registry_;
  std::shared_ptr<store::components::testing::FakeGlobalStoreClient> store_ =
      std::make_shared<store::components::testing::FakeGlobalStoreClient>();
  // Declared last because it is built from the registry's address and the store. Members are
  // destroyed in reverse order, so the task also goes before the registry it points to.
  BindingRetentionSweepTask task_{&registry_, store_, [] { return kNow; }};
};

// The sweep asks the store about the transaction of a staged value and drops the value only on a
// clear answer that the realization is over or unknown. Any doubt, such as an error status or a
// failed call, keeps it for a later pass.
TEST_F(BindingRetentionSweepTaskTest, DropsStagedValuesOfGoneOrFinishedRealizations) {
  stage("tx");
  reply(gs::STATUS_OK, gs::GROUP_REALIZATION_STATE_PUBLISHED);
  task_.run();
  EXPECT_EQ(staged_count(), 1u);
  // The state says aborted, but it counts only when the status is OK. Trusting it here would drop
  // a value on the strength of a failed query.
  reply(gs::STATUS_ERROR, gs::GROUP_REALIZATION_STATE_ABORTED);  // not OK: only logged
  task_.run();
  EXPECT_EQ(staged_count(), 1u);
  store_->fail_next(absl::UnavailableError("down"));
  task_.run();
  EXPECT_EQ(staged_count(), 1u);
  reply(gs::STATUS_OK, gs::GROUP_REALIZATION_STATE_ABORTED);
  task_.run();
  EXPECT_EQ(staged_count(), 0u);
  EXPECT_EQ(drop_reason(registry_, "b"), "group_realization_terminal");
  // The previous value is gone, so each further outcome needs a new one staged. A separate
  // transaction name lets the last request be told from the earlier ones.
  stage("tx2");
  // Not found is enough by itself, whatever the state, and it is recorded under a reason of its
  // own. Aborted and expired share the "terminal" reason.
  reply(gs::STATUS_NOT_FOUND, gs::GROUP_REALIZATION_STATE_UNSPECIFIED);
  task_.run();
  EXPECT_EQ(staged_count(), 0u);
  EXPECT_EQ(drop_reason(registry_, "b"), "group_realization_not_found");
  stage("tx3");
  reply(gs::STATUS_OK, gs::GROUP_REALIZATION_STATE_EXPIRED);
  task_.run();
  EXPECT_EQ(staged_count(), 0u);
  EXPECT_EQ(drop_reason(registry_, "b"), "group_realization_terminal");
  const auto requests = store_->requests<gs::GetGroupRealizationRequest>("get_group_realization");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().transaction_id(), "tx3");
}

TEST_F(BindingRetentionSweepTaskTest, QueriesAtMost64TransactionsAPass) {
  // One transaction more than a single pass may query. They must be distinct, because the store is
  // asked once per transaction and not once per value.
  for (int i = 0; i < 65; ++i) stage(absl::StrCat("tx", i));
  // An open realization keeps its values, so the count below reflects the limit on queries and not
  // values vanishing during the pass.
  reply(gs::STATUS_OK, gs::GROUP_REALIZATION_STATE_OPEN);
  task_.run();
  EXPECT_EQ(store_->requests<gs::GetGroupRealizationRequest>("get_group_realization").size(), 64u);
}

// The task accepts a null store. Retiring bindings and expiring staged values need nothing but the
// registry, so both must still happen when no transaction can be looked up.
TEST(BindingRetentionSweepTaskNoStoreTest, StillRetiresAndExpires) {
  BindingRegistry registry;
  auto record = serving_binding("b");
  { absl::MutexLock lock(&record->mu); record->unacquired_deadline = kNow; }
  ASSERT_TRUE(registry.insert(record).ok());
  ASSERT_TRUE(registry.insert(owned_binding("o")).ok());
  StagedBindingValue value = staged("v2");
  value.expires_at = kNow;
  // Staged on a second binding, because "b" is erased by the pass and would take the value with
  // it. The earlier staging time again makes an expiry at kNow acceptable.
  ASSERT_TRUE(registry.stage_value("o", value, kNow - absl::Seconds(1)).ok());
  BindingRetentionSweepTask task(&registry, nullptr, [] { return kNow; });
  task.run();
  EXPECT_FALSE(registry.find("b").ok());  // retired and unheld: erased
  EXPECT_FALSE(registry.get_staged_value("o", "v2").ok());
}

}  // namespace
}  // namespace marrowgate::daemon
