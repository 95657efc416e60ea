// The scripted server replaces the handler of every method of the generated service classes with
// one raw (ByteBuffer) callback handler, so a single code path records and answers all calls.
// Requests are parsed into the generated message of the method's input type; answers carry their
// response already serialised. Delayed answers wait on their own thread until the delay ends, the
// call is cancelled, or the server stops; the thread finishes the call and touches nothing of it
// afterwards.

#include "tests/support/scripted_server.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "core/common/os_random.h"
#include "glog/logging.h"
#include "google/protobuf/descriptor.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/global_store/v1/global_store.grpc.pb.h"
#include "marrowgate/memory_tier/v1/memory_tier.grpc.pb.h"
#include "marrowgate/node_agent/v1/node_agent.grpc.pb.h"

namespace marrowgate::testing {

namespace gs = ::marrowgate::global_store::v1;
namespace mt = ::marrowgate::memory_tier::v1;
namespace na = ::marrowgate::node_agent::v1;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;

// The message is serialised at once, so the caller may change or drop it afterwards. Its type name
// travels with the bytes so that fill_ can check it against the method's output type.
ScriptedAnswer ScriptedAnswer::ok(const Message& response, absl::Duration delay) {
  ScriptedAnswer answer;
  answer.response = response.SerializeAsString();
  answer.response_type = response.GetDescriptor()->full_name();
  answer.delay = delay;
  return answer;
}

// Neither response bytes nor a type name are set, because fill_ returns a failed status before it
// looks at them.
ScriptedAnswer ScriptedAnswer::error(grpc::StatusCode code, std::string message) {
  ScriptedAnswer answer;
  answer.status = grpc::Status(code, std::move(message));
  return answer;
}

// A missing header and one with an empty value both give an empty string. gRPC delivers metadata
// keys in lower case, so `key` has to be lower case to match.
std::string RecordedCall::header(std::string_view key) const {
  auto it = metadata.find(std::string(key));
  return it == metadata.end() ? std::string() : it->second;
}

// Holds the server and all its state. Services are added first, then handlers that resolve method
// names, then start() opens the port; from then on the method tables are read without a lock.
// Scripts and recorded calls are guarded by mu_, the stateful tables by state_mu_.
class ScriptedServer::Core {
 public:
  // Each Method is held through a unique_ptr, so its address stays the same when the table that
  // owns it rehashes. Service handlers and delay threads keep that address.
  struct Method {
    std::string path;
    const MethodDescriptor* descriptor = nullptr;
  };

  // Ids are incremented before use, hence the minus one: with first_worker 1 the first id is
  // "worker-1". The value is read from options_, not from the moved-from parameter, which works
  // because options_ is declared ahead of next_worker_.
  explicit Core(ScriptedServer::Options options)
      : options_(std::move(options)), next_worker_(options_.first_worker - 1) {}

  // The order matters. Setting stopping_ first wakes the delayed answers, and Shutdown then waits
  // for the outstanding calls to finish; without the flag it would sit out their full delays. Once
  // it returns no handler can start another thread, so the swap below collects them all.
  ~Core() {
    {
      absl::MutexLock lock(&mu_);
      stopping_ = true;
    }
    // The server is null when start() failed or was never called; there are no calls to wait for
    // then.
    if (server_ != nullptr) server_->Shutdown();
    std::vector<std::thread> threads;
    {
      absl::MutexLock lock(&mu_);
      threads.swap(delay_threads_);
    }
    for (std::thread& t : threads) t.join();
  }

  // Registers the methods of one generated service class and replaces their handlers.
  template <typename Generated>
  void add_service() {
    // Deriving from the generated service gives access to MarkMethodRawCallback, a protected
    // member of grpc::Service, and keeps the generated method list that it indexes.
    class Service final : public Generated::Service {
     public:
      Service(Core* core, const std::vector<const Method*>& methods) {
        // The index must equal the method's position in the service descriptor, since the
        // generated base registers its methods in that order. Streaming methods are therefore
        // skipped in the loop and not left out of the vector.
        for (size_t i = 0; i < methods.size(); ++i) {
          const Method* method = methods[i];
          // Streaming methods keep the generated handler, which answers UNIMPLEMENTED.
          if (method->descriptor->client_streaming() || method->descriptor->server_streaming()) {
            continue;
          }
          // gRPC takes ownership of the handler allocated here. The handler holds plain pointers
          // to the core and the method, which stay valid because ~Core shuts the server down
          // before its members are destroyed.
          this->MarkMethodRawCallback(
              static_cast<int>(i),
              new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                  [core, method](grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                 grpc::ByteBuffer* response) {
                    return core->handle_(*method, ctx, request, response);
                  }));
        }
      }
    };
    // The lookup works on the descriptors linked into the binary, so one template serves any
    // generated service without a list of its methods.
    const google::protobuf::ServiceDescriptor* service =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
            Generated::service_full_name());
    CHECK(service != nullptr) << Generated::service_full_name();
    std::vector<const Method*> methods;
    for (int i = 0; i < service->method_count(); ++i) {
      auto method = std::make_unique<Method>();
      method->descriptor = service->method(i);
      // This is the form gRPC uses on the wire, a slash, the package-qualified service, a slash
      // and the method. Recorded calls and scripts are keyed by it.
      method->path = absl::StrCat("/", service->full_name(), "/", service->method(i)->name());
      methods.push_back(method.get());
      // A method can be named in three ways, for example by its full path, as
      // "ClusterRuntimeService/RegisterWorker" or as plain "RegisterWorker".
      add_alias_(absl::StrCat(service->name(), "/", method->descriptor->name()), method->path);
      add_alias_(method->descriptor->name(), method->path);
      methods_[method->path] = std::move(method);
    }
    services_.push_back(std::make_unique<Service>(this, methods));
  }

  // Has to follow the last add_service, since services cannot join a running server. With port 0
  // in the options the system picks a free port, and gRPC writes the chosen one to `port` during
  // BuildAndStart.
  absl::Status start() {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort(absl::StrCat("127.0.0.1:", options_.port),
                             grpc::InsecureServerCredentials(), &port);
    // The builder and the server keep plain pointers to the services; services_ remains their
    // owner.
    for (auto& service : services_) builder.RegisterService(service.get());
    server_ = builder.BuildAndStart();
    if (server_ == nullptr || port == 0) {
      return absl::UnavailableError("scripted server did not start on 127.0.0.1");
    }
    address_ = absl::StrCat("127.0.0.1:", port);
    return absl::OkStatus();
  }

  const std::string& address() const { return address_; }

  // A wrong name aborts the test process instead of returning an error, so a typing mistake in a
  // test cannot pass for a method that was never called. A leading slash marks a full path, which
  // skips the aliases and so cannot be ambiguous.
  const Method& resolve(std::string_view name) const {
    std::string path(name);
    if (!path.starts_with("/")) {
      auto alias = aliases_.find(path);
      CHECK(alias != aliases_.end()) << "scripted server: unknown method " << name;
      CHECK(!alias->second.empty()) << "scripted server: ambiguous method " << name;
      path = alias->second;
    }
    auto it = methods_.find(path);
    CHECK(it != methods_.end()) << "scripted server: unknown method " << name;
    return *it->second;
  }

  // The copies go behind answers already queued, and each call uses up one. Queueing A twice and
  // then B once answers A, A, B, after which the constant answer or the handler takes over.
  void script(const Method& method, ScriptedAnswer answer, int times) {
    absl::MutexLock lock(&mu_);
    for (int i = 0; i < times; ++i) scripts_[method.path].queue.push_back(answer);
  }

  // Replaces an earlier constant answer but leaves the queue alone, so queued answers are still
  // given first.
  void answer_always(const Method& method, ScriptedAnswer answer) {
    absl::MutexLock lock(&mu_);
    scripts_[method.path].sticky = std::move(answer);
  }

  // The handler is asked only when the queue is empty and no constant answer is set. Since nothing
  // here clears a constant answer, one set for the same method hides the handler for good. A
  // handler a test sets replaces the stateful one.
  void set_handler(const Method& method, Handler handler) {
    absl::MutexLock lock(&mu_);
    scripts_[method.path].handler = std::move(handler);
  }

  // Returns copies in order of recording, so callers can go through them without a lock while new
  // calls arrive. A null method selects the calls of all methods.
  std::vector<RecordedCall> calls(const Method* method) const {
    absl::MutexLock lock(&mu_);
    std::vector<RecordedCall> out;
    for (const RecordedCall& call : calls_) {
      if (method == nullptr || call.method == method->path) out.push_back(call);
    }
    return out;
  }

  // Counts from the start of the server, not from the moment of waiting, so calls that came
  // earlier count and a count of 0 is met at once. Returns false when the timeout passes first.
  bool wait_for(const Method& method, size_t count, bool cancelled, absl::Duration timeout) const {
    // absl::Mutex evaluates the condition again when another thread releases mu_, so code that
    // records or cancels a call need not signal anything.
    auto reached = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      size_t n = 0;
      for (const RecordedCall& call : calls_) {
        if (call.method == method.path && (!cancelled || call.cancelled)) ++n;
      }
      return n >= count;
    };
    absl::MutexLock lock(&mu_);
    return mu_.AwaitWithTimeout(absl::Condition(&reached), timeout);
  }

  // Stateful tables; their own lock, so that handlers never run under mu_.
  void install_stateful_handlers();
  // Sets the generation exactly as given, also for an existing key, whereas the RPC handlers count
  // it up by one.
  void put_key_mapping(std::string key, std::string artifact_id, uint64_t generation) {
    absl::MutexLock lock(&state_mu_);
    key_mappings_[std::move(key)] = KeyMapping{std::move(artifact_id), generation};
  }
  std::map<std::string, KeyMapping> key_mappings() const {
    absl::MutexLock lock(&state_mu_);
    return key_mappings_;
  }
  // Released and expired leases are included, because entries are not erased from this table.
  std::map<uint64_t, ShardLease> shard_leases() const {
    absl::MutexLock lock(&state_mu_);
    return shard_leases_;
  }
  // Refusals add up: asking for 2 and later for 1 more, with none used in between, refuses the
  // next three keepalives of the shard.
  void refuse_shard_lease_keepalives(uint64_t shard_id, int times) {
    absl::MutexLock lock(&state_mu_);
    refused_keepalives_[shard_id] += times;
  }
  void lapse_shard_lease(uint64_t shard_id) {
    absl::MutexLock lock(&state_mu_);
    auto it = shard_leases_.find(shard_id);
    // The minimum keeps a lease that has already expired from being moved forward. A lease counts
    // as live only while its expiry is later than now, so with the clock at 100 s an expiry of 130
    // s becomes 100 s and the lease is dead at once, even if the clock stands still.
    if (it != shard_leases_.end()) it->second.expires_at = std::min(it->second.expires_at, now_());
  }

 private:
  // The three sources of an answer for one method, in the order handle_ tries them: the queue,
  // then the constant answer, then the handler.
  struct Script {
    std::deque<ScriptedAnswer> queue;
    std::optional<ScriptedAnswer> sticky;
    Handler handler;
  };

  // Stands for a call whose answer is still waiting. It is allocated with new and deletes itself
  // in OnDone, the last callback gRPC makes on it.
  class DelayedReactor final : public grpc::ServerUnaryReactor {
   public:
    explicit DelayedReactor(Core* core) : core_(core) {}
    // Only raises the flag. The delay thread sees it and makes the one Finish call, so
    // cancellation and the end of the delay cannot both finish the call.
    void OnCancel() override {
      absl::MutexLock lock(&core_->mu_);
      cancelled_ = true;
    }
    void OnDone() override { delete this; }

    Core* const core_;
    bool cancelled_ = false;  // guarded by core_->mu_
  };

  // Adapts a typed function to a Handler that answers with an OK status. The check on the input
  // type stops a request type paired with the wrong RPC when the handler is installed; the
  // response type is compared later, in fill_, on each call.
  template <typename Request, typename Response>
  void stateful_(std::string_view rpc, std::function<Response(const Request&)> answer) {
    const Method& method = resolve(rpc);
    CHECK_EQ(method.descriptor->input_type(), Request::descriptor());
    set_handler(method, [answer = std::move(answer)](const RecordedCall& call) {
      return ScriptedAnswer::ok(answer(call.request_as<Request>()));
    });
  }

  void add_alias_(std::string alias, const std::string& path) {
    auto [it, inserted] = aliases_.emplace(std::move(alias), path);
    // An emptied alias stays in the table, so a third method of the same name finds it and leaves
    // it ambiguous. Repeating the same path changes nothing.
    if (!inserted && it->second != path) it->second.clear();  // ambiguous
  }

  // Runs for each unary call: it parses the request, records it, picks an answer and then finishes
  // the call at once or hands it to a delay thread. The returned reactor is how gRPC learns the
  // outcome.
  grpc::ServerUnaryReactor* handle_(const Method& method, grpc::CallbackServerContext* ctx,
                                    const grpc::ByteBuffer* request, grpc::ByteBuffer* response) {
    RecordedCall call;
    call.method = method.path;
    call.arrival = absl::Now();
    for (const auto& [key, value] : ctx->client_metadata()) {
      call.metadata.emplace(std::string(key.data(), key.size()),
                            std::string(value.data(), value.size()));
    }
    // gRPC reports a call without a deadline as the largest time point. Leaving the field
    // untouched keeps that case apart from a real deadline.
    if (ctx->deadline() != std::chrono::system_clock::time_point::max()) {
      call.deadline = absl::FromChrono(ctx->deadline());
    }
    // The message is created from the method's descriptor, so it has the generated type that
    // request_as later asks for.
    std::unique_ptr<Message> parsed(google::protobuf::MessageFactory::generated_factory()
                                        ->GetPrototype(method.descriptor->input_type())
                                        ->New());
    // Deserialising consumes its buffer and the request is const, so a copy is given to it.
    grpc::ByteBuffer copy(*request);
    grpc::Status parse_status =
        grpc::GenericDeserialize<grpc::ProtoBufferReader, Message>(&copy, parsed.get());
    // A request that does not parse is refused before it is recorded, so it neither shows up in
    // calls() nor uses up a queued answer.
    if (!parse_status.ok()) {
      grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
      reactor->Finish(parse_status);
      return reactor;
    }
    call.request = std::move(parsed);

    // The delay thread later marks the call through this index. A pointer would not do, as calls_
    // may reallocate while it grows; the index stays right because calls are only appended.
    size_t index = 0;
    std::optional<ScriptedAnswer> answer;
    Handler handler;
    {
      // Recording the call and taking its answer happen under one lock, so when calls arrive
      // together the order of the record is also the order in which queued answers are handed out.
      absl::MutexLock lock(&mu_);
      index = calls_.size();
      // The call is recorded before it is answered. A handler therefore finds the current call in
      // calls(), and wait_for can return before the client has its response.
      calls_.push_back(call);
      Script& script = scripts_[method.path];
      if (!script.queue.empty()) {
        answer = std::move(script.queue.front());
        script.queue.pop_front();
      } else if (script.sticky.has_value()) {
        answer = script.sticky;
      } else {
        // The handler is copied so that it can run after the lock is released, even if a test
        // replaces it meanwhile.
        handler = script.handler;
      }
    }
    // The handler runs without mu_. It may call calls() on the same server, which would deadlock
    // under the lock because absl::Mutex is not reentrant.
    if (!answer.has_value()) {
      answer = handler ? handler(call)
                       : ScriptedAnswer::error(grpc::StatusCode::UNIMPLEMENTED,
                                               absl::StrCat(method.path, " is not scripted"));
    }
    // An answer without delay needs no thread. The context owns the default reactor, so nothing
    // has to be deleted.
    if (answer->delay <= absl::ZeroDuration()) {
      grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
      reactor->Finish(fill_(method, *answer, response));
      return reactor;
    }
    auto* reactor = new DelayedReactor(this);
    // Held while the thread is added to delay_threads_. The new thread begins by taking the same
    // lock, so it cannot go on before it is in the list that the destructor joins.
    absl::MutexLock lock(&mu_);
    // The method is captured by reference since it lives as long as the core, and the answer by
    // value since the local one is gone when this function returns. gRPC keeps `response` valid
    // until the call is finished.
    delay_threads_.emplace_back([this, reactor, index, &method, response, answer = *answer] {
      bool cancelled = false;
      bool stopping = false;
      {
        absl::MutexLock wait_lock(&mu_);
        auto done = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
          return reactor->cancelled_ || stopping_;
        };
        // The wait ends at whichever comes first, the delay, a cancellation or the stop. Its
        // result is not needed, because both flags are read again below under the same lock.
        mu_.AwaitWithTimeout(absl::Condition(&done), answer.delay);
        cancelled = reactor->cancelled_;
        stopping = stopping_;
        // Only this line marks a call as cancelled. A call that was answered without delay, or
        // cancelled after its delay ran out, is not counted by wait_for_cancelled.
        if (cancelled) calls_[index].cancelled = true;
      }
      // The reactor may be gone as soon as Finish returns.
      if (cancelled) {
        // Cancellation is tested before the stop, so a call that was cancelled as the server
        // stopped ends as CANCELLED, in line with its record.
        reactor->Finish(grpc::Status::CANCELLED);
      } else if (stopping) {
        reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "scripted server stopping"));
      } else {
        reactor->Finish(fill_(method, answer, response));
      }
    });
    return reactor;
  }

  // Writes the answer's response and returns the status to finish the call with.
  static grpc::Status fill_(const Method& method, const ScriptedAnswer& answer,
                            grpc::ByteBuffer* response) {
    // A failed status goes out alone; response bytes set next to it are ignored.
    if (!answer.status.ok()) return answer.status;
    const std::string& want = method.descriptor->output_type()->full_name();
    // Bytes of the wrong message type can often be parsed without an error, which would give the
    // client odd field values. Scripting a HealthCheckResponse for RegisterWorker instead fails
    // the call with both type names. An answer without a type name skips the check.
    if (!answer.response_type.empty() && answer.response_type != want) {
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          absl::StrCat("scripted response is a ", answer.response_type, ", ",
                                       method.path, " returns ", want));
    }
    // The slice copies the bytes, so the response does not depend on how long the answer lives.
    grpc::Slice slice(answer.response);
    *response = grpc::ByteBuffer(&slice, 1);
    return grpc::Status::OK;
  }

  const ScriptedServer::Options options_;
  // Constant once the server has started.
  absl::flat_hash_map<std::string, std::unique_ptr<Method>> methods_;
  absl::flat_hash_map<std::string, std::string> aliases_;  // empty value: ambiguous
  // Declared before server_, so that the server, which points at these services, is destroyed
  // first.
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;

  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, Script> scripts_ ABSL_GUARDED_BY(mu_);
  // Only ever appended to, which keeps the indexes held by delay threads valid.
  std::vector<RecordedCall> calls_ ABSL_GUARDED_BY(mu_);
  // Finished threads stay here until the destructor joins them.
  std::vector<std::thread> delay_threads_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;

  // Handlers take this lock with mu_ released, and no code here holds both at once. Keep it so, or
  // a lock order will be needed.
  mutable absl::Mutex state_mu_;
  struct Worker {
    gs::ListActiveWorkersResponse::WorkerInfo info;
    // Survives a recovery registration, which rewrites `info` but not this field.
    uint64_t expected_state_version = 1;
  };
  std::map<std::string, Worker> workers_ ABSL_GUARDED_BY(state_mu_);
  uint64_t next_worker_ ABSL_GUARDED_BY(state_mu_);
  absl::flat_hash_map<std::string, std::string> replica_by_request_ ABSL_GUARDED_BY(state_mu_);
  uint64_t next_replica_ ABSL_GUARDED_BY(state_mu_) = 0;
  std::map<std::string, KeyMapping> key_mappings_ ABSL_GUARDED_BY(state_mu_);
  // A released shard keeps its entry, so that its generation goes on counting up with the next
  // holder.
  std::map<uint64_t, ShardLease> shard_leases_ ABSL_GUARDED_BY(state_mu_);
  absl::flat_hash_map<uint64_t, int> refused_keepalives_ ABSL_GUARDED_BY(state_mu_);

  // The lease handlers call this with state_mu_ held, so a clock supplied by a test must not call
  // back into the stateful tables.
  absl::Time now_() const { return options_.clock ? options_.clock() : absl::Now(); }
  // An expiry equal to the present counts as expired. The holder test covers new entries and
  // released ones, which have no holder.
  bool live_(const ShardLease& lease) const {
    return !lease.holder_daemon_id.empty() && lease.expires_at > now_();
  }
  // Takes one refusal of the shard's keepalives, when a test asked for one.
  bool take_refusal_(uint64_t shard_id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mu_) {
    auto it = refused_keepalives_.find(shard_id);
    if (it == refused_keepalives_.end()) return false;
    // With 2 refusals left, the first call leaves 1 and the second reaches 0 and removes the
    // entry, so a third keepalive goes through.
    if (--it->second <= 0) refused_keepalives_.erase(it);
    return true;
  }
  ShardLease* find_lease_(std::string_view token) ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mu_) {
    // Released leases have an empty token. Without this test a request with no token would match
    // one of them.
    if (token.empty()) return nullptr;
    for (auto& [shard, lease] : shard_leases_) {
      // The returned pointer is into the map and may be used only while the caller still holds
      // state_mu_.
      if (lease.lease_token == token) return &lease;
    }
    return nullptr;
  }
  void install_shard_lease_handlers();
};

namespace {

// Tokens are random so that a lookup by token finds one lease, and an old holder's token does not
// match the lease that follows. If no random bytes can be had, the test aborts.
std::string random_lease_token() {
  absl::StatusOr<std::string> token = common::random_hex(16);
  CHECK(token.ok()) << token.status();
  return *std::move(token);
}

void set_time(absl::Time time, google::protobuf::Timestamp* out) {
  // Seconds are rounded down, so the rest is never negative, as Timestamp requires. A time of
  // 12.25 s gives 12 and 250000000; half a second before the epoch gives -1 and 500000000.
  const int64_t seconds = absl::ToUnixSeconds(time);
  out->set_seconds(seconds);
  out->set_nanos(static_cast<int32_t>(
      absl::ToInt64Nanoseconds(time - absl::FromUnixSeconds(seconds))));
}

// Copies the token as well, so an answer to anyone but the holder has to clear it.
void fill_lease(const ScriptedServer::ShardLease& lease, gs::ShardHomeLease* out) {
  out->set_shard_id(lease.shard_id);
  out->set_holder_daemon_id(lease.holder_daemon_id);
  out->set_lease_token(lease.lease_token);
  out->set_lease_generation(lease.lease_generation);
  set_time(lease.expires_at, out->mutable_expires_at());
}

}  // namespace

// Installs the lease RPCs over shard_leases_. A lease is live or not as live_ decides at the
// moment of each call; no timer expires it. The generation rises when a lease is newly taken and
// stays the same while it is renewed.
void ScriptedServer::Core::install_shard_lease_handlers() {
  stateful_<gs::AcquireShardHomeLeaseRequest, gs::AcquireShardHomeLeaseResponse>(
      "ClusterRuntimeService/AcquireShardHomeLease",
      [this](const gs::AcquireShardHomeLeaseRequest& request) {
        absl::MutexLock lock(&state_mu_);
        gs::AcquireShardHomeLeaseResponse response;
        // Creates a blank entry for a shard not seen before. It has no holder, so it counts as not
        // live and is taken below like an expired one.
        ShardLease& lease = shard_leases_[request.shard_id()];
        lease.shard_id = request.shard_id();
        const bool live = live_(lease);
        if (live && lease.holder_daemon_id != request.holder_daemon_id()) {
          response.set_acquired(false);
          fill_lease(lease, response.mutable_lease());
          // The refused daemon learns who holds the shard and until when, but not the token, since
          // renewing and releasing go by the token alone.
          response.mutable_lease()->clear_lease_token();
          return response;
        }
        // A holder that asks again while its lease is live keeps its token and generation and just
        // gets more time. After a lapse the same daemon gets a new token and the next generation,
        // so its old token stops working.
        if (!live) {
          lease.holder_daemon_id = request.holder_daemon_id();
          lease.lease_token = random_lease_token();
          ++lease.lease_generation;
        }
        // The time runs from now and is not added to the old expiry. At 100 s a ttl_ms of 30000
        // gives 130 s, even if the lease had run until 150 s.
        lease.expires_at = now_() + absl::Milliseconds(request.ttl_ms());
        response.set_acquired(true);
        fill_lease(lease, response.mutable_lease());
        return response;
      });
  // Set directly and not through stateful_, which can only answer OK: this RPC reports a lost
  // lease as a gRPC error.
  set_handler(resolve("ClusterRuntimeService/KeepaliveShardHomeLease"),
              [this](const RecordedCall& call) {
                const auto& request = call.request_as<gs::KeepaliveShardHomeLeaseRequest>();
                absl::MutexLock lock(&state_mu_);
                ShardLease* lease = find_lease_(request.lease_token());
                // The refusal comes last in the condition, so a keepalive that fails anyway does
                // not use one up.
                if (lease == nullptr || !live_(*lease) || take_refusal_(lease->shard_id)) {
                  return ScriptedAnswer::error(grpc::StatusCode::NOT_FOUND,
                                               "shard-home lease not found");
                }
                lease->expires_at = now_() + absl::Milliseconds(request.ttl_ms());
                gs::KeepaliveShardHomeLeaseResponse response;
                fill_lease(*lease, response.mutable_lease());
                return ScriptedAnswer::ok(response);
              });
  stateful_<gs::BatchKeepaliveShardHomeLeasesRequest, gs::BatchKeepaliveShardHomeLeasesResponse>(
      "ClusterRuntimeService/BatchKeepaliveShardHomeLeases",
      [this](const gs::BatchKeepaliveShardHomeLeasesRequest& request) {
        absl::MutexLock lock(&state_mu_);
        gs::BatchKeepaliveShardHomeLeasesResponse response;
        // Items are judged one by one, and a failed one does not stop the rest. The outcomes keep
        // the order of the request and repeat its shard, generation and token, so the caller can
        // match them.
        for (const gs::ShardHomeLeaseKeepalive& item : request.leases()) {
          gs::ShardHomeLeaseKeepaliveOutcome* outcome = response.add_outcomes();
          outcome->set_shard_id(item.shard_id());
          outcome->set_lease_generation(item.lease_generation());
          outcome->set_lease_token(item.lease_token());
          ShardLease* lease = find_lease_(item.lease_token());
          // The token must belong to the shard the item names; a valid token sent with another
          // shard's id is refused.
          if (lease == nullptr || lease->shard_id != item.shard_id() || !live_(*lease)) {
            outcome->set_message("unknown or expired lease token");
          } else if (lease->lease_generation != item.lease_generation()) {
            outcome->set_message("lease generation mismatch");
          } else if (take_refusal_(item.shard_id())) {
            outcome->set_message("keepalive refused");
          } else {
            lease->expires_at = now_() + absl::Milliseconds(request.ttl_ms());
            outcome->set_ok(true);
            fill_lease(*lease, outcome->mutable_lease());
          }
        }
        return response;
      });
  stateful_<gs::ReleaseShardHomeLeaseRequest, gs::ReleaseShardHomeLeaseResponse>(
      "ClusterRuntimeService/ReleaseShardHomeLease",
      [this](const gs::ReleaseShardHomeLeaseRequest& request) {
        absl::MutexLock lock(&state_mu_);
        gs::ReleaseShardHomeLeaseResponse response;
        ShardLease* lease = find_lease_(request.lease_token());
        // Releasing an expired or unknown lease changes nothing, and `released` keeps its default
        // of false.
        if (lease != nullptr && live_(*lease)) {
          // Without a holder the lease is no longer live, and without a token it cannot be found
          // by one. The generation stays, so the next acquire gets a higher one.
          lease->holder_daemon_id.clear();
          lease->lease_token.clear();
          response.set_released(true);
        }
        return response;
      });
  // Called under state_mu_.
  auto route = [this](uint64_t shard_id, gs::ShardHomeRoute* out) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    // The shard id is set before the lookup, so a shard without a live lease is answered with its
    // id and no holder. The token is left out, as anyone may ask for a route.
    out->set_shard_id(shard_id);
    auto it = shard_leases_.find(shard_id);
    if (it == shard_leases_.end() || !live_(it->second)) return;
    out->set_holder_daemon_id(it->second.holder_daemon_id);
    out->set_lease_generation(it->second.lease_generation);
    set_time(it->second.expires_at, out->mutable_expires_at());
  };
  stateful_<gs::GetShardHomeLeaseRequest, gs::GetShardHomeLeaseResponse>(
      "ClusterRuntimeService/GetShardHomeLease",
      [this, route](const gs::GetShardHomeLeaseRequest& request) {
        absl::MutexLock lock(&state_mu_);
        gs::GetShardHomeLeaseResponse response;
        route(request.shard_id(), response.mutable_lease());
        return response;
      });
  stateful_<gs::BatchGetShardHomeLeasesRequest, gs::BatchGetShardHomeLeasesResponse>(
      "ClusterRuntimeService/BatchGetShardHomeLeases",
      [this, route](const gs::BatchGetShardHomeLeasesRequest& request) {
        absl::MutexLock lock(&state_mu_);
        gs::BatchGetShardHomeLeasesResponse response;
        // Adds one entry per requested id in the order asked, repeats included, so answers can be
        // matched by position.
        for (uint64_t shard_id : request.shard_ids()) route(shard_id, response.add_leases());
        return response;
      });
}

// Installs the handlers that keep worker, replica, key and lease tables. They rank below queued
// and constant answers, so a test can override a single RPC; the table is then not updated by the
// overridden calls. The services must have been added before, because names are resolved here.
void ScriptedServer::Core::install_stateful_handlers() {
  stateful_<gs::HealthCheckRequest, gs::HealthCheckResponse>(
      "ClusterAdminService/HealthCheck", [this](const gs::HealthCheckRequest&) {
        gs::HealthCheckResponse response;
        response.set_status(gs::STATUS_OK);
        response.set_cluster_token(options_.cluster_token);
        return response;
      });
  stateful_<gs::GetServerInfoRequest, gs::GetServerInfoResponse>(
      "ClusterAdminService/GetServerInfo", [this](const gs::GetServerInfoRequest&) {
        gs::GetServerInfoResponse response;
        response.set_status(gs::STATUS_OK);
        response.set_cluster_id(options_.cluster_id);
        response.set_version("scripted");
        return response;
      });

  // Workers.
  stateful_<gs::RegisterWorkerRequest, gs::RegisterWorkerResponse>(
      "ClusterRuntimeService/RegisterWorker", [this](const gs::RegisterWorkerRequest& request) {
        absl::MutexLock lock(&state_mu_);
        // A recovering worker keeps its id only if the table still holds it. With "worker-1"
        // registered, a recovery naming it gets "worker-1" again, while one naming an unknown
        // "worker-9" gets the next new id.
        std::string id =
            request.is_recovery_registration() && workers_.contains(request.previous_worker_id())
                ? request.previous_worker_id()
                : absl::StrCat("worker-", ++next_worker_);
        // For a recovered worker this is the existing entry. Fields not set below, such as the
        // last heartbeat, keep their values.
        Worker& worker = workers_[id];
        gs::ListActiveWorkersResponse::WorkerInfo& info = worker.info;
        info.set_worker_id(id);
        info.set_node_id(request.node_id());
        info.set_node_address(request.node_address());
        info.set_grpc_port(request.grpc_port());
        info.set_p2p_port(request.p2p_port());
        info.set_mem_pool_total_size(request.mem_pool_total_size());
        info.set_mem_pool_available_size(request.mem_pool_available_size());
        info.set_accepting_new_requests(true);
        info.set_status(gs::CONNECTION_STATUS_CONNECTED);
        info.set_daemon_id(request.daemon_id());
        info.set_capability_flags(request.capability_flags());
        gs::RegisterWorkerResponse response;
        response.set_status(gs::STATUS_OK);
        response.set_worker_id(id);
        response.set_heartbeat_interval_ms(1000);
        response.set_expected_state_version(worker.expected_state_version);
        response.set_reconcile_generation(1);
        return response;
      });
  stateful_<gs::WorkerHeartbeatRequest, gs::WorkerHeartbeatResponse>(
      "ClusterRuntimeService/WorkerHeartbeat", [this](const gs::WorkerHeartbeatRequest& request) {
        absl::MutexLock lock(&state_mu_);
        gs::WorkerHeartbeatResponse response;
        auto it = workers_.find(request.worker_id());
        // An unregistered worker is not created again by its heartbeat; the status tells it that
        // the store does not know it.
        if (it == workers_.end()) {
          response.set_status(gs::STATUS_NOT_FOUND);
          return response;
        }
        gs::ListActiveWorkersResponse::WorkerInfo& info = it->second.info;
        info.set_mem_pool_available_size(request.mem_pool_available_size());
        info.set_accepting_new_requests(request.accepting_new_requests());
        info.set_state_version(request.state_version());
        // Absent flags leave those from the registration in place, whereas a present value of 0
        // clears them.
        if (request.has_capability_flags()) info.set_capability_flags(request.capability_flags());
        // Heartbeat times come from the real clock; the clock from the options governs lease
        // expiry.
        const int64_t now_s = absl::ToUnixSeconds(absl::Now());
        info.mutable_last_heartbeat_ts()->set_seconds(now_s);
        response.set_status(gs::STATUS_OK);
        response.set_expected_state_version(it->second.expected_state_version);
        response.mutable_server_timestamp_ts()->set_seconds(now_s);
        return response;
      });
  stateful_<gs::UnregisterWorkerRequest, gs::UnregisterWorkerResponse>(
      "ClusterRuntimeService/UnregisterWorker", [this](const gs::UnregisterWorkerRequest& request) {
        absl::MutexLock lock(&state_mu_);
        gs::UnregisterWorkerResponse response;
        response.set_status(workers_.erase(request.worker_id()) > 0 ? gs::STATUS_OK
                                                                    : gs::STATUS_NOT_FOUND);
        return response;
      });
  stateful_<gs::ListActiveWorkersRequest, gs::ListActiveWorkersResponse>(
      "ClusterRuntimeService/ListActiveWorkers",
      [this](const gs::ListActiveWorkersRequest& request) {
        absl::MutexLock lock(&state_mu_);
        gs::ListActiveWorkersResponse response;
        for (const auto& [id, worker] : workers_) {
          // A worker must have all the required bits. If 0b101 is required and the worker has
          // 0b001, the bit 0b100 remains and the worker is left out. A requirement of 0 fits any
          // worker.
          if ((request.required_capability_flags() & ~worker.info.capability_flags()) != 0) {
            continue;
          }
          if (!request.include_unavailable() && !worker.info.accepting_new_requests()) continue;
          *response.add_workers() = worker.info;
        }
        return response;
      });

  // Replicas: a repeated client_request_id names the replica registered first.
  stateful_<gs::RegisterReplicaRequest, gs::RegisterReplicaResponse>(
      "ClusterRuntimeService/RegisterReplica", [this](const gs::RegisterReplicaRequest& request) {
        absl::MutexLock lock(&state_mu_);
        std::string id;
        if (request.has_client_request_id()) {
          // An empty value means the request id is new. A retry with the same id gets the first
          // replica's id back and uses up no number. Presence decides, so requests without an id
          // each get a new replica.
          std::string& known = replica_by_request_[request.client_request_id()];
          if (known.empty()) known = absl::StrCat("replica-", ++next_replica_);
          id = known;
        } else {
          id = absl::StrCat("replica-", ++next_replica_);
        }
        gs::RegisterReplicaResponse response;
        response.set_status(gs::STATUS_OK);
        response.set_artifact_id(request.artifact_id());
        response.set_replica_id(id);
        return response;
      });

  // Key mappings. A swap names its conditions by a non-empty expected artifact and a present
  // expected generation; a lost swap answers STATUS_ERROR with the mapping as it stands.
  stateful_<gs::UpsertKeyMappingRequest, gs::UpsertKeyMappingResponse>(
      "ArtifactCatalogService/UpsertKeyMapping",
      [this](const gs::UpsertKeyMappingRequest& request) {
        absl::MutexLock lock(&state_mu_);
        KeyMapping& mapping = key_mappings_[request.key()];
        mapping.artifact_id = request.artifact_id();
        // Rises with each upsert, even one that names the same artifact, so a swap expecting the
        // older generation fails afterwards.
        ++mapping.generation;
        gs::UpsertKeyMappingResponse response;
        response.set_status(gs::STATUS_OK);
        return response;
      });
  stateful_<gs::SwapKeyMappingRequest, gs::SwapKeyMappingResponse>(
      "ArtifactCatalogService/SwapKeyMapping", [this](const gs::SwapKeyMappingRequest& request) {
        absl::MutexLock lock(&state_mu_);
        gs::SwapKeyMappingResponse response;
        auto it = key_mappings_.find(request.key());
        if (it == key_mappings_.end()) {
          // For a missing key, a swap may create the mapping only if it expects nothing: no
          // artifact, and a generation that is absent or 0. Expecting generation 3 of a missing
          // key gives NOT_FOUND.
          const bool unconditional =
              request.expected_artifact_id().empty() &&
              (!request.has_expected_generation() || request.expected_generation() == 0);
          if (!unconditional) {
            response.set_status(gs::STATUS_NOT_FOUND);
            return response;
          }
          // The blank mapping is filled in by the same lines below that update an existing one.
          it = key_mappings_.emplace(request.key(), KeyMapping{}).first;
        } else if ((!request.expected_artifact_id().empty() &&
                    request.expected_artifact_id() != it->second.artifact_id) ||
                   (request.has_expected_generation() &&
                    request.expected_generation() != it->second.generation)) {
          response.set_status(gs::STATUS_ERROR);
          response.set_artifact_id(it->second.artifact_id);
          response.set_generation(it->second.generation);
          return response;
        }
        it->second.artifact_id = request.new_artifact_id();
        // Counting up on each swap lets a caller notice a key that was moved from A to B and back
        // to A: the artifact matches again, but the generation does not.
        ++it->second.generation;
        response.set_status(gs::STATUS_OK);
        response.set_artifact_id(it->second.artifact_id);
        response.set_generation(it->second.generation);
        return response;
      });
  stateful_<gs::ResolveKeyMappingRequest, gs::ResolveKeyMappingResponse>(
      "ArtifactCatalogService/ResolveKeyMapping",
      [this](const gs::ResolveKeyMappingRequest& request) {
        absl::MutexLock lock(&state_mu_);
        gs::ResolveKeyMappingResponse response;
        // Uses find and not the index operator, so that asking for an unknown key does not create
        // a mapping.
        auto it = key_mappings_.find(request.key());
        if (it == key_mappings_.end()) {
          response.set_status(gs::STATUS_NOT_FOUND);
          return response;
        }
        response.set_status(gs::STATUS_OK);
        response.set_artifact_id(it->second.artifact_id);
        response.set_generation(it->second.generation);
        return response;
      });
  stateful_<gs::RevokeKeyMappingRequest, gs::RevokeKeyMappingResponse>(
      "ArtifactCatalogService/RevokeKeyMapping",
      [this](const gs::RevokeKeyMappingRequest& request) {
        absl::MutexLock lock(&state_mu_);
        gs::RevokeKeyMappingResponse response;
        // The generation goes with the entry, so a key that is mapped again later starts counting
        // anew.
        response.set_status(key_mappings_.erase(request.key()) > 0 ? gs::STATUS_OK
                                                                   : gs::STATUS_NOT_FOUND);
        return response;
      });
  install_shard_lease_handlers();
}

ScriptedServer::ScriptedServer(std::unique_ptr<Core> core) : core_(std::move(core)) {}
// Defined in this file because Core is complete only here, and destroying it needs the full type.
ScriptedServer::~ScriptedServer() = default;

absl::StatusOr<std::unique_ptr<ScriptedServer>> ScriptedServer::start_global_store(
    Options options) {
  // Read before the options are moved into the core.
  const bool stateful = options.stateful;
  auto core = std::make_unique<Core>(std::move(options));
  core->add_service<gs::ClusterRuntimeService>();
  core->add_service<gs::ArtifactCatalogService>();
  core->add_service<gs::AssemblyViewService>();
  core->add_service<gs::WorkflowOrchestrationService>();
  core->add_service<gs::ClusterAdminService>();
  core->add_service<mt::MemoryTierService>();
  // Comes after the services, whose method names it resolves, and before start(), so that no call
  // can arrive while handlers are still missing.
  if (stateful) core->install_stateful_handlers();
  if (absl::Status status = core->start(); !status.ok()) return status;
  return std::unique_ptr<ScriptedServer>(new ScriptedServer(std::move(core)));
}

absl::StatusOr<std::unique_ptr<ScriptedServer>> ScriptedServer::start_store_daemon() {
  // No stateful handlers are installed for this server, so a method answers UNIMPLEMENTED until
  // the test scripts it.
  auto core = std::make_unique<Core>(Options{.stateful = false});
  core->add_service<::marrowgate::daemon::v2::StoreDaemonService>();
  if (absl::Status status = core->start(); !status.ok()) return status;
  return std::unique_ptr<ScriptedServer>(new ScriptedServer(std::move(core)));
}

absl::StatusOr<std::unique_ptr<ScriptedServer>> ScriptedServer::start_node_agent() {
  // As with the store daemon, the test supplies the answers itself.
  auto core = std::make_unique<Core>(Options{.stateful = false});
  core->add_service<na::NodeAgentService>();
  if (absl::Status status = core->start(); !status.ok()) return status;
  return std::unique_ptr<ScriptedServer>(new ScriptedServer(std::move(core)));
}

std::string ScriptedServer::address() const { return core_->address(); }

void ScriptedServer::script(std::string_view method, ScriptedAnswer answer, int times) {
  core_->script(core_->resolve(method), std::move(answer), times);
}

void ScriptedServer::answer_always(std::string_view method, ScriptedAnswer answer) {
  core_->answer_always(core_->resolve(method), std::move(answer));
}

void ScriptedServer::answer_reconciles_noop() {
  gs::ReconcileWorkerStateResponse noop;
  // As a constant answer this outranks a handler set for the same method, whichever of the two is
  // set first.
  noop.set_result_kind(gs::RECONCILE_RESULT_KIND_NOOP);
  answer_always("ReconcileWorkerState", ScriptedAnswer::ok(noop));
}

void ScriptedServer::set_handler(std::string_view method, Handler handler) {
  core_->set_handler(core_->resolve(method), std::move(handler));
}

std::vector<RecordedCall> ScriptedServer::calls(std::string_view method) const {
  // An empty name selects the calls of all methods; any other name that does not resolve aborts
  // the test.
  return core_->calls(method.empty() ? nullptr : &core_->resolve(method));
}

bool ScriptedServer::wait_for_calls(std::string_view method, size_t count,
                                    absl::Duration timeout) const {
  return core_->wait_for(core_->resolve(method), count, /*cancelled=*/false, timeout);
}

bool ScriptedServer::wait_for_cancelled(std::string_view method, size_t count,
                                        absl::Duration timeout) const {
  // Only calls with a delayed answer can be counted here, so the test has to script a delay longer
  // than the client takes to cancel.
  return core_->wait_for(core_->resolve(method), count, /*cancelled=*/true, timeout);
}

void ScriptedServer::put_key_mapping(std::string key, std::string artifact_id,
                                     uint64_t generation) {
  // Changes the table directly and records no call, so calls() does not show it.
  core_->put_key_mapping(std::move(key), std::move(artifact_id), generation);
}

std::map<std::string, ScriptedServer::KeyMapping> ScriptedServer::key_mappings() const {
  return core_->key_mappings();
}

std::map<uint64_t, ScriptedServer::ShardLease> ScriptedServer::shard_leases() const {
  return core_->shard_leases();
}

void ScriptedServer::refuse_shard_lease_keepalives(uint64_t shard_id, int times) {
  core_->refuse_shard_lease_keepalives(shard_id, times);
}

void ScriptedServer::lapse_shard_lease(uint64_t shard_id) { core_->lapse_shard_lease(shard_id); }

}  // namespace marrowgate::testing
