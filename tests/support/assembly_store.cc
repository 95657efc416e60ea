// The assembly tables of a scripted global store and a client's piece registration.

#include "tests/support/assembly_store.h"

#include <unistd.h>

#include <algorithm>
#include <memory>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/store/materialization/dataplane/view/view_op.h"
#include "core/store/runtime/metadata/view_id.h"
#include "grpcpp/client_context.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::testing {

namespace gs = ::marrowgate::global_store::v1;
namespace v2 = ::marrowgate::daemon::v2;
namespace cv1 = ::marrowgate::common::v1;

namespace {

// Whether `value` is one of `listed`; an empty list allows every value.
template <typename Strings>
bool allows(const Strings& listed, const std::string& value) {
  return listed.empty() || std::find(listed.begin(), listed.end(), value) != listed.end();
}

// Casting the code number straight across works because gRPC and absl number their canonical
// status codes alike, so a gRPC NOT_FOUND (5) becomes an absl one. The call name leads the message
// because register_piece makes three calls in a row and returns whichever status failed.
absl::Status from_grpc(const grpc::Status& status, const char* call) {
  if (status.ok()) return absl::OkStatus();
  return absl::Status(static_cast<absl::StatusCode>(status.error_code()),
                      absl::StrCat(call, ": ", status.error_message()));
}

}  // namespace

// Every handler that keeps state captures `this`, so this object has to outlive any call the store
// may still answer. The tables those handlers share with the put_ and read methods are touched
// only under mu_.
AssemblyStoreTables::AssemblyStoreTables(ScriptedServer& store) : store_(store) {
  store_.set_handler("UpdateAssemblyLayoutBinding", [this](const RecordedCall& call) {
    const auto& request = call.request_as<gs::UpdateAssemblyLayoutBindingRequest>();
    gs::UpdateAssemblyLayoutBindingResponse response;
    response.set_status(gs::STATUS_OK);
    response.mutable_binding()->set_assembly_id(request.assembly_id());
    response.mutable_binding()->set_layout_id(request.layout_id());
    // An update replaces the assembly's earlier binding but reports version 1 again, so the
    // version does not count rewrites.
    response.mutable_binding()->set_binding_version(1);
    absl::MutexLock lock(&mu_);
    layout_bindings_[request.assembly_id()] = response.binding();
    return ScriptedAnswer::ok(response);
  });
  store_.set_handler("GetAssemblyLayoutBinding", [this](const RecordedCall& call) {
    const auto& request = call.request_as<gs::GetAssemblyLayoutBindingRequest>();
    absl::MutexLock lock(&mu_);
    gs::GetAssemblyLayoutBindingResponse response;
    auto it = layout_bindings_.find(request.assembly_id());
    // A missing entry is reported in the response's own status field while the answer is still
    // built with ScriptedAnswer::ok. The other lookups below follow the same pattern.
    response.set_status(it == layout_bindings_.end() ? gs::STATUS_NOT_FOUND : gs::STATUS_OK);
    if (it != layout_bindings_.end()) *response.mutable_binding() = it->second;
    return ScriptedAnswer::ok(response);
  });
  store_.set_handler("ListAssemblySlotOccupancies", [this](const RecordedCall& call) {
    const auto& request = call.request_as<gs::ListAssemblySlotOccupanciesRequest>();
    absl::MutexLock lock(&mu_);
    gs::ListAssemblySlotOccupanciesResponse response;
    response.set_status(gs::STATUS_OK);
    // The table is keyed by attempt and slot together, so listing one attempt scans all entries
    // and filters. An attempt without entries gives STATUS_OK and an empty list, not NOT_FOUND.
    for (const auto& [key, occupancy] : occupancies_) {
      if (occupancy.attempt_id() != request.attempt_id()) continue;
      if (!allows(request.states(), occupancy.state())) continue;
      *response.add_occupancies() = occupancy;
    }
    return ScriptedAnswer::ok(response);
  });
  store_.set_handler("GetAssemblySlotOccupancy", [this](const RecordedCall& call) {
    const auto& request = call.request_as<gs::GetAssemblySlotOccupancyRequest>();
    absl::MutexLock lock(&mu_);
    gs::GetAssemblySlotOccupancyResponse response;
    auto it = occupancies_.find({request.attempt_id(), request.slot_id()});
    response.set_status(it == occupancies_.end() ? gs::STATUS_NOT_FOUND : gs::STATUS_OK);
    if (it != occupancies_.end()) *response.mutable_occupancy() = it->second;
    return ScriptedAnswer::ok(response);
  });
  store_.set_handler("UpsertAssemblySlotOccupancy", [this](const RecordedCall& call) {
    const auto& request = call.request_as<gs::UpsertAssemblySlotOccupancyRequest>();
    absl::MutexLock lock(&mu_);
    // The whole record is replaced without looking at the state it had, so fields left out of the
    // new occupancy are lost. A conditional change goes through UpdateAssemblySlotOccupancyState
    // instead.
    occupancies_[{request.occupancy().attempt_id(), request.occupancy().slot_id()}] =
        request.occupancy();
    gs::UpsertAssemblySlotOccupancyResponse response;
    response.set_status(gs::STATUS_OK);
    *response.mutable_occupancy() = request.occupancy();
    return ScriptedAnswer::ok(response);
  });
  store_.set_handler("UpdateAssemblySlotOccupancyState", [this](const RecordedCall& call) {
    const auto& request = call.request_as<gs::UpdateAssemblySlotOccupancyStateRequest>();
    absl::MutexLock lock(&mu_);
    gs::UpdateAssemblySlotOccupancyStateResponse response;
    auto it = occupancies_.find({request.attempt_id(), request.slot_id()});
    // This is a compare-and-set: the new state is written only if the present one is among
    // current_states, or if that list is empty. An occupancy in state "a" asked to move from "b"
    // stays in "a" and gets the same NOT_FOUND as an absent slot. Check and write share one lock,
    // so a racing update sees the state the earlier one left.
    if (it == occupancies_.end() || !allows(request.current_states(), it->second.state())) {
      response.set_status(gs::STATUS_NOT_FOUND);
      return ScriptedAnswer::ok(response);
    }
    it->second.set_state(request.state());
    response.set_status(gs::STATUS_OK);
    *response.mutable_occupancy() = it->second;
    return ScriptedAnswer::ok(response);
  });
  // The cut is echoed back and not stored, which is why this handler needs neither `this` nor the
  // lock.
  store_.set_handler("UpsertAssemblyReadinessCut", [](const RecordedCall& call) {
    gs::UpsertAssemblyReadinessCutResponse response;
    response.set_status(gs::STATUS_OK);
    *response.mutable_readiness_cut() =
        call.request_as<gs::UpsertAssemblyReadinessCutRequest>().readiness_cut();
    return ScriptedAnswer::ok(response);
  });
  gs::AttachLayoutToArtifactResponse attached;
  attached.set_status(gs::STATUS_OK);
  store_.answer_always("AttachLayoutToArtifact", ScriptedAnswer::ok(attached));
  store_.set_handler("WriteTensorProofCommitments", [](const RecordedCall& call) {
    const auto& request = call.request_as<gs::WriteTensorProofCommitmentsRequest>();
    gs::WriteTensorProofCommitmentsResponse response;
    response.set_status(gs::STATUS_OK);
    // The count is simply the number of commitments sent. Nothing is remembered, so sending the
    // same three twice reports three inserted both times.
    response.set_inserted(request.commitments_size());
    return ScriptedAnswer::ok(response);
  });
  store_.set_handler("UpdateArtifactViewState", [this](const RecordedCall& call) {
    const auto& request = call.request_as<gs::UpdateArtifactViewStateRequest>();
    // A view as listed has the fields of the view as written.
    gs::ViewInfo view;
    // Passing through the wire format matches fields by number, not by name, so the written and
    // the listed message must agree on field numbers and wire types.
    view.ParseFromString(request.view().SerializeAsString());
    absl::MutexLock lock(&mu_);
    views_[request.artifact_id()][view.view_id()] = view;
    gs::UpdateArtifactViewStateResponse response;
    response.set_status(gs::STATUS_OK);
    return ScriptedAnswer::ok(response);
  });
  store_.set_handler("ListViews", [this](const RecordedCall& call) {
    const auto& request = call.request_as<gs::ListViewsRequest>();
    absl::MutexLock lock(&mu_);
    gs::ListViewsResponse response;
    response.set_status(gs::STATUS_OK);
    // Indexing with an unknown artifact id adds an empty entry for it, so the answer is STATUS_OK
    // with no views. The lookup may therefore change the map and needs the lock as a write would.
    for (const auto& [id, view] : views_[request.artifact_id()]) *response.add_views() = view;
    return ScriptedAnswer::ok(response);
  });
  store_.set_handler("GetArtifactBinding", [this](const RecordedCall& call) {
    const auto& request = call.request_as<gs::GetArtifactBindingRequest>();
    absl::MutexLock lock(&mu_);
    gs::GetArtifactBindingResponse response;
    auto it = seal_bindings_.find(request.artifact_id());
    response.set_status(it == seal_bindings_.end() ? gs::STATUS_NOT_FOUND : gs::STATUS_OK);
    if (it != seal_bindings_.end()) *response.mutable_binding() = it->second;
    return ScriptedAnswer::ok(response);
  });
  store_.set_handler("UpsertArtifactBinding", [this](const RecordedCall& call) {
    const auto& request = call.request_as<gs::UpsertArtifactBindingRequest>();
    absl::MutexLock lock(&mu_);
    // The first binding for a source artifact wins. If x is bound to y and a later request binds x
    // to z, the table keeps y, and the caller gets y back with created false.
    auto [it, created] =
        seal_bindings_.try_emplace(request.binding().from_artifact_id(), request.binding());
    gs::UpsertArtifactBindingResponse response;
    response.set_status(gs::STATUS_OK);
    *response.mutable_binding() = it->second;
    response.set_created(created);
    return ScriptedAnswer::ok(response);
  });
  store_.set_handler("UpsertArtifactMetadata", [this](const RecordedCall& call) {
    const auto& request = call.request_as<gs::UpsertArtifactMetadataRequest>();
    absl::MutexLock lock(&mu_);
    // This is the table put_index fills too, and the latest write for an artifact replaces the one
    // before.
    indexes_[request.artifact_descriptor().artifact_id()] = request.canonical_index_data();
    gs::UpsertArtifactMetadataResponse response;
    response.set_status(gs::STATUS_OK);
    return ScriptedAnswer::ok(response);
  });
  // An index as published, else as a replica of the artifact registered it.
  store_.set_handler("GetArtifactIndexById", [this](const RecordedCall& call) {
    const auto& request = call.request_as<gs::GetArtifactIndexByIdRequest>();
    gs::GetArtifactIndexByIdResponse response;
    response.set_status(gs::STATUS_NOT_FOUND);
    {
      // The lock covers just the table lookup; the recorded calls scanned next come from the
      // store, not from state guarded by mu_.
      absl::MutexLock lock(&mu_);
      auto it = indexes_.find(request.artifact_id());
      if (it != indexes_.end()) {
        response.set_status(gs::STATUS_OK);
        response.set_tensor_index_data(it->second);
      }
    }
    for (const RecordedCall& c : store_.calls("RegisterReplica")) {
      const auto& r = c.request_as<gs::RegisterReplicaRequest>();
      // One test ends the scan in both cases: at once if the table had the index, or right after
      // the first registration that supplied one.
      if (response.status() == gs::STATUS_OK) break;
      // A registration without index data is passed over, so a later replica of the same artifact
      // can still supply it.
      if (r.artifact_id() != request.artifact_id() || !r.has_tensor_index_data()) continue;
      response.set_status(gs::STATUS_OK);
      response.set_tensor_index_data(r.tensor_index_data());
    }
    // Encoding and schema version are set even when the status is NOT_FOUND. They are the same
    // values register_piece sends with its index.
    response.set_encoding("json");
    response.set_schema_version("v3");
    return ScriptedAnswer::ok(response);
  });
  // A transport to the replica registered for the artifact (and view) asked for.
  store_.set_handler("RequestReplicaTransport", [this](const RecordedCall& call) {
    const auto& request = call.request_as<gs::RequestReplicaTransportRequest>();
    // Any kind other than VIEW counts as canonical, here and for the registered memory below.
    const bool view = request.requested_byte_space().kind() == cv1::BYTE_SPACE_KIND_VIEW;
    gs::RequestReplicaTransportResponse response;
    response.set_status(gs::STATUS_NOT_FOUND);
    for (const RecordedCall& c : store_.calls("RegisterReplica")) {
      const auto& r = c.request_as<gs::RegisterReplicaRequest>();
      const cv1::MemoryInfo& memory = r.mem_info();
      const bool of_view = memory.byte_space().kind() == cv1::BYTE_SPACE_KIND_VIEW;
      // Byte space ids are compared only for views. A canonical request matches on the artifact id
      // alone, and never gets a replica that was registered as a view.
      if (r.artifact_id() != request.artifact_id() || of_view != view ||
          (view && memory.byte_space().id() != request.requested_byte_space().id())) {
        continue;
      }
      response.set_status(gs::STATUS_OK);
      *response.mutable_remote_memory_info() = memory;
      // Only the counter needs the lock. It advances on a match alone, so each transport handed
      // out has its own id and a failed request uses none up.
      absl::MutexLock lock(&mu_);
      response.set_transport_id(absl::StrCat("transport-", ++transports_));
      response.set_route_kind(view ? gs::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW
                                   : gs::TRANSPORT_ROUTE_KIND_CANONICAL);
      if (view) {
        response.mutable_view_transport_metadata()->set_view_id(memory.byte_space().id());
        response.mutable_view_transport_metadata()->set_view_size_bytes(memory.memory_size());
      }
      // The first matching registration in the recorded order is used, so later replicas of the
      // same byte space are not offered.
      break;
    }
    return ScriptedAnswer::ok(response);
  });
  // Completion gets one fixed answer, whatever transport id it names, as no table of open
  // transports is kept.
  gs::CompleteReplicaTransportResponse completed;
  completed.set_status(gs::STATUS_OK);
  store_.answer_always("CompleteReplicaTransport", ScriptedAnswer::ok(completed));
}

// Seeds or overwrites an entry under the same key the RPC handlers use, so they see it as if it
// had been upserted.
void AssemblyStoreTables::put_occupancy(const gs::AssemblySlotOccupancy& occupancy) {
  absl::MutexLock lock(&mu_);
  occupancies_[{occupancy.attempt_id(), occupancy.slot_id()}] = occupancy;
}

// Returns a copy keyed by slot id, taken under the lock, so later calls do not change what the
// caller holds. An unknown attempt gives an empty map.
std::map<std::string, std::string> AssemblyStoreTables::occupancy_states(
    const std::string& attempt_id) const {
  absl::MutexLock lock(&mu_);
  std::map<std::string, std::string> out;
  for (const auto& [key, occupancy] : occupancies_) {
    if (key.first == attempt_id) out[key.second] = occupancy.state();
  }
  return out;
}

// An index put here takes precedence in GetArtifactIndexById over one that came with a replica
// registration.
void AssemblyStoreTables::put_index(const std::string& artifact_id,
                                    const std::string& canonical_index) {
  absl::MutexLock lock(&mu_);
  indexes_[artifact_id] = canonical_index;
}

// Each tensor is one-dimensional with one byte per element, so its size in bytes is also its
// shape, with stride 1. A piece t at offset 4 with size 8 becomes
// "t":[4,8,[8],[1],"torch.uint8",0]. Names are written as they are, so they must need no JSON
// escaping. No pieces give an empty object.
std::string uint8_canonical_index(const std::vector<AssemblyPiece>& pieces) {
  std::string out = "{";
  for (const AssemblyPiece& piece : pieces) {
    // Only the opening brace is present before the first entry, so a length above 1 means a comma
    // is due.
    absl::StrAppend(&out, out.size() > 1 ? "," : "", "\"", piece.tensor, "\":[", piece.offset,
                    ",", piece.size, ",[", piece.size, "],[1],\"torch.uint8\",0]");
  }
  return out + "}";
}

// Derives the id from one narrow over the whole tensor, the same operation register_piece sends,
// so the two must be changed together. The narrow is relative to the tensor, which is why
// piece.offset plays no part. If the computation fails, the result is an empty string and the
// reason is dropped.
std::string piece_view_id(const AssemblyPiece& piece, const std::string& canonical_index) {
  namespace view = ::marrowgate::store::materialization::view;
  const view::ViewOpsByTensor ops{{piece.tensor, {view::make_narrow_op(0, 0, piece.size)}}};
  absl::StatusOr<std::string> id = view::compute_view_id_from_ops(ops, canonical_index);
  return id.ok() ? *id : std::string();
}

// Registers one piece in three steps, begin, feed and commit, tied together by the registration id
// that begin returns. The first step to fail ends the sequence with its status. `bytes` is asked
// for ranges counted from the start of the piece, not of the artifact, and feed_bytes must be
// above zero because the feed loop advances by it.
absl::StatusOr<std::string> register_piece(
    v2::StoreDaemonService::Stub& stub, const std::string& assembly_id,
    const std::string& canonical_index, uint64_t canonical_size, const AssemblyPiece& piece,
    const std::function<std::string(uint64_t view_offset, uint64_t length)>& bytes,
    uint64_t feed_bytes) {
  v2::BeginRegisterArtifactRequest begin;
  begin.set_device_id(0);
  // The total here is the size of the piece alone; the size of the whole artifact goes into the
  // view options as canonical_size_bytes.
  begin.set_total_size(piece.size);
  begin.set_owner_pid(getpid());
  begin.set_client_artifact_id(assembly_id);
  begin.mutable_tensor_index_data()->set_data(canonical_index);
  begin.mutable_tensor_index_data()->set_schema_version("v3");
  begin.mutable_tensor_index_data()->set_encoding("json");
  // Calling the mutable accessor marks this submessage as present though it stays empty; without
  // the call the field would be unset.
  begin.mutable_coalesced();
  v2::ViewRegistrationOptions* view = begin.mutable_view();
  cv1::NarrowOp* whole =
      (*view->mutable_spec()->mutable_tensors())[piece.tensor].add_ops()->mutable_narrow();
  whole->set_dim(0);
  whole->set_length(piece.size);
  view->add_tensor_names(piece.tensor);
  view->set_placement(v2::TRANSFORM_PLACEMENT_SERVER);
  view->set_canonical_size_bytes(canonical_size);
  view->set_registration_kind(v2::VIEW_REGISTRATION_KIND_PIECE);
  v2::BeginRegisterArtifactResponse begun;
  {
    // A ClientContext can serve only one RPC, so each of the three calls has its own.
    grpc::ClientContext context;
    absl::Status status = from_grpc(stub.BeginRegisterArtifact(&context, begin, &begun),
                                    "BeginRegisterArtifact");
    if (!status.ok()) return status;
  }
  {
    grpc::ClientContext context;
    v2::FeedRegisterArtifactStreamResponse fed;
    std::unique_ptr<grpc::ClientWriter<v2::FeedRegisterArtifactStreamRequest>> writer =
        stub.FeedRegisterArtifactStream(&context, &fed);
    // The last chunk is cut to what remains: a piece of 10 bytes with feed_bytes 4 goes out as
    // offsets 0, 4 and 8 with lengths 4, 4 and 2. A piece of size zero sends no chunk.
    for (uint64_t at = 0; at < piece.size; at += feed_bytes) {
      v2::FeedRegisterArtifactStreamRequest chunk;
      chunk.set_registration_id(begun.registration_id());
      chunk.mutable_view_chunk()->set_view_offset(at);
      chunk.mutable_view_chunk()->set_data(bytes(at, std::min(feed_bytes, piece.size - at)));
      // A false result means the stream is already broken. Leaving the loop instead of returning
      // lets Finish below deliver the actual reason.
      if (!writer->Write(chunk)) break;
    }
    // Closing the writing side tells the server that no more chunks follow; Finish then waits for
    // its final status.
    writer->WritesDone();
    absl::Status status = from_grpc(writer->Finish(), "FeedRegisterArtifactStream");
    if (!status.ok()) return status;
  }
  v2::CommitRegisteredArtifactRequest commit;
  // Commit is reached only after the feed stream finished with an OK status.
  commit.set_registration_id(begun.registration_id());
  v2::CommitRegisteredArtifactResponse committed;
  grpc::ClientContext context;
  absl::Status status = from_grpc(stub.CommitRegisteredArtifact(&context, commit, &committed),
                                  "CommitRegisteredArtifact");
  if (!status.ok()) return status;
  // The id comes from the daemon's commit response and is not computed here, so a test can compare
  // it with piece_view_id.
  return committed.view_id();
}

}  // namespace marrowgate::testing
