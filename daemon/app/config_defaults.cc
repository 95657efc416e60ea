/*
 * Completes a parsed daemon configuration with built-in values and then judges whether the daemon
 * can run with the result. apply_config_defaults goes through the message section by section and
 * writes a value where a field counts as unset; it has to run before validate_config_values, whose
 * TCP lane check relies on the filled value. The two validators only read the message and stop at
 * the first broken rule, which they return as a status with the field's name in it. Filling and
 * policy validation share trusted_root_policy_id, so a trusted root without an identifier is named
 * by the same hash in both. Nothing is kept between calls: all results live in the message or the
 * returned status.
 */
#include "daemon/app/config_defaults.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/communicator/misc/communicator_config_defaults.h"

namespace marrowgate::daemon {

namespace {

using marrowgate::config::v1::DaemonConfig;
using marrowgate::config::v1::Engine;
using TrustedRootPolicy = DaemonConfig::PublicDiskSource::TrustedRootPolicy;
using google::protobuf::Duration;

// Typed as 64-bit so that the products in the tables below are computed without overflow: 8 * kGiB
// is 8589934592, which does not fit in 32 bits.
constexpr uint64_t kKiB = uint64_t{1} << 10;
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// An IPv6 literal, optionally with a zone ("fe80::1%eth0").
bool is_ipv6_literal(const std::string& text) {
  // Without a '%' find returns npos, and substr(0, npos) is the whole text, so the address is
  // right in both cases. "fe80::1%eth0" splits into "fe80::1" and "eth0".
  const size_t percent = text.find('%');
  const std::string address = text.substr(0, percent);
  // inet_pton knows no zones, so the zone is checked apart from the address, and by its characters
  // only: whether an interface of that name exists is not asked. "fe80::1%" is refused for its
  // empty zone.
  if (percent != std::string::npos) {
    const std::string zone = text.substr(percent + 1);
    if (zone.empty()) return false;
    for (char c : zone) {
      if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') {
        return false;
      }
    }
  }
  in6_addr parsed;
  // Only the return value matters, the parsed bytes are dropped. inet_pton returns 1 for a
  // well-formed address and 0 for any other text, the empty address of "%eth0" included.
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// A host name of dot-separated labels of letters, digits, '-' (not at a label's ends) and '_',
// at most 63 bytes each and 253 in all, with an optional final dot; a dotted IPv4 address is one.
bool is_host_name(std::string text) {
  // The parameter is a copy, so the final dot can be cut off before the checks; it then counts
  // neither towards the 253 bytes nor as an empty last label. Only one dot goes: "a.." becomes
  // "a." and fails below on the empty label after its dot.
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty() || text.size() > 253) return false;
  size_t start = 0;
  // The bound is `<=` so that an empty label right at the end is still examined and refused. For
  // "a.b" the labels start at 0 and 2; the missing third dot is taken as the size, 3, so start
  // becomes 4 and the loop ends.
  while (start <= text.size()) {
    const size_t dot = std::min(text.find('.', start), text.size());
    const std::string_view label(text.data() + start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    // The test is for ASCII letters and digits whatever the locale, so a name with other bytes has
    // to be written in its ASCII form.
    for (char c : label) {
      if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
        return false;
      }
    }
    start = dot + 1;
  }
  return true;
}

// What gRPC listens on as a TCP address: an IPv6 literal in brackets or not, or a host name (an
// IPv4 address among them). Anything else it reads as another kind of address: "unix:<path>"
// served the daemon API on a Unix socket named "<path>:<port>", where no client looks for it.
// Empty is left to the server, which refuses to start without an address.
absl::Status check_listen_host(const std::string& field, const std::string& host) {
  if (host.empty()) return absl::OkStatus();
  // The size test keeps "[]" from counting as bracketed. It then goes to the host name check,
  // which refuses the bracket character.
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  const bool ok = bracketed ? is_ipv6_literal(host.substr(1, host.size() - 2))
                  : host.find(':') != std::string::npos ? is_ipv6_literal(host)
                                                        : is_host_name(host);
  if (ok) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat(field,
                   " must be an IP address or a host name (the daemon API listens on TCP "
                   "only), got \"",
                   host, "\""));
}

// Writes both parts, so no nanoseconds of an earlier value survive. Callers pass the result of a
// mutable_ accessor, which already makes the field present; that is why they test has_ before
// calling.
void set_seconds(Duration* duration, int64_t seconds, int32_t nanos = 0) {
  duration->set_seconds(seconds);
  duration->set_nanos(nanos);
}

// Rows of "when unset, write this value", applied by member pointer to one message.
template <typename M>
struct UnsetBool {
  // The has accessor tells a written false from an absent field, so these rows fit only fields
  // with explicit presence.
  bool (M::*has)() const;
  void (M::*set)(bool);
  bool value;
};
// For a plain scalar zero is the mark of "unset", so a zero written by hand cannot be told apart
// and is replaced as well: a disk_source_prefetch_depth of 0 comes out as 2.
template <typename M, typename T>
struct ZeroValue {
  T (M::*get)() const;
  void (M::*set)(T);
  T value;
};

template <typename M>
void fill_unset_bools(M* message, std::initializer_list<UnsetBool<M>> rows) {
  // A default of false is written too, so after this call has_ is true for every row, and a reader
  // can tell a settled value from an absent one.
  for (const UnsetBool<M>& row : rows) {
    if (!(message->*row.has)()) (message->*row.set)(row.value);
  }
}

// T cannot be deduced from the nested braces of a call, so callers name it, and 32-bit and 64-bit
// fields go into separate calls. A row in the wrong table fails to compile, because a pointer to a
// getter with another return type does not convert.
template <typename M, typename T>
void fill_zero_values(M* message, std::initializer_list<ZeroValue<M, T>> rows) {
  for (const ZeroValue<M, T>& row : rows) {
    if ((message->*row.get)() == 0) (message->*row.set)(row.value);
  }
}

void apply_byte_mapping_defaults(Engine::ByteMapping* mapping) {
  using M = Engine::ByteMapping;
  fill_unset_bools<M>(mapping,
                      {{&M::has_enable_strided_execution, &M::set_enable_strided_execution, true},
                       {&M::has_enable_direct_write_at, &M::set_enable_direct_write_at, true},
                       {&M::has_disk_source_ordered_read, &M::set_disk_source_ordered_read, true}});
  fill_zero_values<M, uint32_t>(
      mapping,
      {{&M::program_cache_entries, &M::set_program_cache_entries, 256},
       {&M::strided_run_min_ranges, &M::set_strided_run_min_ranges, 128},
       {&M::strided_max_amplification, &M::set_strided_max_amplification, 8},
       {&M::disk_source_merge_max_amplification, &M::set_disk_source_merge_max_amplification, 4},
       {&M::disk_source_prefetch_depth, &M::set_disk_source_prefetch_depth, 2}});
  // Each row is filled on its own: configuring one size does not shift the default of another, so
  // a configured strided_block_target_bytes leaves strided_block_max_bytes at 64 MiB unless that
  // is written too.
  fill_zero_values<M, uint64_t>(
      mapping,
      {{&M::strided_min_row_len_bytes, &M::set_strided_min_row_len_bytes, 4096},
       {&M::strided_block_target_bytes, &M::set_strided_block_target_bytes, 16 * kMiB},
       {&M::strided_block_max_bytes, &M::set_strided_block_max_bytes, 64 * kMiB},
       {&M::disk_source_merge_max_gap_bytes, &M::set_disk_source_merge_max_gap_bytes, 256 * kKiB}});
}

void apply_materialization_strategy_defaults(Engine::MaterializationStrategy* strategy) {
  using M = Engine::MaterializationStrategy;
  // Two of these switches are off unless asked for, enable_owner_file_collective and
  // owner_file_collective_allow_mixed_residual; the rest are on. A field missing from the tables
  // keeps whatever the configuration said.
  fill_unset_bools<M>(
      strategy,
      {{&M::has_enable_local_batched_disk_load, &M::set_enable_local_batched_disk_load, true},
       {&M::has_enable_owner_file_collective, &M::set_enable_owner_file_collective, false},
       {&M::has_enable_tensor_aware_mapped_executor, &M::set_enable_tensor_aware_mapped_executor,
        true},
       {&M::has_allow_mixed_execution, &M::set_allow_mixed_execution, true},
       {&M::has_allow_source_ordered_for_mapped, &M::set_allow_source_ordered_for_mapped, true},
       {&M::has_enable_mapped_dim0_tensor_jobs, &M::set_enable_mapped_dim0_tensor_jobs, true},
       {&M::has_enable_mapped_dim1_tensor_jobs, &M::set_enable_mapped_dim1_tensor_jobs, true},
       {&M::has_enable_mapped_concat_jobs, &M::set_enable_mapped_concat_jobs, true},
       {&M::has_enable_mapped_concat_execution, &M::set_enable_mapped_concat_execution, true},
       {&M::has_enable_mapped_single_range_concat_jobs,
        &M::set_enable_mapped_single_range_concat_jobs, true},
       {&M::has_enable_mapped_multirange_concat_jobs, &M::set_enable_mapped_multirange_concat_jobs,
        true},
       {&M::has_owner_file_collective_shared_fs_only, &M::set_owner_file_collective_shared_fs_only,
        true},
       {&M::has_owner_file_collective_allow_mixed_residual,
        &M::set_owner_file_collective_allow_mixed_residual, false}});
  // The enums are recognised as unset by their UNSPECIFIED value, so writing UNSPECIFIED in a
  // configuration has the same effect as leaving the field out.
  if (strategy->executor_preference() ==
      Engine::MATERIALIZATION_STRATEGY_EXECUTOR_PREFERENCE_UNSPECIFIED) {
    strategy->set_executor_preference(Engine::MATERIALIZATION_STRATEGY_EXECUTOR_PREFERENCE_AUTO);
  }
  if (strategy->diagnostics_verbosity() ==
      Engine::MATERIALIZATION_STRATEGY_DIAGNOSTICS_VERBOSITY_UNSPECIFIED) {
    strategy->set_diagnostics_verbosity(
        Engine::MATERIALIZATION_STRATEGY_DIAGNOSTICS_VERBOSITY_BASIC);
  }
  fill_zero_values<M, uint64_t>(
      strategy, {{&M::owner_file_collective_peak_bytes_budget,
                  &M::set_owner_file_collective_peak_bytes_budget, 8 * kGiB},
                 {&M::owner_file_collective_batch_bytes, &M::set_owner_file_collective_batch_bytes,
                  512 * kMiB},
                 {&M::owner_file_collective_dim1_staging_bytes,
                  &M::set_owner_file_collective_dim1_staging_bytes, 256 * kMiB},
                 {&M::owner_file_collective_min_dedup_saving_bytes,
                  &M::set_owner_file_collective_min_dedup_saving_bytes, 512 * kMiB}});
  fill_zero_values<M, uint32_t>(strategy,
                                {{&M::owner_file_collective_max_inflight_batches,
                                  &M::set_owner_file_collective_max_inflight_batches, 1},
                                 {&M::owner_file_collective_planner_cache_entries,
                                  &M::set_owner_file_collective_planner_cache_entries, 256}});
  // Compared with `<= 0` where the tables use `== 0`, so a negative ratio is replaced as well,
  // without an error: -1 comes out as 1.5.
  if (strategy->owner_file_collective_max_owner_skew_ratio() <= 0) {
    strategy->set_owner_file_collective_max_owner_skew_ratio(1.5);
  }
  // A duration is a message and has presence, so a written 0s is kept here, unlike a zero in the
  // tables above.
  if (!strategy->has_owner_file_collective_group_assemble_timeout()) {
    set_seconds(strategy->mutable_owner_file_collective_group_assemble_timeout(), 15);
  }
}

void apply_engine_defaults(Engine* engine) {
  if (engine->artifact_chunk_bytes() == 0) engine->set_artifact_chunk_bytes(256 * kMiB);
  if (engine->streaming_buffer_chunks() == 0) engine->set_streaming_buffer_chunks(16);
  // Only an absent section switches shared memory on; a section that is present is taken as it
  // stands. This has to come before the next step, which reads the settled value of enabled.
  if (!engine->has_cpu_shared_memory()) engine->mutable_cpu_shared_memory()->set_enabled(true);
  // Reading memory_tiers() on an absent section yields zeros without creating it. With shared
  // memory off and no tiers configured the section therefore stays absent, and the watermark step
  // below is skipped.
  if (engine->cpu_shared_memory().enabled() && engine->memory_tiers().stable_bytes() == 0) {
    engine->mutable_memory_tiers()->set_stable_bytes(64 * kMiB);
  }
  // Runs after the stable tier is settled so that a section created just above gets its ratio too.
  // Tiers configured without shared memory also get the ratio, but keep their stable_bytes as
  // written.
  if (engine->has_memory_tiers() && engine->memory_tiers().preemptible_low_watermark_ratio() <= 0) {
    engine->mutable_memory_tiers()->set_preemptible_low_watermark_ratio(0.4);
  }
  apply_byte_mapping_defaults(engine->mutable_byte_mapping());
  apply_materialization_strategy_defaults(engine->mutable_materialization_strategy());
}

void apply_trusted_root_defaults(DaemonConfig& config) {
  // The mutable accessor makes the section present even when no root is added to it.
  DaemonConfig::PublicDiskSource* source = config.mutable_public_disk_source();
  // One configured policy is enough to keep the storage path out of the list. The path is added
  // before the loop below, so its new policy gets the same identifier and mode defaults as a
  // configured one.
  if (source->trusted_root_policies().empty() && !config.server().storage_path().empty()) {
    source->add_trusted_root_policies()->set_root_path(config.server().storage_path());
  }
  for (TrustedRootPolicy& policy : *source->mutable_trusted_root_policies()) {
    // The identifier is hashed from the path text as written, so "/data" and "/data/" get
    // different ones, and rewording a path changes its identifier unless policy_id is set. A
    // policy with an empty root gets none; validate_public_disk_source refuses it.
    if (!policy.root_path().empty() && policy.policy_id().empty()) {
      policy.set_policy_id(trusted_root_policy_id(policy.root_path()));
    }
    if (policy.descriptor_reuse_mode() ==
        DaemonConfig::PUBLIC_DISK_SOURCE_DESCRIPTOR_REUSE_MODE_UNSPECIFIED) {
      policy.set_descriptor_reuse_mode(
          DaemonConfig::PUBLIC_DISK_SOURCE_DESCRIPTOR_REUSE_MODE_TRUSTED_HINT_ONLY);
    }
    if (policy.validation_mode() == DaemonConfig::PUBLIC_DISK_SOURCE_VALIDATION_MODE_UNSPECIFIED) {
      policy.set_validation_mode(
          DaemonConfig::PUBLIC_DISK_SOURCE_VALIDATION_MODE_VALIDATE_BEFORE_READ);
    }
    if (!policy.has_lightweight_attestation_enabled()) {
      policy.set_lightweight_attestation_enabled(true);
    }
  }
}

// A lexically normal path without its trailing separator ("/data/" and "/data/." are "/data"),
// whose last element would otherwise be an empty one that matches no name.
std::filesystem::path without_trailing_separator(const std::filesystem::path& normal) {
  // "/data/" has no file name, and its parent_path is "/data": just the empty last element goes.
  // The root "/" has no file name either, but there is nothing to strip from it.
  if (normal.has_filename() || normal == normal.root_path()) return normal;
  return normal.parent_path();
}

// True when `a` equals `b` or is a prefix of it element by element, or the other way round.
bool paths_overlap(const std::filesystem::path& a_normal, const std::filesystem::path& b_normal) {
  const std::filesystem::path a = without_trailing_separator(a_normal);
  const std::filesystem::path b = without_trailing_separator(b_normal);
  auto ia = a.begin();
  auto ib = b.begin();
  // Walks both paths as far as the shorter one reaches, and a difference on the way means they are
  // apart. "/data" and "/data/models" agree on "/" and "data" and overlap; "/data/model" and
  // "/data/models2" differ in their third element, although one text begins with the other. An
  // absolute and a relative path already differ at the first element.
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (*ia != *ib) return false;
  }
  return true;
}

// Periods, intervals and lifetimes the daemon runs with. `zero_allowed` marks those where zero
// has a meaning of its own (the built-in value of the consumer, no minimum, no caching).
// kMilliseconds32: read as milliseconds into a 32-bit field, so longer values are refused too.
enum class Unit { kMilliseconds, kMilliseconds32, kSeconds };
// One row of the table in validate_config_values. The pointers are borrowed from string literals
// and from the configuration, so a rule must not outlive the message it was made from.
struct DurationRule {
  const char* name;
  const Duration* value;  // null when the field is absent
  bool zero_allowed;
  Unit unit;
};

// For error messages only: 1 second and 500000000 nanoseconds print as "1.5s".
std::string duration_text(const Duration& d) {
  return absl::FormatDuration(absl::Seconds(d.seconds()) + absl::Nanoseconds(d.nanos()));
}

absl::Status check_duration(const DurationRule& rule) {
  if (rule.value == nullptr) return absl::OkStatus();
  const Duration& d = *rule.value;
  // The sign is checked first and for every rule, also where zero is allowed. Either part being
  // negative is enough, so 1 second with -1 nanoseconds is refused although the sum is positive.
  if (d.seconds() < 0 || d.nanos() < 0) {
    return absl::InvalidArgumentError(
        absl::StrCat(rule.name, " must not be negative, got ", duration_text(d)));
  }
  constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
  // The seconds are compared before they are multiplied, so a huge value cannot overflow the
  // product. The limit is 2147483647 ms: 2147483 s and 647 ms pass, one millisecond more is
  // refused.
  if (rule.unit == Unit::kMilliseconds32 &&
      (d.seconds() > kMax32 / 1000 || d.seconds() * 1000 + d.nanos() / 1000000 > kMax32)) {
    return absl::InvalidArgumentError(
        absl::StrCat(rule.name, " must be at most ", kMax32, "ms, got ", duration_text(d)));
  }
  // Returns before the unit check, so where zero is allowed a positive value below one unit, such
  // as 0.5 ms, passes as well.
  if (rule.zero_allowed) return absl::OkStatus();
  // The consumer reads whole milliseconds or whole seconds: anything shorter is zero to it.
  const bool below_unit =
      rule.unit == Unit::kSeconds ? d.seconds() == 0 : d.seconds() == 0 && d.nanos() < 1000000;
  // In seconds 0.9s is refused and 1s passes; in milliseconds 999999 ns is refused and 1000000 ns
  // passes.
  if (below_unit) {
    return absl::InvalidArgumentError(absl::StrCat(rule.name, " must be at least ",
                                                   rule.unit == Unit::kSeconds ? "1s" : "1ms",
                                                   ", got ", duration_text(d)));
  }
  return absl::OkStatus();
}

}  // namespace

std::string trusted_root_policy_id(std::string_view root_path) {
  // Answered before hashing, so an empty path gets a readable fixed name and not the digest of no
  // bytes.
  if (root_path.empty()) return "trusted_absolute_local_path";
  // Hashes exactly the bytes given, with no normalising: a caller that wants equal identifiers for
  // equal directories has to normalise the path first.
  const std::vector<uint8_t> digest = common::sha256(root_path.data(), root_path.size());
  return absl::StrCat("trusted_storage_root_", common::to_lower_hex(digest.data(), 8));
}

void apply_config_defaults(DaemonConfig& config) {
  apply_engine_defaults(config.mutable_engine());

  // Pinned memory gets its timeout only when the section was configured. Going through
  // mutable_pinned_memory() unconditionally would create the section and hide that it was missing.
  if (config.has_pinned_memory() && !config.pinned_memory().has_allocation_timeout()) {
    set_seconds(config.mutable_pinned_memory()->mutable_allocation_timeout(), 30);
  }

  auto* promotion = config.mutable_promotion();
  if (promotion->max_concurrency() == 0) promotion->set_max_concurrency(4);

  apply_trusted_root_defaults(config);

  auto* lifecycle = config.mutable_lifecycle();
  // The fraction is a plain number, so zero and negative values both count as unset and become
  // 0.75. The interval below has presence: a written zero is kept here and then refused by
  // validate_config_values.
  if (lifecycle->gpu_memory_limit_fraction() <= 0) lifecycle->set_gpu_memory_limit_fraction(0.75);
  if (!lifecycle->has_eviction_loop_interval()) {
    set_seconds(lifecycle->mutable_eviction_loop_interval(), 1);
  }

  auto* logging = config.mutable_observability()->mutable_logging();
  if (logging->level() == config::v1::Observability::LOG_LEVEL_UNSPECIFIED) {
    logging->set_level(config::v1::Observability::LOG_LEVEL_INFO);
  }

  auto* retention = config.mutable_retention_handles();
  // Ten minutes by default and one day at most. Each is filled separately, so configuring one
  // leaves the built-in value of the other.
  if (!retention->has_default_ttl()) set_seconds(retention->mutable_default_ttl(), 600);
  if (!retention->has_max_ttl()) set_seconds(retention->mutable_max_ttl(), 86400);

  auto* routing = config.mutable_byte_artifact_routing();
  if (routing->shard_count() == 0) routing->set_shard_count(4096);
  if (routing->inline_payload_threshold_bytes() == 0) {
    routing->set_inline_payload_threshold_bytes(kMiB);
  }
  if (!routing->has_route_staleness_budget()) {
    // Half a second, written as 0 seconds and 500000000 nanoseconds.
    set_seconds(routing->mutable_route_staleness_budget(), 0, 500000000);
  }
  // With the built-in values a lease of 5 s spans five keepalive intervals of 1 s. Whoever changes
  // one default should keep an eye on the other, as they are filled independently.
  if (!routing->has_lease_ttl()) set_seconds(routing->mutable_lease_ttl(), 5);
  if (!routing->has_keepalive_interval()) set_seconds(routing->mutable_keepalive_interval(), 1);
  if (!routing->has_worker_directory_staleness_budget()) {
    set_seconds(routing->mutable_worker_directory_staleness_budget(), 2);
  }

  communicator::fill_communicator_defaults(config.mutable_communicator());
}

absl::Status validate_public_disk_source(const DaemonConfig& config) {
  constexpr char kPrefix[] = "public_disk_source.trusted_root_policies";
  std::vector<std::filesystem::path> normalized;
  absl::flat_hash_set<std::string> seen_ids;
  for (const TrustedRootPolicy& policy : config.public_disk_source().trusted_root_policies()) {
    if (policy.root_path().empty()) {
      return absl::InvalidArgumentError(absl::StrCat(kPrefix, ".root_path is required"));
    }
    // Works on the text alone: the directory need not exist and symbolic links are not followed. A
    // trailing separator survives normalising, which is why paths_overlap strips it.
    std::filesystem::path root = std::filesystem::path(policy.root_path()).lexically_normal();
    // The library writes a path whose elements all cancel out ("." or "a/..") as "."; with
    // them removed nothing is left of it.
    if (root.empty() || root == ".") {
      return absl::InvalidArgumentError(absl::StrCat(kPrefix, ".root_path is invalid"));
    }
    // The fallback serves a configuration that did not go through the defaults. It hashes the
    // normalised path, so "/a/./b" and "/a//b" both give the identifier of "/a/b" and are refused
    // as duplicates.
    const std::string id =
        policy.policy_id().empty() ? trusted_root_policy_id(root.string()) : policy.policy_id();
    // insert reports false in second when the identifier is already there, so the lookup and the
    // recording are one step.
    if (!seen_ids.insert(id).second) {
      return absl::InvalidArgumentError(absl::StrCat(kPrefix, ".policy_id must be unique: ", id));
    }
    for (int format : policy.allowed_formats()) {
      if (format == DaemonConfig::PUBLIC_DISK_SOURCE_FORMAT_UNSPECIFIED) {
        return absl::InvalidArgumentError(
            absl::StrCat(kPrefix, ".allowed_formats contains UNSPECIFIED for policy ", id));
      }
    }
    for (int capability : policy.allowed_metadata_capabilities()) {
      if (capability == DaemonConfig::PUBLIC_DISK_SOURCE_METADATA_CAPABILITY_UNSPECIFIED) {
        return absl::InvalidArgumentError(absl::StrCat(
            kPrefix, ".allowed_metadata_capabilities contains UNSPECIFIED for policy ", id));
      }
    }
    // Moved last, since the identifier above may still be derived from root. The list keeps the
    // configured order.
    normalized.push_back(std::move(root));
  }
  // Runs after all policies passed their own checks, so a missing path or a duplicate identifier
  // is reported before an overlap. Each pair is compared once, with the earlier policy named first
  // in the message.
  for (size_t i = 0; i < normalized.size(); ++i) {
    for (size_t j = i + 1; j < normalized.size(); ++j) {
      if (paths_overlap(normalized[i], normalized[j])) {
        return absl::InvalidArgumentError(
            absl::StrCat(kPrefix, " must not overlap: ", normalized[i].string(), " vs ",
                         normalized[j].string()));
      }
    }
  }
  return absl::OkStatus();
}

absl::Status validate_config_values(const DaemonConfig& config) {
  // Gives the address of the field inside the configuration, or null when it is absent, which
  // check_duration accepts. An absent section reads as an empty default message, so its fields are
  // absent too and its rules pass.
  auto get = [](bool present, const Duration& value) { return present ? &value : nullptr; };
  const auto& lifecycle = config.lifecycle();
  const auto& leases = lifecycle.handle_leases();
  const auto& exports = lifecycle.derived_view_exports();
  const auto& grpc = config.server().grpc();
  const auto& ha = config.high_availability();
  const auto& retention = config.retention_handles();
  const auto& prefetch = config.serving_prefetch();
  const auto& routing = config.byte_artifact_routing();
  const auto& transport = routing.payload_transport();
  const auto& prereg = transport.source_publish_prereg();
  const auto& progressive = config.engine().progressive_replication();
  constexpr Unit kMs = Unit::kMilliseconds;
  // The rows are checked in this order and the first failure is the one reported. The flag says
  // whether zero is allowed, the unit how finely the value is read. Session and lock lifetimes are
  // in whole seconds; the two high availability periods have the 32-bit limit, so a heartbeat of
  // 30 days, 2592000 s, is refused.
  const DurationRule rules[] = {
      {"server.grpc.keepalive_time", get(grpc.has_keepalive_time(), grpc.keepalive_time()), true,
       kMs},
      {"server.grpc.max_connection_idle",
       get(grpc.has_max_connection_idle(), grpc.max_connection_idle()), true, kMs},
      {"server.grpc.max_connection_age",
       get(grpc.has_max_connection_age(), grpc.max_connection_age()), true, kMs},
      {"lifecycle.proc_check_interval",
       get(lifecycle.has_proc_check_interval(), lifecycle.proc_check_interval()), false, kMs},
      {"lifecycle.sessions_sweep_interval",
       get(lifecycle.has_sessions_sweep_interval(), lifecycle.sessions_sweep_interval()), false,
       kMs},
      {"lifecycle.locks_sweep_interval",
       get(lifecycle.has_locks_sweep_interval(), lifecycle.locks_sweep_interval()), false, kMs},
      {"lifecycle.verification_sweep_interval",
       get(lifecycle.has_verification_sweep_interval(), lifecycle.verification_sweep_interval()),
       false, kMs},
      {"lifecycle.sessions_ttl", get(lifecycle.has_sessions_ttl(), lifecycle.sessions_ttl()), false,
       Unit::kSeconds},
      {"lifecycle.locks_ttl", get(lifecycle.has_locks_ttl(), lifecycle.locks_ttl()), false,
       Unit::kSeconds},
      {"lifecycle.eviction_loop_interval",
       get(lifecycle.has_eviction_loop_interval(), lifecycle.eviction_loop_interval()), false, kMs},
      {"lifecycle.handle_leases.ttl", get(leases.has_ttl(), leases.ttl()), true, kMs},
      {"lifecycle.derived_view_exports.ttl", get(exports.has_ttl(), exports.ttl()), false, kMs},
      {"lifecycle.derived_view_exports.retry_retire_ttl",
       get(exports.has_retry_retire_ttl(), exports.retry_retire_ttl()), false, kMs},
      {"high_availability.heartbeat_interval",
       get(ha.has_heartbeat_interval(), ha.heartbeat_interval()), false, Unit::kMilliseconds32},
      {"high_availability.periodic_sync_interval",
       get(ha.has_periodic_sync_interval(), ha.periodic_sync_interval()), false,
       Unit::kMilliseconds32},
      {"retention_handles.default_ttl", get(retention.has_default_ttl(), retention.default_ttl()),
       false, kMs},
      {"retention_handles.max_ttl", get(retention.has_max_ttl(), retention.max_ttl()), false, kMs},
      {"serving_prefetch.default_expire_if_unacquired",
       get(prefetch.has_default_expire_if_unacquired(), prefetch.default_expire_if_unacquired()),
       false, kMs},
      {"serving_prefetch.default_idle_ttl_after_last_release",
       get(prefetch.has_default_idle_ttl_after_last_release(),
           prefetch.default_idle_ttl_after_last_release()),
       false, kMs},
      {"byte_artifact_routing.route_staleness_budget",
       get(routing.has_route_staleness_budget(), routing.route_staleness_budget()), true, kMs},
      {"byte_artifact_routing.lease_ttl", get(routing.has_lease_ttl(), routing.lease_ttl()), false,
       kMs},
      {"byte_artifact_routing.keepalive_interval",
       get(routing.has_keepalive_interval(), routing.keepalive_interval()), false, kMs},
      {"byte_artifact_routing.worker_directory_staleness_budget",
       get(routing.has_worker_directory_staleness_budget(),
           routing.worker_directory_staleness_budget()),
       true, kMs},
      {"byte_artifact_routing.payload_transport.ref_ttl",
       get(transport.has_ref_ttl(), transport.ref_ttl()), false, kMs},
      {"byte_artifact_routing.payload_transport.cleanup_interval",
       get(transport.has_cleanup_interval(), transport.cleanup_interval()), false, kMs},
      {"byte_artifact_routing.payload_transport.minimum_batch_transport_ttl",
       get(transport.has_minimum_batch_transport_ttl(), transport.minimum_batch_transport_ttl()),
       true, kMs},
      {"byte_artifact_routing.payload_transport.source_publish_prereg.ttl",
       get(prereg.has_ttl(), prereg.ttl()), false, kMs},
      {"engine.progressive_replication.report_interval",
       get(progressive.has_report_interval(), progressive.report_interval()), false, kMs},
  };
  for (const DurationRule& rule : rules) {
    absl::Status status = check_duration(rule);
    if (!status.ok()) return status;
  }

  constexpr uint32_t kMaxPort = 65535;
  // Only the upper end is checked, so port 0 passes. Without the check 70000 would be cut to 16
  // bits and become 4464.
  auto check_port = [&](const std::string& name, uint32_t port) -> absl::Status {
    if (port <= kMaxPort) return absl::OkStatus();
    return absl::InvalidArgumentError(
        absl::StrCat(name, " must be at most ", kMaxPort, ", got ", port));
  };
  // The ports the daemon binds or dials; server.advertise's port is never read (only its host is),
  // so no value of it stops the start.
  const auto& server = config.server();
  // The checks run in a chain: each is made only while status is still OK, so the first error is
  // kept and returned.
  absl::Status status = check_listen_host("server.listen.host", server.listen().host());
  if (status.ok()) status = check_port("server.listen.port", server.listen().port());
  if (status.ok()) status = check_port("server.p2p_listen.port", server.p2p_listen().port());
  // The loop condition includes status.ok(), so a bad endpoint ends the loop before the next one
  // could overwrite its error. The index in the message counts from zero.
  for (int i = 0; status.ok() && i < ha.global_store_endpoints_size(); ++i) {
    status = check_port(absl::StrCat("high_availability.global_store_endpoints[", i, "].port"),
                        ha.global_store_endpoints(i).port());
  }
  if (!status.ok()) return status;

  // The lanes of one multi-connection TCP transport; zero or less was already given the default.
  const int32_t lanes = config.communicator().transport().tcp_conn_count();
  // Only the upper end is tested: 64 lanes pass, 65 are refused.
  if (lanes > kMaxTcpConnCount) {
    return absl::InvalidArgumentError(
        absl::StrCat("communicator.transport.tcp_conn_count must be at most ", kMaxTcpConnCount,
                     ", got ", lanes));
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::daemon
