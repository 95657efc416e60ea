/*
 * Exercises what happens around an assembly seal, from the spans over a binding's memory to the
 * in-place publication of its value, with a fake global store, simulated devices and hand-built
 * bindings. The early tests call the pure checks and readers directly. The middle ones run the
 * contract dispatch and the manifest validation over CloseoutEngine, whose tables stand in for the
 * engine. The last group publishes one fixture binding through a real LipManager, so that lease,
 * replica and record can be compared after a success, a reuse or a failure. Expected messages are
 * compared in full in most places, which pins the order of the checks as well as their wording.
 * Code that reads or edits a record in a registry takes the record's mutex first, and must release
 * it before calling a closeout.
 */
#include "daemon/service/assembly/assembly_closeout.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/memory/cuda_memory.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_ipc.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "daemon/service/assembly/testing/assembly_bindings.h"
#include "daemon/service/materialization/serving_manifest_preflight.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/testing/fake_lip_store.h"
#include "daemon/state/core/worker_identity.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::daemon {
namespace {

namespace ao = ::marrowgate::daemon::assembly_operation;
using assembly_testing::daemon_binding;
using assembly_testing::entry;
using assembly_testing::TensorSpec;
using store::components::testing::FakeGlobalStoreClient;

// Holds the record's lock just while the spans are built. The spans carry plain device addresses,
// so the caller has to keep its record handle for as long as it reads through them.
absl::StatusOr<std::vector<ao::BoundCanonicalSpan>> spans_of(BindingRegistry::Record& record) {
  absl::MutexLock lock(&record.mu);
  return ao::build_bound_canonical_source(record);
}

// Tensors are matched to the canonical index by name, and their spans must then tile the index
// from offset 0 to its end. Every refused case is a FailedPrecondition with its own message, so a
// case that trips a different check fails here.
TEST(BoundCanonicalSourceTest, CoverageMustBeExactAndStaysInsideTheAllocation) {
  struct Case {
    const char* name;
    std::vector<TensorSpec> tensors;
    std::string index;
    // An empty message marks the accepted case, and the loop below branches on it.
    const char* message;  // empty: accepted
  };
  // The index most cases share: a fills canonical bytes 0 to 4 and b bytes 4 to 8, 8 bytes in all.
  const std::string two = absl::StrCat("{", entry("a", 0, 4), ",", entry("b", 4, 4), "}");
  // Each refused case breaks one rule. In the overlap a ends at 4 but b starts at 2; in the gap b
  // starts at 6. With the extra entry c the two spans are contiguous but cover 8 of 10 bytes, so
  // the size check answers instead. The last case keeps the length of 4 that the index expects,
  // and fails because 5 + 4 = 9 runs past an 8-byte storage.
  const Case cases[] = {
      {"exact, layout order differs from canonical order",
       {{"b", "s1", 0, 4}, {"a", "s0", 0, 4}},
       two,
       ""},
      {"overlap",
       {{"a", "s0", 0, 4}, {"b", "s1", 0, 4}},
       absl::StrCat("{", entry("a", 0, 4), ",", entry("b", 2, 4), "}"),
       "bound canonical source coverage is not contiguous"},
      {"gap inside",
       {{"a", "s0", 0, 4}, {"b", "s1", 0, 4}},
       absl::StrCat("{", entry("a", 0, 4), ",", entry("b", 6, 4), "}"),
       "bound canonical source coverage is not contiguous"},
      {"index entry no tensor covers, at the end",
       {{"a", "s0", 0, 4}, {"b", "s1", 0, 4}},
       absl::StrCat("{", entry("a", 0, 4), ",", entry("b", 4, 4), ",", entry("c", 8, 2), "}"),
       "bound canonical source size does not match canonical index"},
      {"zero length",
       {{"a", "s0", 0, 0}, {"b", "s1", 0, 4}},
       absl::StrCat("{", entry("a", 0, 0), ",", entry("b", 0, 4), "}"),
       "bound canonical source contains zero-length span"},
      {"unknown storage", {{"a", "s9", 0, 4}}, two, "bound canonical source missing storage_id=s9"},
      {"no index entry", {{"z", "s0", 0, 4}}, two, "bound canonical source missing tensor entry=z"},
      {"length differs",
       {{"a", "s0", 0, 3}},
       two,
       "bound canonical source logical length mismatch for tensor=a expected=4 actual=3"},
      {"past its storage",
       {{"a", "s0", 5, 4}},
       two,
       "bound canonical source exceeds storage for tensor=a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client's mapping_base_offset is large: it must not move any device address.
    BindingRegistry::RecordHandle record =
        daemon_binding("b", {{"s0", 8, 1ull << 40}, {"s1", 8, 1ull << 40}}, c.tensors, c.index,
                       "0123456789abcdef");
    // The binding's 16 bytes hold s0 in bytes 0 to 8 and s1 in bytes 8 to 16. The record handle
    // lives to the end of the iteration, which keeps the addresses in the spans valid for the read
    // below.
    absl::StatusOr<std::vector<ao::BoundCanonicalSpan>> spans = spans_of(*record);
    if (std::string(c.message).empty()) {
      ASSERT_TRUE(spans.ok()) << spans.status();
      // The size is asserted, not merely expected, because the next lines index both elements.
      ASSERT_EQ(spans->size(), 2u);
      // The first span is a's although b was declared first: the result is ordered by canonical
      // offset, not by layout order.
      EXPECT_EQ((*spans)[0].logical_offset, 0u);
      EXPECT_EQ((*spans)[0].mapping_base_offset, 0u);  // s0 at the allocation's start
      EXPECT_EQ((*spans)[1].mapping_base_offset, 8u);  // s1 where the binding placed it
      // The bytes come back from where the binding placed each storage.
      absl::StatusOr<std::string> bytes = ao::read_bound_canonical_range(*spans, 0, 8);
      ASSERT_TRUE(bytes.ok()) << bytes.status();
      // a comes from the start of s0, allocation bytes 0 to 4, which are "0123"; b comes from the
      // start of s1, allocation bytes 8 to 12, which are "89ab". Reading the allocation straight
      // through would give "01234567".
      EXPECT_EQ(*bytes, "012389ab");
    } else {
      EXPECT_EQ(spans.status().code(), absl::StatusCode::kFailedPrecondition);
      EXPECT_EQ(spans.status().message(), c.message);
    }
  }

  // Storages the 16-byte allocation cannot hold end to end: no span may point outside it.
  struct Layout {
    const char* name;
    std::vector<assembly_testing::StorageSpec> storages;
    const char* message;
  };
  // In the first layout s1 would end at 8 + 16 = 24, past the 16 bytes. In the second, UINT64_MAX
  // + 8 wraps round to 7, which would pass a plain comparison with 16, so the overflow needs a
  // check of its own.
  const Layout layouts[] = {
      {"second storage past the allocation", {{"s0", 8}, {"s1", 16}},
       "bound canonical source exceeds binding allocation for storage_id=s1"},
      {"lengths overflow", {{"s0", UINT64_MAX}, {"s1", 8}},
       "bound canonical source storage lengths overflow"},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    BindingRegistry::RecordHandle record = daemon_binding(
        "b", l.storages, {{"a", "s1", 0, 8}}, absl::StrCat("{", entry("a", 0, 8), "}"),
        "0123456789abcdef");
    // The tensor itself lies inside its storage, so the refusal can only come from the placement
    // of the storages.
    const absl::Status status = spans_of(*record).status();
    EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_EQ(status.message(), l.message);
  }
}

// One read may start in one device's buffer and end in another's. The reader has to switch devices
// between the spans and leave the caller's current device as it found it.
TEST(BoundCanonicalSourceTest, ReadsAcrossDevicesInCanonicalOrder) {
  // Two buffers on two simulated devices, each holding one half of the canonical bytes.
  const std::string first = "AAAABBBB";
  const std::string second = "CCCCDDDD";
  std::vector<void*> buffers;
  for (int device : {0, 1}) {
    // The allocation and the copy act on the current device; the guard selects it for this
    // iteration and puts the previous one back at the end of the scope.
    const cuda::DeviceGuard guard(device);
    ASSERT_TRUE(guard.status().ok());
    void* ptr = nullptr;
    ASSERT_TRUE(cuda::malloc(&ptr, 8).ok());
    const std::string& text = device == 0 ? first : second;
    ASSERT_TRUE(cuda::memcpy(ptr, text.data(), 8, cuda::cudaMemcpyHostToDevice).ok());
    // Stored in device order, so that buffers[device] finds the right pointer for the spans and
    // for the frees at the end.
    buffers.push_back(ptr);
  }
  // The last two numbers of a span are its canonical offset and its length. The two before them
  // both add to the address: 2 + 2 puts the second span at byte 4 of its buffer, where "DDDD"
  // begins. It covers canonical bytes 8 to 12, so the two spans together end at 12.
  const std::vector<ao::BoundCanonicalSpan> spans = {
      {0, reinterpret_cast<uint64_t>(buffers[0]), 0, 0, 0, 8},
      {1, reinterpret_cast<uint64_t>(buffers[1]), 2, 2, 8, 4},
  };
  // Taken before the read, to be compared with the device that is current after it.
  int before = -1;
  ASSERT_TRUE(cuda::get_device(&before).ok());
  absl::StatusOr<std::string> read = ao::read_bound_canonical_range(spans, 6, 6);
  ASSERT_TRUE(read.ok()) << read.status();
  // Bytes 6 to 12 are asked for: the first span gives its last two, "BB", and the second all four
  // of its own. If just one of the second span's two offsets were applied, the tail would read
  // "CCDD".
  EXPECT_EQ(*read, "BBDDDD");
  int after = -1;
  ASSERT_TRUE(cuda::get_device(&after).ok());
  EXPECT_EQ(after, before);
  // A read of length zero succeeds with an empty string and needs no device.
  EXPECT_TRUE(ao::read_bound_canonical_range(spans, 3, 0)->empty());
  // Bytes 10 to 14 are asked for but the spans stop at 12. The read fails as a whole; it does not
  // return the two bytes it could find.
  EXPECT_EQ(ao::read_bound_canonical_range(spans, 10, 4).status().message(),
            "bound canonical source is missing requested byte coverage");
  for (int device : {0, 1}) {
    // Each buffer is freed with its own device current, as it was allocated.
    const cuda::DeviceGuard guard(device);
    EXPECT_TRUE(cuda::free(buffers[device]).ok());
  }
}

// A publication subject is a binding value named by four fields: binding, layout, value and seal
// generation. All must match the registry's record at the time of the check, and the subject
// returned then holds the record itself.
TEST(BindingPublicationSubjectTest, NamesOnlyTheCurrentSealedValueAndKeepsItsMemory) {
  BindingRegistry registry;
  const std::string index = absl::StrCat("{", entry("a", 0, 8), "}");
  ASSERT_TRUE(
      registry.insert(daemon_binding("b", {{"s0", 8}}, {{"a", "s0", 0, 8}}, index, "xxxxxxxx"))
          .ok());
  // This reference matches the record that daemon_binding builds, as the successful check further
  // down shows. The cases start from it and spoil one field at a time.
  publication::v1::BindingValueRef ref;
  ref.set_binding_id("b");
  ref.set_binding_layout_id("layout-b");
  ref.set_binding_value_id("value-1");
  ref.set_seal_generation(1);
  struct Case {
    const char* name;
    void (*edit)(publication::v1::BindingValueRef&);
    const char* message;
  };
  // The layout, the value and the generation each have their own message. Generation 2 on an
  // unchanged value id is refused too, since a binding sealed again is a different subject even
  // under the same value id.
  const Case cases[] = {
      {"layout", [](auto& r) { r.set_binding_layout_id("other"); },
       "binding publication subject layout changed"},
      {"value", [](auto& r) { r.set_binding_value_id("value-0"); },
       "binding publication subject is no longer current"},
      {"generation", [](auto& r) { r.set_seal_generation(2); },
       "binding publication subject seal_generation changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one edit does not leak into the next.
    publication::v1::BindingValueRef changed = ref;
    c.edit(changed);
    EXPECT_EQ(ao::check_binding_publication_subject(&registry, changed).status().message(),
              c.message);
  }
  // A missing registry is answered with a status before the reference is looked at, because the
  // registry is an optional dependency of the closeouts.
  EXPECT_EQ(ao::check_binding_publication_subject(nullptr, ref).status().message(),
            "binding closeout requires BindingRegistry");
  // A binding the client owns, or one closed meanwhile, is no subject the daemon can publish.
  // Each edit takes the record's lock itself.
  BindingRegistry::RecordHandle record = *registry.find("b");
  using Record = BindingRegistry::Record;
  // These cases edit the one record in the registry, so each needs an undo. Without it the client
  // ownership set by the first case would still be there when the second one runs.
  const struct {
    const char* name;
    void (*edit)(Record&);
    void (*undo)(Record&);
    const char* message;
  } record_cases[] = {
      {"client_owned",
       [](Record& r) {
         absl::MutexLock lock(&r.mu);
         r.ownership = v2::BINDING_OWNERSHIP_CLIENT;
       },
       [](Record& r) {
         absl::MutexLock lock(&r.mu);
         r.ownership = v2::BINDING_OWNERSHIP_DAEMON;
       },
       "binding publication subject requires daemon-owned binding"},
      {"closed",
       [](Record& r) {
         absl::MutexLock lock(&r.mu);
         r.closed = true;
       },
       [](Record& r) {
         absl::MutexLock lock(&r.mu);
         r.closed = false;
       },
       "binding publication subject is closed"},
  };
  for (const auto& c : record_cases) {
    SCOPED_TRACE(c.name);
    c.edit(*record);
    // The check is called with no lock held here, since edit has already released the record's
    // mutex.
    EXPECT_EQ(ao::check_binding_publication_subject(&registry, ref).status().message(), c.message);
    c.undo(*record);
  }

  // With every edit undone the original reference is accepted again, which also shows that the
  // cases above failed for their own edit alone.
  absl::StatusOr<ao::BindingPublicationSubject> subject =
      ao::check_binding_publication_subject(&registry, ref);
  ASSERT_TRUE(subject.ok()) << subject.status();
  // Closed and erased meanwhile, the binding's memory stays while the subject holds it.
  ASSERT_TRUE(registry.close("b"));
  // The read goes through the spans the subject carries and asks the registry nothing, so it still
  // works after the binding was removed there.
  EXPECT_EQ(*ao::read_bound_canonical_range(subject->spans, 0, 8), "xxxxxxxx");
  {
    absl::MutexLock lock(&subject->record->mu);
    EXPECT_TRUE(subject->record->closed);
  }
  // There are two forms of a closed binding. One whose record is still registered with its closed
  // flag set is refused as closed, as above; one that close() has removed is not found at all.
  EXPECT_EQ(ao::check_binding_publication_subject(&registry, ref).status().code(),
            absl::StatusCode::kNotFound);
}

// Two canonical indexes describe the same identity when their parsed entries agree, in whatever
// order or spacing they are written. The label passed in third place goes into the message and
// plays no part in the comparison.
TEST(CanonicalFullIdentityTest, ComparesParsedEntries) {
  const std::string a = absl::StrCat("{", entry("x", 0, 4), ",", entry("y", 4, 4), "}");
  const std::string reordered = absl::StrCat("{ ", entry("y", 4, 4), " , ", entry("x", 0, 4), " }");
  // Equal texts are accepted without being parsed, which is why a string that is not JSON passes
  // here.
  EXPECT_TRUE(ao::check_canonical_full_identity("not json", "not json", "binding layout").ok());
  EXPECT_TRUE(ao::check_canonical_full_identity(a, reordered, "binding layout").ok());
  struct Case {
    std::string candidate;
    const char* message;
  };
  // The cases show the order of the checks. The total comes first: with y at 6 bytes the totals
  // are 10 and 8, and that is reported though y's entry differs too. Next comes the number of
  // tensors: a single x of 8 bytes has the right total but the wrong set. Entries are compared
  // after that, by the source's names, so z in place of y shows up as a missing y.
  const Case cases[] = {
      {absl::StrCat("{", entry("x", 0, 4), ",", entry("y", 4, 4, "torch.int8"), "}"),
       "canonical_full binding layout entry does not match source identity tensor=y"},
      {absl::StrCat("{", entry("x", 0, 4), ",", entry("y", 4, 6), "}"),
       "canonical_full binding layout index total size does not match source identity index"},
      {absl::StrCat("{", entry("x", 0, 8), "}"),
       "canonical_full binding layout tensor set does not match source identity index"},
      {absl::StrCat("{", entry("x", 0, 4), ",", entry("z", 4, 4), "}"),
       "canonical_full binding layout missing source tensor=y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ao::check_canonical_full_identity(a, c.candidate, "binding layout").message(),
              c.message);
  }
}

// The publication index gives every tensor its place in the storages laid one after another: s0
// takes bytes 0 to 100 and s1 bytes 100 to 150, so b lands at 100 + 0 = 100. The 7 given for s1 is
// a client mapping offset and must not shift that to 107.
TEST(BoundPublicationIndexTest, LaysStoragesEndToEndAndChecksThemFirst) {
  const std::string index = absl::StrCat("{", entry("a", 0, 100), ",", entry("b", 100, 50), "}");
  BindingRegistry::RecordHandle record =
      daemon_binding("b", {{"s0", 100}, {"s1", 50, 7}}, {{"a", "s0", 0, 100}, {"b", "s1", 0, 50}},
                     index, std::string(150, 'q'));
  // Held to the end of the test: build_bound_publication_index requires the lock, and the lines
  // below change the record under it.
  absl::MutexLock lock(&record->mu);
  absl::StatusOr<std::string> built = ao::build_bound_publication_index(*record);
  ASSERT_TRUE(built.ok()) << built.status();
  // The comparison is by entries, not by text, so the test does not depend on how the built index
  // is formatted.
  EXPECT_TRUE(ao::check_canonical_full_identity(index, *built, "binding publication layout").ok())
      << *built;
  // A bad storage is reported before any tensor is looked at.
  record->target_layout.mutable_storages(1)->set_storage_length(0);
  // Both faults are now present at once; the message that follows tells which of them is looked at
  // first.
  record->target_layout.mutable_offsets(0)->set_name("missing");
  EXPECT_EQ(ao::build_bound_publication_index(*record).status().message(),
            "storage_length must be non-zero");
  // The storage and the tensor name are still bad here, so this message shows that ownership is
  // checked before either.
  record->ownership = v2::BINDING_OWNERSHIP_CLIENT;
  EXPECT_EQ(ao::build_bound_publication_index(*record).status().message(),
            "bound publication index requires daemon-owned binding");
}

// A commit result carries its identity twice, inside the artifact id and as separate multihash
// fields, and the two must agree. The test then covers the index text used for registration and
// the rules for reusing an identity that was already sealed.
TEST(CommitIdentityTest, IdsAndIndexesMustAgree) {
  const std::string index = absl::StrCat("{", entry("a", 0, 8), "}");
  // The real hash of the index text is needed for the registration checks further down; the
  // identity table gets by with short made-up strings, as that check compares parts and hashes
  // nothing.
  const std::string index_hash = *common::compute_index_multihash(index, "");
  // Arguments are the artifact id, the index multihash and the data multihash. Each result gets
  // the same index text, which the identity check does not read.
  const auto commit = [&](std::string id, std::string ih, std::string dh) {
    CommitLeaseResult c;
    c.artifact_id = std::move(id);
    c.index_multihash = std::move(ih);
    c.data_multihash = std::move(dh);
    c.canonical_index_json = index;
    return c;
  };
  struct Case {
    CommitLeaseResult commit;
    const char* message;  // empty: accepted
  };
  // An mi2 id is cut at the first colon after its prefix: "mi2:i:d:e" has index part "i" and data
  // part "d:e". A cgid id has no parts to compare, so it passes without a data multihash, but an
  // index multihash is required for both kinds. Missing fields are reported before the form of the
  // id, and the index part before the data part.
  const Case identity[] = {
      {commit("mi2:i:d:e", "i", "d:e"), ""},  // the second colon stays in the data part
      {commit("cgid:x", "i", ""), ""},
      {commit("", "i", "d"), "commit result artifact_id is required"},
      {commit("mi2:i:d", "", "d"), "commit result index_multihash is required"},
      {commit("mi2:", "i", "d"),
       "artifact_id must be of form mi2:<index_multihash>:<data_multihash>"},
      {commit("mi2:i", "i", "d"),
       "artifact_id must be of form mi2:<index_multihash>:<data_multihash>"},
      {commit("mi2::d", "i", "d"), "artifact_id must include index and data multihash components"},
      {commit("mi2:i:", "i", "d"), "artifact_id must include index and data multihash components"},
      {commit("mi2:j:d", "i", "d"),
       "commit result artifact_id index_multihash does not match descriptor index_multihash"},
      {commit("mi2:i:d", "i", ""), "commit result data_multihash is required for mi2 artifact_id"},
      {commit("mi2:i:d", "i", "e"),
       "commit result artifact_id data_multihash does not match descriptor data_multihash"},
  };
  for (const Case& c : identity) {
    SCOPED_TRACE(c.commit.artifact_id);
    EXPECT_EQ(ao::check_commit_result_identity(c.commit).message(), c.message);
  }
  const CommitLeaseResult good = commit(absl::StrCat("mi2:", index_hash, ":d"), index_hash, "d");
  // The index text hashes to the value that the id and the index_multihash field both carry, so
  // all three agree.
  EXPECT_TRUE(ao::check_registration_canonical_index(index, good).ok());
  // The multihash is over the text: whitespace alone makes it another index.
  EXPECT_EQ(ao::check_registration_canonical_index(absl::StrCat(" ", index), good).message(),
            "registration canonical_index_json does not match closeout commit_result "
            "index_multihash");
  EXPECT_EQ(ao::check_registration_canonical_index("", good).message(),
            "registration canonical_index_json must not be empty");

  // The committed result keeps its mi2 id but loses its data multihash, and the new one gets a
  // data multihash its own id contradicts. The message below is about the missing hash, so the
  // committed side is checked first.
  CommitLeaseResult committed = good;
  committed.data_multihash.clear();
  CommitLeaseResult reminted = good;
  reminted.data_multihash = "other";
  // An empty committed data multihash accepts any new one, but both must be well formed.
  EXPECT_EQ(ao::check_same_binding_identity_reuse(committed, reminted).message(),
            "commit result data_multihash is required for mi2 artifact_id");
  committed.artifact_id = "cgid:sealed";
  reminted.artifact_id = "cgid:sealed";
  // Under a cgid id the missing data multihash is well formed, so the new value "other" is
  // accepted as a later addition to the same identity.
  EXPECT_TRUE(ao::check_same_binding_identity_reuse(committed, reminted).ok());
  // Index and data are unchanged from the accepted pair, so the different artifact id alone causes
  // the refusal.
  reminted.artifact_id = "cgid:other";
  EXPECT_EQ(ao::check_same_binding_identity_reuse(committed, reminted).message(),
            "same-binding closeout mutated artifact_id instead of reusing the sealed identity");

  CommitLeaseResult bare = good;
  bare.canonical_index_json.clear();
  // A committed identity is the one to be registered, so its own index is demanded even though the
  // new commit has a usable one. Falling back would register the reused artifact with an index it
  // was not sealed with.
  EXPECT_EQ(ao::select_registration_canonical_index(bare, good).status().message(),
            "same-binding seal reuse requires canonical_index_json on the reused seal identity");
  // Without a committed identity the new commit's index is the source, and the message changes to
  // say so.
  EXPECT_EQ(ao::select_registration_canonical_index(std::nullopt, bare).status().message(),
            "binding closeout requires canonical_index_json for GS registration");
  EXPECT_EQ(*ao::select_registration_canonical_index(std::nullopt, good), index);
}

// The closeouts' engine calls over tables the test fills.
class CloseoutEngine final : public ao::IAssemblySealStore {
 public:
  absl::StatusOr<ao::SealedAssembly> seal_assembly(
      std::string_view, bool, std::function<void(uint64_t, uint64_t)>) override {
    return absl::UnimplementedError("not used");
  }
  absl::StatusOr<ao::SealedAssembly> seal_assembly_from_cut(
      std::string_view, const ao::SealCutInput&, bool,
      std::function<void(uint64_t, uint64_t)>) override {
    return absl::UnimplementedError("not used");
  }
  // Counts the call before the lookup, so a lookup that finds nothing is counted as well. NotFound
  // is the answer on which publish_immutable_key goes on to write.
  absl::StatusOr<std::string> resolve_key_mapping(std::string_view key) override {
    ++resolves;
    auto it = keys.find(std::string(key));
    if (it == keys.end()) return absl::NotFoundError("key mapping not found");
    return it->second;
  }
  // Simulates the write and, when racing_writer is set, the other writer that replaces it at once.
  // The call still returns OK in that case, so the caller can learn of the loss only by resolving
  // the key again. An upsert_error leaves the table as it was, but the attempt is counted.
  absl::Status upsert_key_mapping(std::string_view key, std::string_view artifact_id) override {
    ++upserts;
    if (!upsert_error.ok()) return upsert_error;
    // A racing closeout's write lands right after ours.
    keys[std::string(key)] = racing_writer.empty() ? std::string(artifact_id) : racing_writer;
    return absl::OkStatus();
  }
  // Any id is known here; the descriptor echoes it, which lets a test tell which artifact the
  // closeout asked about.
  absl::StatusOr<common::v1::ArtifactDescriptor> get_artifact_descriptor(
      std::string_view artifact_id) override {
    common::v1::ArtifactDescriptor d;
    d.set_artifact_id(std::string(artifact_id));
    return d;
  }
  absl::StatusOr<std::string> get_canonical_index_json(std::string_view) override { return "{}"; }
  // Keeps the request, so that a test can check both what was expected of the manifest and whether
  // a preflight took place at all. The three values returned are fixed and turn up again in the
  // seal result.
  absl::StatusOr<ServingArtifactPreflightOutcome> preflight_serving_artifact(
      const ServingArtifactPreflightRequest& request) override {
    last_preflight = request;
    ServingArtifactPreflightOutcome outcome;
    outcome.serving_manifest_ref = "tensor:m";
    outcome.representation_contract_hash = "rch";
    outcome.serving_build_digest = "sbd";
    return outcome;
  }
  bool resident_on_gpu(std::string_view) override { return false; }
  bool resident_on_host(std::string_view) override { return false; }
  absl::StatusOr<ao::HeldReplicaSource> hold_gpu_replica(std::string_view) override {
    return absl::NotFoundError("none");
  }
  absl::Status materialize_on_host(std::string_view) override { return absl::OkStatus(); }
  bool has_gpu_devices() override { return false; }
  ViewMigration migrate_view(std::string_view, std::string_view, std::string_view,
                             std::string_view) override {
    return {};
  }
  std::vector<std::pair<std::string, absl::Status>> unload_replicas(std::string_view) override {
    return {};
  }

  std::map<std::string, std::string> keys;
  // When not empty, this artifact id ends up under whatever key is written next.
  std::string racing_writer;
  absl::Status upsert_error;
  int resolves = 0;
  int upserts = 0;
  // Stays empty until the first preflight, which is how the precomputed case proves that none was
  // made.
  std::optional<ServingArtifactPreflightRequest> last_preflight;
};

// Publication is resolve, write, resolve again. An existing mapping to the same artifact is
// success without a write, one to another artifact is AlreadyExists, and the second resolve
// catches a key that changed hands between the two steps.
TEST(ImmutableKeyTest, WritesOnceAndNeverReportsAKeyItDoesNotHold) {
  CloseoutEngine engine;
  EXPECT_EQ(ao::publish_immutable_key(engine, "", "mi2:a").message(),
            "immutable key must not be empty");
  EXPECT_EQ(ao::publish_immutable_key(engine, "k", "").message(),
            "immutable key publication requires artifact_id");
  ASSERT_TRUE(ao::publish_immutable_key(engine, "k", "mi2:a").ok());
  EXPECT_EQ(engine.keys.at("k"), "mi2:a");
  ASSERT_TRUE(ao::publish_immutable_key(engine, "k", "mi2:a").ok());  // idempotent
  // One write for two publications: the second found its own artifact under the key and stopped
  // there.
  EXPECT_EQ(engine.upserts, 1);
  absl::Status other = ao::publish_immutable_key(engine, "k", "mi2:b");
  EXPECT_EQ(other.code(), absl::StatusCode::kAlreadyExists);
  EXPECT_EQ(other.message(),
            "immutable key already points to a different artifact: key=k current=mi2:a "
            "requested=mi2:b");
  // Both saw no mapping and both wrote; the other writer's came last and holds the key.
  engine.racing_writer = "mi2:rival";
  absl::Status raced = ao::publish_immutable_key(engine, "fresh", "mi2:a");
  EXPECT_EQ(raced.code(), absl::StatusCode::kAlreadyExists);
  EXPECT_TRUE(absl::StrContains(raced.message(), "current=mi2:rival requested=mi2:a")) << raced;
  engine.racing_writer.clear();
  // The racing writer was cleared first, so this failure comes from the write alone. Its status is
  // handed on unchanged and not turned into AlreadyExists.
  engine.upsert_error = absl::AbortedError("key mapping conflict or error");
  EXPECT_EQ(ao::publish_immutable_key(engine, "third", "mi2:a").message(),
            "key mapping conflict or error");
}

// A representation closeout whose subject is an artifact that already exists, so validation goes
// through the engine's preflight and no binding is involved. Both durable keys are set, which lets
// a test see the order in which they are written.
v2::AssemblyCloseoutContract artifact_contract() {
  v2::AssemblyCloseoutContract c;
  c.set_kind(v2::ASSEMBLY_CLOSEOUT_KIND_REPRESENTATION_PUBLISH);
  c.set_source_version_key("source-key");
  c.set_serving_version_key("serving-key");
  v2::RepresentationPublishContract* p = c.mutable_representation_publish_contract();
  p->set_serving_manifest_ref("tensor:m");
  p->mutable_subject()->set_serving_artifact_id("mi2:serving");
  return c;
}

// Runs each closeout kind with nothing but an engine and compares the whole key table afterwards.
// The table shows which writes took place before a failure as well as those of a success.
TEST(CloseoutDispatchTest, PublishesTheContractsKeysInOrder) {
  ao::SealedAssembly sealed;
  sealed.sealed_artifact_id = "mi2:sealed";
  sealed.index_multihash = "i";
  sealed.data_multihash = "d";
  struct Case {
    const char* name;
    v2::AssemblyCloseoutContract contract;
    std::map<std::string, std::string> keys_before;
    absl::StatusCode code;
    std::map<std::string, std::string> keys_after;
    bool serving_set;
  };
  // Left at its defaults: a contract that names no key and no representation is valid and writes
  // nothing.
  v2::AssemblyCloseoutContract plain;
  v2::AssemblyCloseoutContract source_only;
  source_only.set_source_version_key("source-key");
  // Still a source-only contract, but with a serving field that has no meaning there. It is
  // refused before the source key is written, as its empty key table shows.
  v2::AssemblyCloseoutContract bad_source_only = source_only;
  bad_source_only.set_serving_manifest_ref("tensor:m");
  v2::AssemblyCloseoutContract rollout;
  rollout.set_kind(v2::ASSEMBLY_CLOSEOUT_KIND_ROLLOUT_GATED_PUBLISH);
  v2::AssemblyCloseoutContract unknown;
  // A number the enum does not name, as could arrive from a peer with a newer schema. It must
  // reach the error branch and not be treated as one of the known kinds.
  unknown.set_kind(static_cast<v2::AssemblyCloseoutKind>(77));
  // In the last case the source key is written first and the serving key then turns out to belong
  // to another artifact. The closeout fails, but the source key is not rolled back, so both keys
  // are in the table; has_serving_artifact stays false because that step did not finish.
  const Case cases[] = {
      {"no keys", plain, {}, absl::StatusCode::kOk, {}, false},
      {"source key", source_only, {}, absl::StatusCode::kOk, {{"source-key", "mi2:sealed"}}, false},
      {"serving field on source-only",
       bad_source_only,
       {},
       absl::StatusCode::kInvalidArgument,
       {},
       false},
      {"rollout", rollout, {}, absl::StatusCode::kUnimplemented, {}, false},
      {"unknown kind", unknown, {}, absl::StatusCode::kInternal, {}, false},
      {"representation",
       artifact_contract(),
       {},
       absl::StatusCode::kOk,
       {{"source-key", "mi2:sealed"}, {"serving-key", "mi2:serving"}},
       true},
      {"serving key held elsewhere: the source key stays",
       artifact_contract(),
       {{"serving-key", "mi2:older"}},
       absl::StatusCode::kAlreadyExists,
       {{"source-key", "mi2:sealed"}, {"serving-key", "mi2:older"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case, so that the call counters and the recorded preflight start
    // empty.
    CloseoutEngine engine;
    engine.keys = c.keys_before;
    ao::CloseoutDeps deps;
    deps.engine = &engine;
    v2::SealAssemblyResult result;
    const absl::Status status =
        ao::finalize_dependency_ready_closeout(deps, "", c.contract, sealed, std::nullopt, result);
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_EQ(engine.keys, c.keys_after);
    // The artifact is filled from the seal even when the closeout fails.
    EXPECT_EQ(result.artifact().artifact_id(), "mi2:sealed");
    EXPECT_EQ(result.artifact().id_kind(), common::v1::ARTIFACT_ID_KIND_MI2);
    // A caller can use this field to tell whether the serving step was completed, also when the
    // status is an error.
    EXPECT_EQ(result.has_serving_artifact(), c.serving_set);
    if (c.serving_set) {
      EXPECT_EQ(result.serving_artifact().artifact_id(), "mi2:serving");
      // The serving artifact existed before, so the closeout minted no identity for it.
      EXPECT_EQ(result.serving_execution_diagnostics().identity_mint_strategy(),
                v2::IDENTITY_MINT_STRATEGY_NOT_APPLICABLE);
      EXPECT_EQ(result.representation_contract_hash(), "rch");
      ASSERT_TRUE(engine.last_preflight.has_value());
      // The manifest must be present, while no build digest version is demanded, since the
      // contract does not state one.
      EXPECT_TRUE(engine.last_preflight->expectations.require_manifest);
      EXPECT_FALSE(
          engine.last_preflight->expectations.expected_serving_build_digest_version.has_value());
    }
    // A contract that ends without touching a key must not ask for one either. This covers the
    // plain contract and the three that are refused before any write.
    if (c.keys_before.empty() && c.keys_after.empty()) {
      EXPECT_EQ(engine.resolves, 0);
    }
  }
  // A precomputed result is taken as it is: no second preflight.
  CloseoutEngine engine;
  ao::CloseoutDeps deps;
  deps.engine = &engine;
  // Names a different artifact from the contract's "mi2:serving", so that the key written below
  // reveals which of the two was used.
  ao::RepresentationCloseoutResult precomputed;
  precomputed.serving_artifact.set_artifact_id("mi2:given");
  v2::SealAssemblyResult result;
  ASSERT_TRUE(ao::finalize_dependency_ready_closeout(deps, "", artifact_contract(), sealed,
                                                     precomputed, result)
                  .ok());
  EXPECT_FALSE(engine.last_preflight.has_value());
  // The serving key follows the validated result and not the subject in the contract.
  EXPECT_EQ(engine.keys.at("serving-key"), "mi2:given");
}

// The last two arguments say whether the closeout had a binding subject and whether the assembly
// was already sealed. With either one false the function returns OK before it looks at the client,
// which is why a null client passes in the first two calls.
TEST(WorkspaceSealBindingTest, WrittenOnlyAfterABindingCloseoutOfASealedAssembly) {
  EXPECT_TRUE(ao::publish_workspace_seal_binding(nullptr, "cgid:ws", "mi2:s", true, false).ok());
  EXPECT_TRUE(ao::publish_workspace_seal_binding(nullptr, "cgid:ws", "mi2:s", false, true).ok());
  // With both flags set the binding has to be written, so a missing client is now an error and not
  // a reason to skip.
  EXPECT_EQ(ao::publish_workspace_seal_binding(nullptr, "cgid:ws", "mi2:s", true, true).message(),
            "workspace seal binding publish requires Global Store client");
  auto client = std::make_shared<FakeGlobalStoreClient>();
  EXPECT_EQ(ao::publish_workspace_seal_binding(client, "", "mi2:s", true, true).message(),
            "workspace_assembly_id is required");
  ASSERT_TRUE(ao::publish_workspace_seal_binding(client, "cgid:ws", "mi2:s", true, true).ok());
  // The workspace is already bound to "mi2:s" from the line before. A second publication for
  // another artifact must report the conflict, or two closeouts could each believe that theirs is
  // the bound one.
  EXPECT_EQ(ao::publish_workspace_seal_binding(client, "cgid:ws", "mi2:t", true, true).message(),
            "workspace seal binding artifact changed while publishing the finalized closeout "
            "result");
}

// A cut with one live canonical slot and no views, so the seal input depends on the binding alone.
// The value id is a parameter because agreement between it and the record's current value is what
// the tests vary.
v2::AssemblyReadinessCut canonical_cut(const std::string& value_id) {
  v2::AssemblyReadinessCut cut;
  v2::AssemblyReadinessCutSlot* slot = cut.add_live_slots();
  slot->set_slot_id("__canonical_full__");
  slot->set_binding_id("b");
  slot->set_binding_value_id(value_id);
  return cut;
}

// Follows one record through the states it can be in between the cut and the seal. The steps build
// on each other: the source id set in the middle and the client ownership set later remain in
// force for the calls after them.
TEST(SealCutInputTest, TakesTheCanonicalBindingOnlyAsTheCutSawIt) {
  // With no canonical slot neither the registry nor the client is needed, and both are passed as
  // null.
  v2::AssemblyReadinessCut views_only;
  v2::AssemblyReadinessCutView* view = views_only.add_views();
  view->set_structural_view_id("v");
  view->set_view_size_bytes(8);
  view->add_canonical_ranges()->set_length(8);
  absl::StatusOr<ao::SealCutInput> input =
      ao::build_seal_cut_input(views_only, nullptr, nullptr, false);
  ASSERT_TRUE(input.ok()) << input.status();
  EXPECT_FALSE(input->canonical_full);
  EXPECT_TRUE(input->canonical_artifact_id.empty());
  EXPECT_TRUE(input->canonical_index_json.empty());
  EXPECT_TRUE(input->bound_canonical_spans.empty());
  ASSERT_EQ(input->structural_views.size(), 1u);
  // The cut gave no hash for the view. It stays absent and does not become an empty hash that the
  // seal might compare.
  EXPECT_FALSE(input->structural_views[0].view_data_hash.has_value());
  EXPECT_EQ(input->structural_views[0].canonical_ranges,
            (std::vector<std::pair<uint64_t, uint64_t>>{{0, 8}}));

  BindingRegistry registry;
  const std::string index = absl::StrCat("{", entry("a", 0, 8), "}");
  BindingRegistry::RecordHandle record =
      daemon_binding("b", {{"s0", 8}}, {{"a", "s0", 0, 8}}, index, "canon!!!");
  ASSERT_TRUE(registry.insert(record).ok());
  // The record holds "value-1" while the cut saw "value-0". The memory may have new contents by
  // now, so the input is refused and the newer bytes are not sealed in place of the older ones.
  EXPECT_EQ(ao::build_seal_cut_input(canonical_cut("value-0"), &registry, nullptr, false)
                .status()
                .message(),
            "canonical_full binding value changed after readiness cut");
  // An empty value id cannot prove which value the cut saw, so it counts as missing identity and
  // not as a changed value.
  EXPECT_EQ(ao::build_seal_cut_input(canonical_cut(""), &registry, nullptr, false)
                .status()
                .message(),
            "canonical_full slot is missing binding identity");

  // No committed identity, source id or value index: checked against its own target index.
  input = ao::build_seal_cut_input(canonical_cut("value-1"), &registry, nullptr, false);
  ASSERT_TRUE(input.ok()) << input.status();
  EXPECT_TRUE(input->canonical_full);
  EXPECT_EQ(input->canonical_index_json, index);
  ASSERT_EQ(input->bound_canonical_spans.size(), 1u);
  EXPECT_EQ(input->binding_keepalive, record);  // the seal's reads keep the memory

  // A source artifact whose index only the global store knows, and no client to ask.
  {
    absl::MutexLock lock(&record->mu);
    // From here on the record claims an origin, and its layout has to be proven against that
    // artifact's index before its bytes may be sealed under it.
    record->source_artifact_id = "mi2:source";
  }
  EXPECT_EQ(ao::build_seal_cut_input(canonical_cut("value-1"), &registry, nullptr, false)
                .status()
                .message(),
            "canonical_full source identity index lookup requires Global Store client");
  auto client = std::make_shared<FakeGlobalStoreClient>();
  common::v1::ArtifactDescriptor source;
  source.set_artifact_id("mi2:source");
  // The store's index has the same name, offset and length but another dtype, so this gets past
  // the lookup and fails in the comparison of entries.
  client->put_artifact_metadata(source, absl::StrCat("{", entry("a", 0, 8, "torch.int8"), "}"));
  EXPECT_EQ(ao::build_seal_cut_input(canonical_cut("value-1"), &registry, client, false)
                .status()
                .message(),
            "canonical_full binding layout entry does not match source identity tensor=a");

  // Held for a binding-subject closeout, the input is checked against the binding's publication
  // index and names no source artifact: the closeout mints the identity.
  input = ao::build_seal_cut_input(canonical_cut("value-1"), &registry, nullptr,
                                   /*holds_closeout_result=*/true);
  // The record still names the source and no client is given, yet the call succeeds: with a
  // closeout to follow, the source's index is not looked up.
  ASSERT_TRUE(input.ok()) << input.status();
  EXPECT_TRUE(input->canonical_artifact_id.empty());
  {
    absl::MutexLock lock(&record->mu);
    // build_bound_publication_index needs the record's lock, and build_seal_cut_input has returned
    // by now, so taking it here cannot block that call.
    EXPECT_EQ(input->canonical_index_json, *ao::build_bound_publication_index(*record));
  }
  EXPECT_EQ(input->bound_canonical_spans.size(), 1u);

  // A client-owned binding gives the seal no spans: it finds the canonical bytes itself.
  {
    absl::MutexLock lock(&record->mu);
    record->ownership = v2::BINDING_OWNERSHIP_CLIENT;
  }
  input = ao::build_seal_cut_input(canonical_cut("value-1"), &registry, nullptr, false);
  // The source id is still set and the client is null, so this success also shows that no source
  // index is looked up for a client-owned binding.
  ASSERT_TRUE(input.ok()) << input.status();
  EXPECT_TRUE(input->canonical_full);
  EXPECT_TRUE(input->bound_canonical_spans.empty());
  EXPECT_TRUE(input->canonical_artifact_id.empty());

  // Closed after the cut, the binding gives the seal nothing, though its value is the cut's.
  {
    absl::MutexLock lock(&record->mu);
    record->closed = true;
  }
  input = ao::build_seal_cut_input(canonical_cut("value-1"), &registry, nullptr, false);
  // The value id still matches, so the closed flag must be checked in its own right. The binding
  // is client-owned at this point, which shows that the flag counts for that kind too.
  EXPECT_EQ(input.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(input.status().message(), "canonical_full binding is closed");
}

// A binding committed in place is sealed under its committed identity, whatever source the
// record names: the committed artifact id (also for a closeout, which mints none then) and the
// committed index, checked against the binding's layout. A part the commit lacks comes from the
// record, and a missing index from the global store under the committed id.
TEST(SealCutInputTest, ACommittedBindingIsSealedUnderItsCommittedIdentity) {
  const std::string index = absl::StrCat("{", entry("a", 0, 8), "}");
  // Differs from the layout's index in the dtype alone, so the size and tensor set checks pass and
  // the entry comparison gives the refusal.
  const std::string contradicting = absl::StrCat("{", entry("a", 0, 8, "torch.int8"), "}");
  auto client = std::make_shared<FakeGlobalStoreClient>();
  common::v1::ArtifactDescriptor committed;
  committed.set_artifact_id("mi2:committed");
  // The store knows the committed artifact but not "mi2:source". A lookup made under the record's
  // source id would therefore fail in the case that takes its index from the store.
  client->put_artifact_metadata(committed, index);
  struct Case {
    const char* name;
    std::string artifact_id, index;  // of the commit
    bool closeout;
    bool with_client;
    std::string want_artifact_id;
    const char* refusal;  // nullptr: the input is built, with the committed index
  };
  // Id and index are filled in separately. In the fourth case the id comes from the commit and the
  // index is looked up under it; in the last the commit is present but both parts are empty, so
  // the record's source id is used and the lookup then lacks a client. In the closeout case the id
  // is kept, whereas an uncommitted binding would leave it empty.
  const Case cases[] = {
      {"committed id and index", "mi2:committed", index, false, false, "mi2:committed", nullptr},
      {"held for a closeout", "mi2:committed", index, true, false, "mi2:committed", nullptr},
      {"an index the layout contradicts", "mi2:committed", contradicting, false, false, "",
       "canonical_full binding layout entry does not match source identity tensor=a"},
      {"committed id alone: its index from the store", "mi2:committed", "", false, true,
       "mi2:committed", nullptr},
      {"neither: the record's source, which only the store knows", "", "", false, false, "",
       "canonical_full source identity index lookup requires Global Store client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindingRegistry registry;
    BindingRegistry::RecordHandle record =
        daemon_binding("b", {{"s0", 8}}, {{"a", "s0", 0, 8}}, index, "canon!!!");
    {
      absl::MutexLock lock(&record->mu);
      // Set in every case, so that a success proves the committed id was preferred to this one.
      record->source_artifact_id = "mi2:source";
      CommitLeaseResult commit;
      commit.artifact_id = c.artifact_id;
      commit.canonical_index_json = c.index;
      // The optional holds a value even when both strings are empty; what counts is the content of
      // each part, not whether a commit result exists.
      record->commit_lease_result = commit;
    }
    ASSERT_TRUE(registry.insert(record).ok());
    absl::StatusOr<ao::SealCutInput> input = ao::build_seal_cut_input(
        canonical_cut("value-1"), &registry, c.with_client ? client : nullptr, c.closeout);
    if (c.refusal != nullptr) {
      // Comparing the whole status covers the code and the message together.
      EXPECT_EQ(input.status(), absl::FailedPreconditionError(c.refusal));
      continue;
    }
    ASSERT_TRUE(input.ok()) << input.status();
    EXPECT_TRUE(input->canonical_full);
    EXPECT_EQ(input->canonical_artifact_id, c.want_artifact_id);
    EXPECT_EQ(input->canonical_index_json, index);
    EXPECT_EQ(input->bound_canonical_spans.size(), 1u);
    EXPECT_EQ(input->binding_keepalive, record);
  }
}

// A representation closeout whose subject is the value that daemon_binding creates. It sets no
// durable keys, so a test that uses it sees the effects of the binding publication alone.
v2::AssemblyCloseoutContract binding_contract(const std::string& manifest_ref) {
  v2::AssemblyCloseoutContract c;
  c.set_kind(v2::ASSEMBLY_CLOSEOUT_KIND_REPRESENTATION_PUBLISH);
  v2::RepresentationPublishContract* p = c.mutable_representation_publish_contract();
  p->set_serving_manifest_ref(manifest_ref);
  publication::v1::BindingValueRef* ref = p->mutable_subject()->mutable_binding_value();
  ref->set_binding_id("b");
  ref->set_binding_layout_id("layout-b");
  ref->set_binding_value_id("value-1");
  ref->set_seal_generation(1);
  return c;
}

// Validation resolves the manifest reference step by step: the form of the reference, the tensor's
// entry in the binding's index, its size, and then the bytes. The cases stop at the first three,
// and the last one has no subject at all.
TEST(RepresentationCloseoutTest, BindingManifestRefusalsComeBeforeAnyRead) {
  CloseoutEngine engine;
  BindingRegistry registry;
  const std::string index = absl::StrCat("{", entry("w", 0, 8), "}");
  ASSERT_TRUE(
      registry.insert(daemon_binding("b", {{"s0", 8}}, {{"w", "s0", 0, 8}}, index, "wwwwwwww"))
          .ok());
  EXPECT_EQ(ao::run_representation_publish_closeout(engine, &registry, binding_contract("file:m"))
                .status()
                .message(),
            "only tensor:<name> serving_manifest_ref carriers are supported in phase 1");
  absl::Status missing =
      ao::run_representation_publish_closeout(engine, &registry, binding_contract("tensor:m"))
          .status();
  // The reference is well formed but the binding has just the tensor w, so the artifact lacks
  // something it promises. That is data loss and not a bad request.
  EXPECT_EQ(missing.code(), absl::StatusCode::kDataLoss);
  EXPECT_EQ(missing.message(),
            "serving artifact is missing manifest tensor referenced by serving_manifest_ref: m");
  // A manifest tensor larger than any manifest is refused before its buffer is allocated.
  const uint64_t big = kMaxServingManifestBytes + 1;
  const std::string big_index = absl::StrCat("{", entry("m", 0, big), "}");
  BindingRegistry big_registry;
  ASSERT_TRUE(big_registry
                  .insert(daemon_binding("b", {{"s0", big}}, {{"m", "s0", 0, big}}, big_index,
                                         std::string(big, 'm')))
                  .ok());
  const absl::Status too_big =
      ao::run_representation_publish_closeout(engine, &big_registry, binding_contract("tensor:m"))
          .status();
  EXPECT_EQ(too_big.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(too_big.message(), absl::StrCat("serving manifest tensor exceeds ",
                                            kMaxServingManifestBytes, " bytes"));
  v2::AssemblyCloseoutContract no_subject = binding_contract("tensor:m");
  // Clears the subject but keeps the kind and the manifest reference, so the missing subject is
  // what gets reported.
  no_subject.mutable_representation_publish_contract()->clear_subject();
  EXPECT_EQ(
      ao::run_representation_publish_closeout(engine, &registry, no_subject).status().message(),
      "representation_publish closeout contracts require a serving publication subject");
}

// The good path of the validation: the manifest is read from device memory and its lineage
// compared with what the contract expects. Nothing is published at this stage, so the result still
// has no artifact id and no diagnostics.
TEST(RepresentationCloseoutTest, ABindingsManifestIsReadOutOfItsMemory) {
  const assembly_testing::ServingBinding serving = assembly_testing::serving_binding();
  BindingRegistry registry;
  ASSERT_TRUE(registry.insert(serving.record).ok());
  v2::AssemblyCloseoutContract contract = binding_contract(serving.manifest_ref);
  // The contract's hash and digest are expectations to be met by the manifest, not values that are
  // simply copied to the result; the changed digest at the end is refused for that reason.
  contract.mutable_representation_publish_contract()->set_representation_contract_hash("rch");
  contract.mutable_representation_publish_contract()->set_serving_build_digest("sbd");
  CloseoutEngine engine;
  absl::StatusOr<ao::RepresentationCloseoutResult> result =
      ao::run_representation_publish_closeout(engine, &registry, contract);
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(result->representation_contract_hash, "rch");
  EXPECT_EQ(result->serving_build_digest, "sbd");
  // The binding publication closeout names the serving artifact later.
  EXPECT_TRUE(result->serving_artifact.artifact_id().empty());
  EXPECT_FALSE(result->serving_execution_diagnostics.has_value());
  // The lineage is checked against the bytes the binding holds.
  contract.mutable_representation_publish_contract()->set_serving_build_digest("other");
  EXPECT_FALSE(ao::run_representation_publish_closeout(engine, &registry, contract).ok());
}

// A daemon-owned binding published in place through a lease-in-place manager over the simulated
// GPU.
class BindingPublicationTest : public ::testing::Test {
 protected:
  // The manager and the closeout dependencies share one client, so its call list and its replicas
  // show the work of both. The worker is registered here because a routable replica cannot be made
  // without it; tests of that failure swap in an identity of their own.
  void SetUp() override {
    client_->set_clock([] { return absl::FromUnixSeconds(1'700'000'000); });
    identity_.record_registration("worker-1", "node-1");
    layout::v1::LayoutSpec layout;
    layout.set_index_multihash("bindex");
    layout_id_ = *client_->put_layout_spec(layout, "{}", "{}");
    index_ = absl::StrCat("{", entry("w", 0, 8), "}");
    record_ = daemon_binding("b", {{"s0", 8}}, {{"w", "s0", 0, 8}}, index_, "weights!");
    ASSERT_TRUE(registry_.insert(record_).ok());
    lip_.set_global_store_client(client_);
    deps_.engine = &engine_;
    deps_.bindings = &registry_;
    deps_.lip_manager = &lip_;
    deps_.client = client_;
    deps_.identity = &identity_;
  }

  // Calls the publication step directly with an empty validation result. The binding has no tensor
  // m, and that does not matter here: the manifest was the business of the earlier validation, and
  // this step does not read it.
  absl::StatusOr<ao::RepresentationCloseoutResult> publish(uint64_t seal_generation = 1) {
    v2::AssemblyCloseoutContract contract = binding_contract("tensor:m");
    contract.mutable_representation_publish_contract()
        ->mutable_subject()
        ->mutable_binding_value()
        ->set_seal_generation(seal_generation);
    return ao::finalize_binding_publication_closeout(deps_, layout_id_, contract,
                                                     ao::RepresentationCloseoutResult());
  }
  // The published artifact as the binding's committed identity, as a seal of the binding would
  // have left it.
  void commit_published(const ao::RepresentationCloseoutResult& published) {
    absl::MutexLock lock(&record_->mu);
    CommitLeaseResult c;
    c.artifact_id = published.serving_artifact.artifact_id();
    c.index_multihash = published.serving_artifact.index_multihash();
    // The index is the one the record now holds for its current value. Reuse needs it, since a
    // committed identity without an index is refused.
    c.data_multihash = published.serving_artifact.data_multihash();
    c.canonical_index_json = record_->value_index_bytes;
    record_->commit_lease_result = c;
  }
  // Counts exact matches of the call name in the client's list, over the whole test and not since
  // the last publication.
  size_t calls(const std::string& name) const {
    size_t n = 0;
    for (const std::string& call : client_->calls()) n += call == name;
    return n;
  }

  CloseoutEngine engine_;
  BindingRegistry registry_;
  std::shared_ptr<FakeGlobalStoreClient> client_ = std::make_shared<FakeGlobalStoreClient>();
  std::shared_ptr<testing::FakeLipStore> lip_store_ = std::make_shared<testing::FakeLipStore>(64);
  RegionRegistry regions_{RegionRegistry::Options{}};
  // Built from the two members declared above it, so it must stay below them: members are
  // constructed in the order of their declaration.
  LipManager lip_{lip_store_, &regions_};
  WorkerIdentity identity_;
  // Holds plain pointers to the other members. A test may redirect one, for example to another
  // WorkerIdentity, as long as that object outlives the calls made through it.
  ao::CloseoutDeps deps_;
  std::string index_;
  std::string layout_id_;
  BindingRegistry::RecordHandle record_;
};

// A first publication hashes the memory and mints an mi2 id; a later one for the same value finds
// the lease already made and reuses it. The rest of the test breaks the conditions for reuse one
// by one.
TEST_F(BindingPublicationTest, MintsThenReusesTheSealedIdentity) {
  absl::StatusOr<ao::RepresentationCloseoutResult> minted = publish();
  ASSERT_TRUE(minted.ok()) << minted.status();
  const std::string artifact_id = minted->serving_artifact.artifact_id();
  EXPECT_TRUE(absl::StartsWith(artifact_id, "mi2:")) << artifact_id;
  EXPECT_EQ(minted->serving_execution_diagnostics->identity_mint_strategy(),
            v2::IDENTITY_MINT_STRATEGY_CLOSEOUT_MINT);
  // One round over the bytes to mint the identity; the reuse further down reports zero.
  EXPECT_EQ(minted->serving_execution_diagnostics->hash_rounds(), 1u);
  ASSERT_EQ(client_->replicas().size(), 1u);
  // The request id is made of a fixed prefix, the binding id, the value id and the seal
  // generation. A repeated closeout of the same sealed value therefore asks under the same id,
  // while a new generation gets another.
  EXPECT_EQ(client_->replicas()[0].client_request_id, "binding-publication-closeout:b:value-1:1");
  EXPECT_EQ(calls("attach_layout_to_artifact"), 1u);
  {
    absl::MutexLock lock(&record_->mu);
    // The record is switched to the published artifact and marked ready and verified together, so
    // a reader who takes the lock sees the new value as a whole.
    EXPECT_EQ(record_->serving_artifact_id, artifact_id);
    EXPECT_EQ(record_->state, v2::BINDING_STATE_READY_ARTIFACT);
    EXPECT_EQ(record_->verification_state, v2::BINDING_VALUE_VERIFICATION_STATE_VERIFIED);
  }
  commit_published(*minted);
  // The lease the first closeout made is found under the committed identity: nothing is hashed.
  absl::StatusOr<ao::RepresentationCloseoutResult> reused = publish();
  ASSERT_TRUE(reused.ok()) << reused.status();
  EXPECT_EQ(reused->serving_artifact.artifact_id(), artifact_id);
  EXPECT_EQ(reused->serving_execution_diagnostics->identity_mint_strategy(),
            v2::IDENTITY_MINT_STRATEGY_SEAL_REUSE);
  // The committed identity already vouches for the bytes, so the memory is not read again.
  EXPECT_EQ(reused->serving_execution_diagnostics->hash_rounds(), 0u);
  EXPECT_EQ(client_->replicas().back().client_request_id,
            "binding-publication-closeout:b:value-1:1");

  // A promoted lease of another owner is not the subject's: refused, the lease left as it was.
  {
    absl::MutexLock lock(&record_->mu);
    // The lease was made for the owner before this change. Reusing it would tie the publication to
    // a process that the subject no longer names.
    record_->owner_pid += 1;
  }
  EXPECT_EQ(publish().status().message(),
            "promoted binding lease owner_pid does not match closeout subject");
  // The key is the artifact id, an empty view id for the whole artifact, and device 0.
  EXPECT_TRUE(lip_.find_lease({artifact_id, "", 0}).has_value());
  {
    absl::MutexLock lock(&record_->mu);
    record_->owner_pid -= 1;
  }

  // The lease gone while the value already names the committed artifact: refused, none made.
  ASSERT_TRUE(lip_.revoke(lip_.find_lease({artifact_id, "", 0}).value().registration_id).ok());
  // A fresh mint is refused here because the value is already an mi2 artifact. A new lease would
  // hide that the committed one was lost.
  EXPECT_EQ(publish().status().message(),
            "binding value is already promoted to mi2 but its committed lease is missing");
  EXPECT_FALSE(lip_.find_lease({artifact_id, "", 0}).has_value());
}

// The binding sealed again over the lease a first closeout minted: the next closeout's own
// registration id names no lease. A refused lease leads to a revoke of that unused id, which
// answers NotFound and is logged; a failure after the lease was reused revokes nothing.
TEST_F(BindingPublicationTest, ARollbackRevokesOnlyTheCloseoutsOwnRegistration) {
  absl::StatusOr<ao::RepresentationCloseoutResult> minted = publish();
  ASSERT_TRUE(minted.ok()) << minted.status();
  const std::string artifact_id = minted->serving_artifact.artifact_id();
  commit_published(*minted);
  {
    absl::MutexLock lock(&record_->mu);
    // With generation 2 the closeout's own registration id ends in ":2", while the existing lease
    // was registered under ":1". The two can now be told apart, which they could not if the
    // generation had stayed the same.
    record_->seal_generation = 2;
    record_->owner_pid += 1;  // the lease is not the subject's any more
  }
  {
    common::memory::testing::LogCapture log;
    EXPECT_EQ(publish(/*seal_generation=*/2).status().message(),
              "promoted binding lease owner_pid does not match closeout subject");
    // The rollback's own failure is logged, and the caller still gets the refusal that caused it,
    // not the NotFound of the revoke.
    EXPECT_EQ(log.count("binding closeout rollback failed for registration_id="), 1);
    EXPECT_EQ(log.count("registration_id not found"), 1);
  }
  std::optional<LipLease> lease = lip_.find_lease({artifact_id, "", 0});
  ASSERT_TRUE(lease.has_value());
  // The first closeout's lease survives under its own id, so the rollback did not go by artifact
  // id.
  EXPECT_EQ(lease->registration_id, "binding-publication-closeout:b:value-1:1");

  {
    absl::MutexLock lock(&record_->mu);
    // With the owner restored the lease can be reused again, so the next failure has to come from
    // a later step.
    record_->owner_pid -= 1;
  }
  WorkerIdentity unregistered;
  // Replica registration needs a registered worker, and it comes after the lease was accepted.
  // That places the failure just where a rollback would be wrong, since this closeout made no
  // lease.
  deps_.identity = &unregistered;
  {
    common::memory::testing::LogCapture log;
    EXPECT_EQ(publish(/*seal_generation=*/2).status().code(), absl::StatusCode::kUnavailable);
    EXPECT_EQ(log.count("binding closeout rollback failed"), 0);
  }
  EXPECT_TRUE(lip_.find_lease({artifact_id, "", 0}).has_value());
  // Counting all leases also rules out an extra one left behind under the generation 2 id.
  EXPECT_EQ(lip_.census().leases, 1u);
}

// A promoted lease is reused only when it is the subject's whole mi2 artifact on its device and
// owner, over the closeout's own size and index; the first field that differs is named.
TEST(PromotedBindingLeaseTest, RefusesTheFirstFieldThatDiffers) {
  // Leaves index_multihash empty on purpose. A lease that passes every comparison then runs into
  // the missing field, and the final assertion uses that message as proof that it got so far.
  CommitLeaseResult committed;
  committed.artifact_id = "mi2:bindex:bdata";
  ao::BindingPublicationSubject subject;
  subject.device_ordinal = 0;
  subject.owner = {42, 1000};
  LipLease lease;
  lease.registration_id = "reg-1";
  lease.artifact_id = committed.artifact_id;
  lease.device_id = 0;
  lease.owner_pid = 42;
  lease.owner_start_time = 1000;
  lease.total_size = 8;
  lease.canonical_index_json = "{index}";
  struct Case {
    const char* name;
    void (*edit)(LipLease&);
    const char* message;
  };
  // Each case spoils one field of a lease that otherwise matches, so the message points to exactly
  // one check. Pid and start time are compared as one owner: pid 42 with start time 999 instead of
  // 1000 gets the same message as pid 7.
  const Case cases[] = {
      {"no_registration", [](LipLease& l) { l.registration_id.clear(); },
       "promoted binding lease is missing registration_id"},
      {"other_artifact", [](LipLease& l) { l.artifact_id = "mi2:other:x"; },
       "promoted binding lease artifact_id does not match sealed identity"},
      {"a_view", [](LipLease& l) { l.view_id = "v"; },
       "binding publication closeout requires a full-artifact promoted lease"},
      {"other_device", [](LipLease& l) { l.device_id = 1; },
       "promoted binding lease device_id does not match closeout subject"},
      {"other_owner", [](LipLease& l) { l.owner_pid = 7; },
       "promoted binding lease owner_pid does not match closeout subject"},
      // A process that died, under the pid the subject's owner holds now.
      {"dead_owner_under_the_same_pid", [](LipLease& l) { l.owner_start_time = 999; },
       "promoted binding lease owner_pid does not match closeout subject"},
      {"other_size", [](LipLease& l) { l.total_size = 9; },
       "promoted binding lease total_size does not match closeout layout"},
      {"cgid_lease", [](LipLease& l) { l.id_kind = 2; },
       "promoted binding lease is not a mi2 identity lease"},
      {"no_index", [](LipLease& l) { l.canonical_index_json.clear(); },
       "promoted binding lease is missing canonical index data"},
      {"other_index", [](LipLease& l) { l.canonical_index_json = "{other}"; },
       "promoted binding lease canonical index does not match closeout layout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Edits a copy, since the untouched lease is needed again after the loop.
    LipLease changed = lease;
    c.edit(changed);
    const absl::Status status =
        ao::check_promoted_binding_lease(changed, committed, subject, 8, "{index}");
    EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_EQ(status.message(), c.message);
  }
  // A lease that matches goes on to the check of the commit's identity.
  EXPECT_EQ(ao::check_promoted_binding_lease(lease, committed, subject, 8, "{index}").message(),
            "commit result index_multihash is required");
}

// Makes the publication fail at two points after its lease exists and checks that nothing stays
// behind. The first failure comes before the replica is registered and the second after it, so the
// second rollback has more to withdraw.
TEST_F(BindingPublicationTest, AFailureAfterTheCommitLeavesNoLeaseAndNoReplica) {
  // No worker id yet: the failure comes after the lease was committed and exported.
  WorkerIdentity unregistered;
  deps_.identity = &unregistered;
  absl::Status status = publish().status();
  EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable);
  EXPECT_TRUE(absl::StrContains(status.message(), "routable replicas require completed worker"));
  EXPECT_EQ(lip_.census().leases, 0u);

  // A barrier failing after the replica was registered: the revoke withdraws the replica too.
  deps_.identity = &identity_;
  // The barrier runs once the replica is registered and before the record is changed, which makes
  // it a handy place to fail or, as in the next test, to interfere.
  deps_.state_sync_barrier = [] {
    return absl::DeadlineExceededError("state sync barrier timed out");
  };
  EXPECT_EQ(publish().status().message(), "state sync barrier timed out");
  EXPECT_EQ(lip_.census().leases, 0u);
  // One withdrawal for two failed publications: the first had not registered a replica yet.
  EXPECT_EQ(calls("unregister_replica"), 1u);
  // The fake keeps withdrawn replicas in its list and marks them unavailable, so the test looks at
  // the flag and not at the size of the list.
  for (const auto& replica : client_->replicas())
    EXPECT_FALSE(replica.available) << replica.replica_id;
  {
    absl::MutexLock lock(&record_->mu);
    EXPECT_TRUE(record_->serving_artifact_id.empty());  // the record changes only at the end
  }
}

// The closeout works for some time without the record's lock, so before it writes the new value it
// must check that the subject is still the one it started from. A changed value id and a changed
// generation are told apart by their messages.
TEST_F(BindingPublicationTest, AValueChangedMeanwhileIsNotOverwritten) {
  struct Case {
    const char* name;
    void (*change)(BindingRegistry::Record&);
    const char* message;
  };
  // Each change takes the record's lock itself.
  const Case cases[] = {
      {"new_value",
       [](BindingRegistry::Record& r) {
         absl::MutexLock lock(&r.mu);
         r.binding_value_id = "value-2";
       },
       "binding publication subject changed during closeout finalization"},
      {"sealed_again",
       [](BindingRegistry::Record& r) {
         absl::MutexLock lock(&r.mu);
         r.seal_generation = 2;
       },
       "binding publication subject generation changed during closeout finalization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed_value;
    uint64_t changed_generation = 0;
    // Changes the record from inside the closeout. The change takes and releases the mutex before
    // the lock below, because absl::Mutex cannot be taken twice by one thread. For the same reason
    // the closeout must not hold the record's lock while it runs the barrier. The lambda refers to
    // locals of this iteration, so every case installs its own.
    deps_.state_sync_barrier = [&] {
      c.change(*record_);
      absl::MutexLock lock(&record_->mu);
      changed_value = record_->binding_value_id;
      changed_generation = record_->seal_generation;
      return absl::OkStatus();
    };
    EXPECT_EQ(publish().status().message(), c.message);
    // Taken after publish() has returned, since the barrier inside it needs the same mutex.
    absl::MutexLock lock(&record_->mu);
    EXPECT_EQ(record_->binding_value_id, changed_value);  // not overwritten
    EXPECT_EQ(record_->seal_generation, changed_generation);
    EXPECT_TRUE(record_->serving_artifact_id.empty());
    // Puts the record back to the value and generation that publish() names, or the next case
    // would be refused at the start and not at the end.
    record_->binding_value_id = "value-1";
    record_->seal_generation = 1;
  }
}

// A client that is present but not connected is treated like a missing one. The check comes before
// the lease is committed, so there is nothing to roll back.
TEST_F(BindingPublicationTest, NeedsAConnectedGlobalStore) {
  client_->set_connected(false);
  EXPECT_EQ(publish().status().message(),
            "binding subject finalization requires Global Store client");
  EXPECT_EQ(lip_.census().leases, 0u);
}

}  // namespace
}  // namespace marrowgate::daemon
