/*
 * Answers the daemon's status queries: configuration, worker health, the worker and instance
 * directories, and the replicas now resident. The handlers read the collaborators held in
 * `config_` and copy what they find into a protobuf response; `mark_ok` is reached just before an
 * OK return, so a call that ends in an error leaves the context unmarked. The directory calls turn
 * the request's staleness limit into a bound, check the global store, ask a cache for data within
 * that bound, and then stamp the answer with its age and epoch. The replica listing filters the
 * store's records into a private list first and pages that list afterwards. State changed between
 * calls is confined here to epoch counters and metrics.
 */
#include "daemon/service/api/status_controller.h"

// Paging of GetLoadedReplicas. Offset mode pages the store's own order by a decimal index. Cursor
// mode sorts by (artifact_id, device_id) and resumes strictly after the key of the last entry
// returned; since that key need not be unique, a page never ends between two entries of equal
// key (it takes the rest of them), so resuming after the key skips none. The token is the key as
// compact JSON; a key whose artifact id is not valid UTF-8 cannot be written as JSON and is
// named by its sorted index instead, in the decimal form the cursor reader also accepts ("0"
// followed by the index, which is not valid JSON). Each mode reads back only the tokens it
// writes; any other token is refused.

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/document_bounds.h"
#include "core/common/otel/metrics.h"
#include "core/store/components/global_store_client_interface.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/service/rpc/service_store.h"
#include "daemon/state/core/ref_tracker.h"
#include "daemon/state/core/startup_coordinator.h"
#include "daemon/state/core/worker_identity.h"
#include "daemon/state/handles/handle_lease_registry.h"
#include "daemon/state/peers/instance_directory_cache.h"
#include "daemon/state/peers/worker_directory_cache.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"
#include "nlohmann/json.hpp"

namespace marrowgate::daemon {
namespace {

// This value is written whatever the age of the data, so it can stand beside a nonzero
// `staleness_ms`. How old an answer is must be read from `staleness_ms` and `as_of_ms`.
constexpr char kFreshnessCurrent[] = "current";
constexpr char kLocalOnly[] = "LOCAL_ONLY";
constexpr char kGlobalStoreBacked[] = "GLOBAL_STORE_BACKED";
constexpr uint64_t kSourceBoundCapabilityFlags = 1 | 2 | 4;
constexpr uint32_t kSourceBoundContractVersion = 4;
// Used when the request carries no page size at all. An explicit size, 0 included, is passed on
// unchanged.
constexpr uint32_t kDefaultPageSize = 100;

// `instruments()` fills these by position, not by name. Histograms share one type and counters
// another, so swapping two fields of a type here without swapping the initialisers would still
// compile and would record values under the wrong metric name.
struct StatusInstruments {
  std::shared_ptr<common::otel::IHistogram> worker_uptime;
  std::shared_ptr<common::otel::ICounter> worker_registered;
  std::shared_ptr<common::otel::IHistogram> total_replicas;
  std::shared_ptr<common::otel::IHistogram> total_bytes;
  std::shared_ptr<common::otel::ICounter> list_pages;
  std::shared_ptr<common::otel::IHistogram> list_page_size;
};

// Created once, from the meter provider current at the first call, and kept until exit.
const StatusInstruments& instruments() {
  // Initialisation of a function-local static runs once even when several threads make the first
  // call together. The object is on the heap and is not deleted, so a call still running during
  // static destruction finds its instruments intact.
  static const StatusInstruments* made = [] {
    std::shared_ptr<common::otel::IMeter> meter = common::otel::get_meter_provider()->get_meter(
        common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "");
    return new StatusInstruments{
        meter->create_double_histogram("mw_status_worker_uptime_seconds", "", ""),
        meter->create_double_counter("mw_status_worker_registered_total", "", ""),
        meter->create_double_histogram("mw_status_total_replicas", "", ""),
        meter->create_double_histogram("mw_status_total_bytes", "", ""),
        meter->create_double_counter("mw_status_list_pages_total", "", ""),
        meter->create_double_histogram("mw_status_list_page_size", "", "")};
  }();
  return *made;
}

// Where and when a directory answer was taken, built by one of the two functions below and copied
// out by `fill_freshness`. `authority_mode` points at one of the constant arrays above, so nothing
// has to be freed.
struct Freshness {
  int64_t as_of_ms = 0;
  uint64_t staleness_ms = 0;
  uint64_t cache_epoch = 0;
  const char* authority_mode = kLocalOnly;
};

// For an answer made without a global store: it is taken now, so its staleness is 0. `fetch_add`
// returns the value before the increment, hence the `+ 1`: with the counter at 6, this answer
// carries epoch 7 and leaves 7 behind. Concurrent callers get different epochs because the
// increment is atomic.
Freshness local_directory_freshness(std::atomic<uint64_t>& counter) {
  return {absl::ToUnixMillis(absl::Now()), 0, counter.fetch_add(1) + 1, kLocalOnly};
}

// For an answer read from a cache. `now` is the caller's clock reading and may be earlier than
// `as_of`; that negative age is reported as 0, since casting it to unsigned would give a huge
// staleness. A snapshot taken 250 ms before `now` reports 250, one taken 10 ms after it reports 0.
Freshness snapshot_freshness(absl::Time as_of, uint64_t epoch, absl::Time now) {
  const int64_t age_ms = absl::ToInt64Milliseconds(now - as_of);
  return {absl::ToUnixMillis(as_of), age_ms < 1 ? 0 : static_cast<uint64_t>(age_ms), epoch,
          kGlobalStoreBacked};
}

// A template because the directory responses are separate message types with no common base for
// these fields. A response type passed here must have all five setters.
template <typename Response>
void fill_freshness(const Freshness& f, Response& response) {
  response.set_as_of_ms(f.as_of_ms);
  response.set_staleness_ms(f.staleness_ms);
  response.set_cache_epoch(f.cache_epoch);
  response.set_freshness_state(kFreshnessCurrent);
  response.set_authority_mode(f.authority_mode);
}

// For a global store that is configured but not connected. The callers return this rather than a
// local answer, which would look like a complete directory to the client; UNAVAILABLE tells it
// that a later attempt may succeed.
grpc::Status requires_connected_authority(const char* method) {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                      absl::StrCat(method, " requires a connected Global Store authority"));
}

void fill_route(const InstanceRoute& route, v2::InstanceExecutionRoute& out) {
  out.set_instance_id(route.instance_id);
  out.set_daemon_id(route.daemon_id);
  out.set_execution_host_kind(route.execution_host_kind);
  out.set_execution_endpoint(route.execution_endpoint);
  out.set_engine(route.engine);
  out.set_capability_flags(route.capability_flags);
}

// Many protobuf fields here are signed. A plain cast of 2^63 would come out negative, so values
// above the signed maximum are reported as that maximum.
int64_t capped_int64(uint64_t value) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(value, kMax));
}

// A page token the daemon did not issue is refused rather than read as some position: read
// leniently (leading digits, junk as the first page, values wrapped to 32 bits), a mistyped or
// forged token gave a page from another place than the caller asked for, and a client that
// passed garbage paged on from the start without knowing it.
grpc::Status unissued_page_token() {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                      "page_token was not issued by this daemon: pass next_page_token of the "
                      "previous page, or no token for the first page");
}

// A position as the daemon writes it in a token: decimal digits without a leading zero (0
// itself excepted), within 32 bits (the listing's total is a 32-bit count); nothing otherwise.
std::optional<uint32_t> read_issued_position(std::string_view text) {
  // Ten digits are enough for the largest 32-bit value, 4294967295, and few enough that the 64-bit
  // sum below cannot overflow. So "0" and "120" pass, while "007", "-1" and "+5" are refused.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // The length test alone lets through ten-digit numbers that are too wide: 4294967296 is refused
  // here instead of wrapping to 0.
  if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// One row of the listing, copied out of the store's record so that sorting and paging work on a
// fixed list while the store goes on changing. `device_id` is -1 for a replica that is not
// resident on a GPU.
struct LoadedReplicaEntry {
  std::string artifact_id;
  int32_t device_id = -1;
  int32_t ref_count = 0;
  std::vector<int32_t> pids;
  int64_t size_bytes = 0;
  int64_t last_access_seconds = 0;  // the store's record, truncated to whole seconds
};

// The sort key of the last entry a client has received. It need not match an entry still in the
// list, because paging resumes at the first greater key.
struct ReplicaListCursor {
  std::string artifact_id;
  int32_t device_id = -1;
};

// Both the sort and the resume test in `cursor_page` use this order, and they must keep using the
// same one, or a page could skip or repeat entries. The artifact id decides first and the device
// second: ("a", 3) comes before ("a", 5), and ("B", 9) before ("a", 0), since the byte for B is
// lower.
bool key_less(const std::string& a_id, int32_t a_dev, const std::string& b_id, int32_t b_dev) {
  const int c = a_id.compare(b_id);  // bytewise, unsigned
  return c < 0 || (c == 0 && a_dev < b_dev);
}

// The cursor a token of this daemon names: none for an empty token (the first page), else the
// key it was written with, as compact JSON or, for a key JSON cannot hold, "0" followed by its
// sorted position (no cursor once that position is past the list, which has shrunk since).
// Nothing else is a token: INVALID_ARGUMENT. A token past the document bounds is not parsed at
// all (a small token of small values takes many times its size as a tree).
absl::StatusOr<std::optional<ReplicaListCursor>> parse_cursor(
    const std::string& token, const std::vector<LoadedReplicaEntry>& sorted) {
  if (token.empty()) return std::optional<ReplicaListCursor>();
  // The first character tells the two forms apart, as a JSON object cannot start with 0. The rest
  // is the index: "00" names entry 0 and "012" names entry 12, while "0" alone has no index after
  // it and is refused.
  if (token[0] == '0') {
    const std::optional<uint32_t> at = read_issued_position(std::string_view(token).substr(1));
    if (!at.has_value()) return absl::InvalidArgumentError("positional token");
    if (*at >= sorted.size()) return std::optional<ReplicaListCursor>();
    // The position is turned back into a key at once, so the caller handles both forms alike. It
    // refers to the list as sorted now, and therefore names the entry it was written for as long
    // as the filters and the entries before it have not changed.
    return std::optional<ReplicaListCursor>(
        ReplicaListCursor{sorted[*at].artifact_id, sorted[*at].device_id});
  }
  // A token over the bounds and one that is malformed both end as a discarded value, so the test
  // below refuses them together and no exception leaves the parser.
  const nlohmann::json parsed =
      common::check_json_document(token, "page token").ok()
          ? nlohmann::json::parse(token, nullptr, /*allow_exceptions=*/false)
          : nlohmann::json(nlohmann::json::value_t::discarded);
  // Exactly two members with both names present leaves no room for an extra field, and it means
  // the two `at` calls below cannot throw.
  if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 2 ||
      !parsed.contains("artifact_id") || !parsed.contains("device_id")) {
    return absl::InvalidArgumentError("key token");
  }
  const nlohmann::json& id = parsed.at("artifact_id");
  // nlohmann::json parses a non-negative integer as unsigned and a negative one as signed, hence a
  // branch for each. The unsigned case comes first because `is_number_integer` is true for it as
  // well, and reading a value above 2^63 as `int64_t` would wrap. So -1 and 2147483647 fit, while
  // 2147483648 and 1.0 do not.
  const nlohmann::json& device = parsed.at("device_id");
  // A device id is a 32-bit ordinal (-1 for none): a wider one names no key of the listing.
  const bool device_fits =
      device.is_number_unsigned()
          ? device.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
          : device.is_number_integer() &&
                device.get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                device.get<int64_t>() <= std::numeric_limits<int32_t>::max();
  if (!id.is_string() || !device_fits) return absl::InvalidArgumentError("key token");
  return std::optional<ReplicaListCursor>(
      ReplicaListCursor{id.get<std::string>(), static_cast<int32_t>(device.get<int64_t>())});
}

// The token naming the entry at `index` of the sorted list.
std::string cursor_token(const std::vector<LoadedReplicaEntry>& sorted, size_t index) {
  // `index` must lie inside the list. An entry for artifact "a" on device 0 gives
  // {"artifact_id":"a","device_id":0}, which is the shape `parse_cursor` demands: these two
  // members and no others.
  nlohmann::json token = nlohmann::json::object();
  token["artifact_id"] = sorted[index].artifact_id;
  token["device_id"] = sorted[index].device_id;
  try {
    return token.dump();
  } catch (const nlohmann::json::exception&) {
    // Not UTF-8: dump throws, and a replacement character would name another key, so the next
    // page would skip or repeat entries; written raw, the token would not parse as JSON and the
    // next page would start over at the first entry, a client paging on for ever. Named by
    // position instead.
    return absl::StrCat("0", index);
  }
}

// Builds the rows both paging modes work on, in the order the store lists them. The filters apply
// here, before any paging, so the total and the positions in tokens count matching replicas; a
// client has to repeat the same filters on each page. Without a store the list is empty, which is
// not an error.
std::vector<LoadedReplicaEntry> working_list(IServiceStore* store, RefTracker* refs,
                                             const v2::GetLoadedReplicasRequest& request) {
  std::vector<LoadedReplicaEntry> entries;
  if (store == nullptr) return entries;
  entries.reserve(64);
  for (const IServiceStore::ReplicaStatusRecord& record : store->list_replicas()) {
    // A replica resident on both a GPU and the host makes a single row here, under its GPU. A
    // device filter of -1 therefore selects the replicas that are on no GPU.
    const int32_t device_id = record.gpu_resident ? record.gpu_device : -1;
    // The filter matches anywhere in the id, so "ma" finds "llama" too. An empty filter counts as
    // none.
    if (request.has_artifact_id_filter() && !request.artifact_id_filter().empty() &&
        record.artifact_id.find(request.artifact_id_filter()) == std::string::npos) {
      continue;
    }
    if (request.has_device_id_filter() && device_id != request.device_id_filter()) continue;
    LoadedReplicaEntry entry;
    entry.artifact_id = record.artifact_id;
    entry.device_id = device_id;
    if (refs != nullptr) {
      // The count and the pids come from two separate calls, so a holder that arrives or leaves in
      // between can make `ref_count` differ from the number of pids.
      entry.ref_count = static_cast<int32_t>(refs->holder_count(record.key));
      entry.pids = refs->holders(record.key);
    }
    entry.size_bytes = static_cast<int64_t>(record.size_bytes);
    entry.last_access_seconds = record.last_access_ns / 1'000'000'000;
    entries.push_back(std::move(entry));
  }
  return entries;
}

void append_entry(const LoadedReplicaEntry& entry, v2::GetLoadedReplicasResponse& response) {
  v2::LoadedReplicaInfo* info = response.add_replicas();
  info->set_artifact_id(entry.artifact_id);
  info->set_device_id(entry.device_id);
  info->set_ref_count(entry.ref_count);
  for (int32_t pid : entry.pids) info->add_pids(pid);
  info->set_size_bytes(entry.size_bytes);
  info->mutable_last_access_ts()->set_seconds(entry.last_access_seconds);
  info->mutable_last_access_ts()->set_nanos(0);
}

// Returns the entries after the cursor's key, up to the page size but without splitting a key.
// With keys a, b, b, c on one device and a page size of 2, the first page takes a and b, then the
// second b because its key equals the last one taken, and stops at c. Its token names b, so the
// next page starts at c.
grpc::Status cursor_page(std::vector<LoadedReplicaEntry>& entries,
                         const v2::GetLoadedReplicasRequest& req, uint32_t page_size,
                         v2::GetLoadedReplicasResponse& response) {
  // Sorting must come before `parse_cursor`, which looks a positional token up in the sorted list.
  // `std::sort` may order entries of equal key differently from one call to the next; this does no
  // harm, because such entries always travel on the same page.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return key_less(a.artifact_id, a.device_id, b.artifact_id, b.device_id);
  });
  std::optional<ReplicaListCursor> cursor;
  if (req.has_pagination() && req.pagination().has_page_token()) {
    absl::StatusOr<std::optional<ReplicaListCursor>> parsed =
        parse_cursor(req.pagination().page_token(), entries);
    if (!parsed.ok()) return unissued_page_token();
    cursor = *std::move(parsed);
  }
  uint64_t count = 0;
  std::optional<size_t> last;
  for (size_t i = 0; i < entries.size(); ++i) {
    const LoadedReplicaEntry& entry = entries[i];
    // Skips keys below the cursor and the cursor's own key. If the entry it was made from has
    // since been unloaded, the comparison still finds the right place to go on.
    if (cursor &&
        !key_less(cursor->artifact_id, cursor->device_id, entry.artifact_id, entry.device_id)) {
      continue;
    }
    // Ending a page between two entries of one key would lose the second for good: the next
    // page resumes strictly after that key, so a client paging through would never see it.
    const bool page_full = last.has_value() && count >= std::max<uint32_t>(page_size, 1);
    // `page_full` implies that `last` is set, so reading through it is valid. The limit is raised
    // to at least 1, so a page size of 0 still returns the entries of one key.
    if (page_full && (entries[*last].artifact_id != entry.artifact_id ||
                      entries[*last].device_id != entry.device_id)) {
      break;
    }
    append_entry(entry, response);
    ++count;
    last = i;
  }
  // Reaching the page size is enough for a token, even if the list ended at that very entry. The
  // client then fetches one more page, which is empty, leaves `last` unset and so carries no
  // token; that ends the listing.
  const bool more = last.has_value() && page_size > 0 && count >= page_size;
  response.mutable_page_info()->set_next_page_token(more ? cursor_token(entries, *last) : "");
  return grpc::Status::OK;
}

// The offset a token names: its position, 0 without a token (an empty one included).
grpc::Status offset_page(const std::vector<LoadedReplicaEntry>& entries,
                         const v2::GetLoadedReplicasRequest& req, uint32_t page_size,
                         v2::GetLoadedReplicasResponse& response) {
  // Positions count in the store's own order, and the list is built anew for each call, so
  // replicas loaded or removed between two pages can shift the rows. With 250 entries and a page
  // size of 100, the tokens are "100" and "200", and the third page returns 50 entries and no
  // token.
  const uint64_t total = entries.size();
  uint64_t offset = 0;
  if (req.has_pagination() && !req.pagination().page_token().empty()) {
    const std::optional<uint32_t> position = read_issued_position(req.pagination().page_token());
    if (!position.has_value()) return unissued_page_token();
    offset = *position;
  }
  // The end in 64 bits, unwrapped: wrapped modulo 2^32, a page size near 2^32 put the end below
  // the offset, answering an empty page with a token that points back while entries remain.
  const uint64_t end = std::min<uint64_t>(offset + page_size, total);
  // If the list has shrunk below the offset, say offset 300 with 250 entries left, `end` is 250:
  // the loop does not run, and the empty token ends the listing.
  for (uint64_t i = offset; i < end; ++i) append_entry(entries[i], response);
  response.mutable_page_info()->set_next_page_token(end < total ? absl::StrCat(end) : "");
  return grpc::Status::OK;
}

// One replica whichever form of its device's key names it: the GPU UUID takes no part.
bool same_replica(const store::loading::ReplicaKey& a, const store::loading::ReplicaKey& b) {
  return a.artifact_id == b.artifact_id && a.view_id == b.view_id &&
         a.device.kind == b.device.kind && a.device.device_id == b.device.device_id &&
         a.replica == b.replica;
}

// Both timestamps come from the store's record, in whole seconds (truncated).
void fill_replica_info(const IServiceStore::ReplicaStatusRecord& record, v2::MemoryLocation where,
                       v2::ReplicaInfo& info) {
  info.set_artifact_id(record.artifact_id);
  info.set_artifact_size_bytes(static_cast<int64_t>(record.size_bytes));
  info.set_location(where);
  info.set_loaded_timestamp(record.loaded_ns / 1'000'000'000);
  info.set_last_access_timestamp(record.last_access_ns / 1'000'000'000);
  info.add_replica_uuids("");
  info.set_is_registered_for_comm(record.registered_for_comm);
}

}  // namespace

// The store is used later through a plain pointer taken from the configuration, so it has to
// outlive this controller.
StatusController::StatusController(Config config) : config_(std::move(config)) {}

// Makes records for exports that are still leased although `listed` has no matching resident
// replica, so that `get_detailed_status` goes on counting their memory. `listed` should be the
// same listing the caller reports from: against another one, a replica could be counted twice or
// missed.
std::vector<IServiceStore::ReplicaStatusRecord> StatusController::held_unlisted(
    const std::vector<IServiceStore::ReplicaStatusRecord>& listed) const {
  std::vector<IServiceStore::ReplicaStatusRecord> held;
  if (config_.handle_leases == nullptr) return held;
  for (const HandleLeaseRegistry::HeldExport& e : config_.handle_leases->held_exports()) {
    // The kind of memory has to match as well as the replica. If a replica is listed on the host
    // alone while a client still holds its GPU export, that export counts as unlisted and gets a
    // record of its own.
    const bool is_listed = std::any_of(listed.begin(), listed.end(), [&](const auto& record) {
      return same_replica(record.key, e.key) &&
             (e.host ? record.cpu_resident : record.gpu_resident);
    });
    if (is_listed) continue;
    // The lease knows the key, the size and the kind of memory. The other fields, such as the load
    // and access times, stay as a new record has them.
    IServiceStore::ReplicaStatusRecord record;
    record.key = e.key;
    record.artifact_id = e.key.artifact_id;
    record.size_bytes = e.size_bytes;
    record.cpu_resident = e.host;
    record.gpu_resident = !e.host;
    record.gpu_device = e.host ? -1 : e.key.device.device_id;
    record.gpu_uuid = e.key.device.uuid;
    held.push_back(std::move(record));
  }
  return held;
}

// The request's limit wins over the configured default. It is capped before the cast, as a huge
// unsigned value would otherwise turn negative; the cap of 9223372036854 ms also still fits into
// 64 bits when expressed in nanoseconds.
absl::Duration StatusController::staleness_bound_(bool has_request_bound,
                                                  uint64_t request_bound_ms) const {
  int64_t ms = has_request_bound
                   ? static_cast<int64_t>(std::min<uint64_t>(
                         request_bound_ms, std::numeric_limits<int64_t>::max() / 1000000))
                   : absl::ToInt64Milliseconds(config_.default_max_staleness);
  // The bound is at least 1 ms, so a request for 0 asks for data no more than 1 ms old.
  return absl::Milliseconds(std::max<int64_t>(ms, 1));
}

// A true result also proves that `worker_identity` is not null; callers rely on this when they
// read `worker_id()` without a further test.
bool StatusController::registered_() const {
  return config_.worker_identity != nullptr && config_.worker_identity->registered();
}

// Measured on the steady clock, so setting the system time does not move it. Part seconds are
// dropped: 59.9 s reads 59.
int64_t StatusController::uptime_seconds_() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                          config_.started_at)
      .count();
}

// Reads the configuration and the current start-up phase without waiting for the deferred work, so
// a client can call it during start-up to see how far the daemon has come.
grpc::Status StatusController::get_server_config(RpcContext& context,
                                                 v2::GetServerConfigResponse& response) const {
  response.set_mem_pool_size(static_cast<int64_t>(config_.mem_pool_size));
  response.set_artifact_chunk_bytes(config_.artifact_chunk_bytes);
  response.set_tx_slice_bytes(config_.tx_slice_bytes);
  response.set_local_handle_socket_path(config_.local_handle_socket_path);
  response.set_cpu_shared_memory_enabled(config_.cpu_shared_memory_enabled);
  // Without a coordinator there is no deferred work to report on, so the daemon counts as ready.
  v2::DaemonStartupPhase phase = v2::DAEMON_STARTUP_PHASE_READY;
  if (config_.startup_coordinator != nullptr) {
    // The switch has no default branch: a phase added to the coordinator has to be added here too,
    // or it will be reported as ready.
    switch (config_.startup_coordinator->phase()) {
      case StartupCoordinator::Phase::kListening:
        phase = v2::DAEMON_STARTUP_PHASE_LISTENING;
        break;
      case StartupCoordinator::Phase::kReady:
        phase = v2::DAEMON_STARTUP_PHASE_READY;
        break;
      case StartupCoordinator::Phase::kFailed:
        phase = v2::DAEMON_STARTUP_PHASE_FAILED;
        break;
    }
  }
  response.set_startup_phase(phase);
  response.set_source_bound_capability_flags(kSourceBoundCapabilityFlags);
  response.set_source_bound_contract_version(kSourceBoundContractVersion);
  const uint32_t version = config_.batch_transport_protocol_version;
  response.set_batch_transport_protocol_version(version);
  response.set_batch_payload_grpc_chunk_ref_enabled(version != 0);
  response.set_max_batch_payload_bytes(config_.max_batch_payload_bytes);
  // These two features need both the protocol version and their own setting. At version 1 chunk
  // refs are reported as enabled, but both of these read false even with their settings on; from
  // version 2 the settings decide.
  response.set_batch_payload_communicator_source_enabled(version >= 2 &&
                                                         config_.communicator_source_enabled);
  response.set_batch_payload_host_memory_export_enabled(version >= 2 &&
                                                        config_.host_memory_export_enabled);
  response.set_batch_payload_segmented_communicator_export_enabled(
      config_.segmented_communicator_export_enabled);
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status StatusController::get_worker_status(RpcContext& context,
                                                 const v2::GetWorkerStatusRequest& /*request*/,
                                                 v2::GetWorkerStatusResponse& response) {
  // The time is taken before the figures are read, so no figure in the answer is older than
  // `as_of_ms` claims.
  const int64_t as_of_ms = absl::ToUnixMillis(absl::Now());
  // Read once and reused, so the flag, the worker id and the counter below agree even if
  // registration completes during the call.
  const bool registered = registered_();
  const int64_t uptime = uptime_seconds_();
  response.set_is_registered(registered);
  response.set_is_healthy(true);
  response.set_is_shutting_down(config_.shutting_down != nullptr && config_.shutting_down->load());
  response.set_mem_pool_total_size(config_.mem_pool_size);
  // With no store, no pool memory is available, although the configured total is still reported.
  response.set_mem_pool_available_size(
      config_.store != nullptr ? config_.store->memory_pool_available_bytes() : 0);
  response.set_uptime_seconds(uptime);
  if (registered) response.set_worker_id(config_.worker_identity->worker_id());
  // The daemon id is known without registration, so it is sent whenever there is an identity,
  // while the worker id waits until the worker is registered.
  if (config_.worker_identity != nullptr) {
    response.set_daemon_id(config_.worker_identity->kernel_identity());
  }
  response.set_as_of_ms(as_of_ms);
  response.set_staleness_ms(0);
  // This counts the answers given, not changes of state: two calls in a row get different epochs
  // even when nothing else differs.
  response.set_cache_epoch(worker_status_epoch_.fetch_add(1) + 1);
  response.set_freshness_state(kFreshnessCurrent);

  instruments().worker_uptime->record(static_cast<double>(uptime), {});
  if (registered) instruments().worker_registered->add(1.0, {});
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status StatusController::list_directory_workers(
    RpcContext& context, const v2::ListDirectoryWorkersRequest& request,
    v2::ListDirectoryWorkersResponse& response) {
  const absl::Duration bound =
      staleness_bound_(request.has_max_staleness_ms(), request.max_staleness_ms());
  // Without a global store this daemon is the whole directory, so it lists itself. The request's
  // filters are not applied, and the address and capability flags stay unset.
  if (config_.global_store == nullptr) {
    v2::WorkerDirectoryRoute* self = response.add_workers();
    if (config_.worker_identity != nullptr) {
      self->set_daemon_id(config_.worker_identity->kernel_identity());
      if (registered_()) self->set_worker_id(config_.worker_identity->worker_id());
    }
    fill_freshness(local_directory_freshness(local_worker_epoch_), response);
    context.mark_ok();
    return grpc::Status::OK;
  }
  // Checked before the cache, so a lost connection fails the call even if the cache might still
  // hold a snapshot within the bound.
  if (!config_.global_store->is_connected()) {
    return requires_connected_authority("ListDirectoryWorkers");
  }
  // One clock reading serves both the cache's age check and the staleness reported below, so the
  // two are measured from the same moment.
  const absl::Time now = absl::Now();
  // A missing cache is turned into an error status here, so it leaves through the same exit as a
  // failed refresh.
  absl::StatusOr<WorkerDirectoryCache::Snapshot> snapshot =
      config_.worker_directory == nullptr
          ? absl::UnavailableError("Global Store client unavailable for worker directory refresh")
          : config_.worker_directory->list_workers(request.include_unavailable(),
                                                   request.required_capability_flags(), now,
                                                   bound);
  if (!snapshot.ok()) return to_grpc_status(snapshot.status());
  for (const WorkerDirectoryCache::DaemonEntrySummary& entry : snapshot->entries) {
    v2::WorkerDirectoryRoute* route = response.add_workers();
    route->set_daemon_id(entry.daemon_id);
    route->set_worker_id(entry.worker_id);
    route->set_daemon_address(entry.daemon_address);
    route->set_capability_flags(entry.capability_flags);
  }
  fill_freshness(snapshot_freshness(snapshot->refreshed_at, snapshot->epoch, now), response);
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status StatusController::list_directory_instances(
    RpcContext& context, const v2::ListDirectoryInstancesRequest& request,
    v2::ListDirectoryInstancesResponse& response) {
  const absl::Duration bound =
      staleness_bound_(request.has_max_staleness_ms(), request.max_staleness_ms());
  // With no global store there are no instance routes to give. The answer is an empty list with
  // OK, where `resolve_instance_execution` has to answer NOT_FOUND because it was asked for one
  // particular instance.
  if (config_.global_store == nullptr) {
    fill_freshness(local_directory_freshness(local_instance_epoch_), response);
    context.mark_ok();
    return grpc::Status::OK;
  }
  if (!config_.global_store->is_connected()) {
    return requires_connected_authority("ListDirectoryInstances");
  }
  const absl::Time now = absl::Now();
  absl::StatusOr<InstanceDirectorySnapshot> snapshot =
      config_.instance_directory == nullptr
          ? absl::UnavailableError("Global Store client unavailable for instance directory refresh")
          : config_.instance_directory->snapshot(request.include_unavailable(),
                                                 request.required_capability_flags(), now, bound);
  if (!snapshot.ok()) return to_grpc_status(snapshot.status());
  for (const InstanceRoute& route : snapshot->routes) fill_route(route, *response.add_instances());
  fill_freshness(snapshot_freshness(snapshot->as_of, snapshot->epoch, now), response);
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status StatusController::resolve_instance_execution(
    RpcContext& context, const v2::ResolveInstanceExecutionRequest& request,
    v2::ResolveInstanceExecutionResponse& response) {
  // Checked first, so an empty id is reported as the caller's mistake whatever the state of the
  // global store.
  if (request.instance_id().empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "instance_id is required");
  }
  const absl::Duration bound =
      staleness_bound_(request.has_max_staleness_ms(), request.max_staleness_ms());
  // NOT_FOUND rather than UNAVAILABLE: with no global store configured, trying again would not
  // produce a route.
  if (config_.global_store == nullptr) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                        "instance execution route not found in LOCAL_ONLY authority");
  }
  if (!config_.global_store->is_connected()) {
    return requires_connected_authority("ResolveInstanceExecution");
  }
  if (config_.instance_directory == nullptr) {
    return to_grpc_status(
        absl::UnavailableError("Global Store client unavailable for instance directory refresh"));
  }
  const absl::Time now = absl::Now();
  absl::StatusOr<InstanceRoute> route =
      config_.instance_directory->resolve_instance(request.instance_id(), now, bound);
  if (!route.ok()) return to_grpc_status(route.status());
  fill_route(*route, *response.mutable_route());
  // This second lookup supplies the time and epoch of the directory; its routes are not used. It
  // takes the same `now` and bound as the first. If it fails, the call fails, even though the
  // route has already been found.
  absl::StatusOr<InstanceDirectorySnapshot> snapshot =
      config_.instance_directory->snapshot(false, 0, now, bound);
  if (!snapshot.ok()) return to_grpc_status(snapshot.status());
  fill_freshness(snapshot_freshness(snapshot->as_of, snapshot->epoch, now), response);
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status StatusController::get_detailed_status(RpcContext& context,
                                                   const v2::GetDetailedStatusRequest& /*request*/,
                                                   v2::GetDetailedStatusResponse& response) const {
  const bool registered = registered_();
  response.set_is_registered(registered);
  response.set_is_healthy(true);
  response.set_is_shutting_down(config_.shutting_down != nullptr && config_.shutting_down->load());
  response.set_uptime_seconds(uptime_seconds_());
  if (registered) response.set_worker_id(config_.worker_identity->worker_id());

  IServiceStore* store = config_.store;
  v2::MemoryPoolInfo* pool = response.mutable_memory_pool_info();
  const int64_t total = static_cast<int64_t>(config_.mem_pool_size);
  pool->set_total_size_bytes(total);
  if (store != nullptr) {
    // Each figure is its own reading of the pool: under loads the two need not add up.
    pool->set_available_bytes(static_cast<int64_t>(store->memory_pool_available_bytes()));
    pool->set_allocated_bytes(total - static_cast<int64_t>(store->memory_pool_available_bytes()));
  } else {
    pool->set_available_bytes(0);
    pool->set_allocated_bytes(total);
  }
  pool->set_allocated_chunks_count(0);
  pool->set_chunk_size_bytes(static_cast<int64_t>(config_.tx_slice_bytes));

  int32_t count = 0;
  int64_t sum = 0;
  bool any_comm = false;
  IServiceStore::TransferStats stats;
  if (store != nullptr) {
    std::vector<std::pair<int32_t, int>> devices;  // device ordinal -> position in gpu_devices
    // Finds the entry for a GPU or adds it on first use, so a GPU with no reported replica does
    // not appear. Memory is queried when the entry is made, hence once per device however many
    // replicas it holds, and the UUID comes from the first record seen for it.
    auto device_of = [&](int32_t ordinal, const std::string& uuid) -> v2::GpuDeviceInfo& {
      auto it = std::find_if(devices.begin(), devices.end(),
                             [&](const auto& d) { return d.first == ordinal; });
      if (it != devices.end()) return *response.mutable_gpu_devices(it->second);
      devices.emplace_back(ordinal, response.gpu_devices_size());
      v2::GpuDeviceInfo& device = *response.add_gpu_devices();
      device.set_device_id(ordinal);
      device.set_device_uuid(uuid);
      // A failed query counts as 0 and does not fail the whole status call.
      const uint64_t gpu_total = store->get_gpu_total_memory(ordinal).value_or(0);
      const uint64_t gpu_free = store->get_gpu_free_memory(ordinal).value_or(0);
      device.set_total_memory_bytes(capped_int64(gpu_total));
      device.set_free_memory_bytes(capped_int64(gpu_free));
      // Total and free are separate queries, and either may have failed. If the total reads 0
      // while free reads 8 GiB, the unsigned difference would wrap to an enormous number, so used
      // is reported as 0.
      device.set_used_memory_bytes(capped_int64(gpu_free > gpu_total ? 0 : gpu_total - gpu_free));
      return device;
    };
    // Files the record under its GPU or in the host list and adds it to the totals in the same
    // step, so the totals always match the replicas in the response.
    auto add = [&](const IServiceStore::ReplicaStatusRecord& record, v2::MemoryLocation where) {
      fill_replica_info(record, where,
                        where == v2::MEMORY_LOCATION_GPU
                            ? *device_of(record.gpu_device, record.gpu_uuid).add_loaded_replicas()
                            : *response.add_cpu_replicas());
      ++count;
      sum += static_cast<int64_t>(record.size_bytes);
    };
    const std::vector<IServiceStore::ReplicaStatusRecord> listed = store->list_replicas();
    for (const IServiceStore::ReplicaStatusRecord& record : listed) {
      // Two separate tests, not a choice: a 1 GiB replica resident in both places is reported in
      // both lists and adds 2 to the count and 2 GiB to the sum, since it takes up memory twice.
      if (record.gpu_resident) add(record, v2::MEMORY_LOCATION_GPU);
      if (record.cpu_resident) add(record, v2::MEMORY_LOCATION_PAGEABLE_CPU);
    }
    // Compared with the same `listed` that was just reported, so an export whose replica was added
    // above is not added again.
    for (const IServiceStore::ReplicaStatusRecord& record : held_unlisted(listed)) {
      add(record, record.gpu_resident ? v2::MEMORY_LOCATION_GPU : v2::MEMORY_LOCATION_PAGEABLE_CPU);
    }
    // A listing of its own: replicas registered since the first one count too.
    for (const IServiceStore::ReplicaStatusRecord& record : store->list_replicas()) {
      any_comm = any_comm || record.registered_for_comm;
    }
    stats = store->transfer_stats();
  }
  v2::CommunicationInfo* comm = response.mutable_communication_info();
  // Enabled is derived from signs of use: at least one transfer counted, or one replica
  // registered. With neither of them it reads false.
  comm->set_enabled(stats.transfers != 0 || any_comm);
  comm->set_total_transfers(capped_int64(stats.transfers));
  comm->set_total_bytes_transferred(capped_int64(stats.bytes));
  comm->set_total_transfer_errors(capped_int64(stats.errors));
  response.set_total_replicas_loaded(count);
  response.set_total_artifact_size_bytes(sum);
  response.set_storage_path("");
  response.set_num_worker_threads(0);

  instruments().total_replicas->record(static_cast<double>(count), {});
  instruments().total_bytes->record(static_cast<double>(sum), {});
  context.mark_ok();
  return grpc::Status::OK;
}

// The caller chooses the paging mode with `use_cursor` and must keep to it for a whole listing, as
// the tokens are not interchangeable. "100" from offset mode is no JSON object and fails in cursor
// mode, while "012" from cursor mode has a leading zero and fails in offset mode.
grpc::Status StatusController::get_loaded_replicas(RpcContext& context,
                                                   const v2::GetLoadedReplicasRequest& request,
                                                   v2::GetLoadedReplicasResponse& response,
                                                   bool use_cursor) const {
  if (context.enabled() && request.has_artifact_id_filter()) {
    context.span().set_attribute("mw.artifact.filter", request.artifact_id_filter());
  }
  std::vector<LoadedReplicaEntry> entries =
      working_list(config_.store, config_.ref_tracker, request);
  const uint32_t page_size = request.has_pagination() && request.pagination().has_page_size()
                                 ? request.pagination().page_size()
                                 : kDefaultPageSize;
  // Set before paging, so it counts all the replicas that match the filters and not just those on
  // this page.
  response.mutable_page_info()->set_total_size(static_cast<uint32_t>(entries.size()));
  grpc::Status paged = use_cursor ? cursor_page(entries, request, page_size, response)
                                  : offset_page(entries, request, page_size, response);
  // The total is already in the response by now, so it is cleared to keep a refused token from
  // returning a partly filled message.
  if (!paged.ok()) {
    response.Clear();
    return paged;
  }
  instruments().list_pages->add(1.0, {});
  // The number of entries actually sent, which in cursor mode can exceed the requested size when
  // the last key has several entries.
  instruments().list_page_size->record(static_cast<double>(response.replicas_size()), {});
  context.mark_ok();
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon
