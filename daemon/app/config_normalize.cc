/*
 * Turns a parsed YAML tree into JSON, then edits that JSON in place so that short, human-friendly
 * values take the form the schema expects. The conversion recurses through sequences and maps and
 * hands each map key down, because one key changes how its scalar is read. The passes share one
 * pattern: walk a fixed path, do nothing when a step is missing or has the wrong type, and
 * otherwise rewrite the single value found there. They touch separate fields and keep no state, so
 * they can run in any order. A value that does not parse is left exactly as written.
 */
#include "daemon/app/config_normalize.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace marrowgate::daemon {

namespace {

using nlohmann::json;

constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// The result is a view into the caller's characters, so it must not outlive them. Text made only
// of white space gives an empty view.
std::string_view trim_ascii(std::string_view text) {
  const size_t begin = text.find_first_not_of(kAsciiSpace);
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(kAsciiSpace);
  return text.substr(begin, end - begin + 1);
}

// Only the bytes A to Z change, whatever the locale, so UTF-8 sequences pass through intact.
std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Trimmed, lower-cased, with every "_" and " " removed: the common first step of the size and
// duration grammars.
std::string unit_text(std::string_view text) {
  std::string lowered = to_lower_ascii(trim_ascii(text));
  std::string out;
  out.reserve(lowered.size());
  for (char c : lowered) {
    if (c != '_' && c != ' ') out.push_back(c);
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The length test comes first because the unsigned subtraction would wrap for a text shorter
  // than the suffix, and substr would then throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Reads all of `text` with strtod; false when anything is left over or the value is out of range.
bool read_double(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so an old ERANGE would otherwise
  // reject a good number.
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // Comparing with the full length also rejects text with a NUL byte inside, where strtod stops
  // early.
  if (end != text.c_str() + text.size() || errno == ERANGE) return false;
  *out = value;
  return true;
}

// The value at `path` when every step is an object holding the next key, else null.
json* find_path(json& doc, std::initializer_list<const char*> path) {
  json* node = &doc;
  for (const char* key : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

// The tests run from the narrowest reading to the widest: boolean, integer, double, then plain
// text. The sampler_arg test must stay first, or 0.5 under that key would become a number.
json scalar_to_json(const std::string& text, const std::string& parent_key) {
  if (parent_key == "sampler_arg") return text;
  if (text == "true" || text == "True") return true;
  if (text == "false" || text == "False") return false;
  if (text.empty()) return std::string();
  const char first = text.front();
  // This gate keeps words that strtod would accept, such as "inf" and "nan", as text. It also
  // means ".5" stays a string while "0.5" becomes a number.
  if (first == '+' || first == '-' || (first >= '0' && first <= '9')) {
    int64_t integer = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(begin, end, integer, 10);  // no "+", no overflow
    // Both conditions matter: for "1.5e3" from_chars succeeds with 1 but stops at the point, so
    // the text goes on to the double reading and gives 1500.0.
    if (ec == std::errc() && ptr == end) return integer;
    // Infinities and NaN would be written as JSON null, silently unsetting the field: they stay
    // text so the schema parser refuses them.
    double number = 0;
    if (read_double(text, &number) && std::isfinite(number)) return number;
  }
  return text;
}

// `written` must already be in the case that replace_enum folds to: upper case when
// `upper_trimmed` is set, lower case otherwise. An entry in the other case would never match.
struct EnumAlias {
  const char* written;
  const char* full_name;
};

void replace_enum(json& doc, std::initializer_list<const char*> path, bool upper_trimmed,
                  std::initializer_list<EnumAlias> aliases) {
  json* value = find_path(doc, path);
  if (value == nullptr || !value->is_string()) return;
  const std::string& text = value->get_ref<const std::string&>();
  // The folded text is a separate string used only for matching. When no alias matches, the
  // document keeps the original spelling, spaces and case included, and a full name passes through
  // because it is not in the alias list.
  const std::string copy = upper_trimmed ? to_upper_ascii(trim_ascii(text)) : to_lower_ascii(text);
  for (const EnumAlias& alias : aliases) {
    if (copy == alias.written) {
      *value = alias.full_name;
      return;
    }
  }
}

}  // namespace

json yaml_to_json(const YAML::Node& node, const std::string& parent_key) {
  switch (node.Type()) {  // an invalid node throws here, naming its key
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar:
      return scalar_to_json(node.Scalar(), parent_key);
    case YAML::NodeType::Sequence: {
      json array = json::array();
      // Elements get an empty parent key, so a plain scalar in a list under sampler_arg is still
      // converted by its text.
      for (const YAML::Node& element : node) array.push_back(yaml_to_json(element, ""));
      return array;
    }
    case YAML::NodeType::Map: {
      json object = json::object();
      for (auto it = node.begin(); it != node.end(); ++it) {
        // A null key reads "null"; a sequence or mapping key throws a bad conversion.
        const std::string key = it->first.as<std::string>();
        // Assignment makes the last of several equal keys win, and passing `key` down is what lets
        // scalar_to_json recognise sampler_arg.
        object[key] = yaml_to_json(it->second, key);
      }
      return object;
    }
  }
  return nullptr;
}

void normalize_enum_names(json& doc) {
  // The level is the one name matched after trimming, so "  warning " becomes LOG_LEVEL_WARN,
  // while " grpc" with its leading space is not recognised below.
  replace_enum(doc, {"observability", "logging", "level"}, /*upper_trimmed=*/true,
               {{"DEBUG", "LOG_LEVEL_DEBUG"},
                {"INFO", "LOG_LEVEL_INFO"},
                {"WARN", "LOG_LEVEL_WARN"},
                {"WARNING", "LOG_LEVEL_WARN"},
                {"ERROR", "LOG_LEVEL_ERROR"}});
  replace_enum(doc, {"observability", "otel", "exporter_protocol"}, false,
               {{"grpc", "O_TEL_PROTOCOL_GRPC"},
                {"http/protobuf", "O_TEL_PROTOCOL_HTTP_PROTOBUF"},
                {"http_protobuf", "O_TEL_PROTOCOL_HTTP_PROTOBUF"}});
  replace_enum(doc, {"compatibility", "verification_timeout_status"}, false,
               {{"ok", "VERIFICATION_TIMEOUT_STATUS_OK"},
                {"deadline", "VERIFICATION_TIMEOUT_STATUS_DEADLINE"}});
  replace_enum(doc, {"promotion", "policy"}, false,
               {{"never", "PROMOTION_POLICY_NEVER"},
                {"on_materialize", "PROMOTION_POLICY_ON_MATERIALIZE"},
                {"materialize", "PROMOTION_POLICY_ON_MATERIALIZE"},
                {"on_hotness", "PROMOTION_POLICY_ON_HOTNESS"},
                {"hotness", "PROMOTION_POLICY_ON_HOTNESS"},
                {"on_policy", "PROMOTION_POLICY_ON_POLICY"},
                {"policy", "PROMOTION_POLICY_ON_POLICY"}});
}

void normalize_cpu_shared_memory(json& doc) {
  json* engine = find_path(doc, {"engine"});
  // find_path does not check the type of the last value. Without this test, an engine written as a
  // number would make the insertion below throw.
  if (engine == nullptr || !engine->is_object()) return;
  auto it = engine->find("cpu_shared_memory");
  // A missing section is created switched on, and a section without the switch gains it. An
  // explicit false, a null or a scalar in its place is kept.
  if (it == engine->end()) {
    (*engine)["cpu_shared_memory"] = json{{"enabled", true}};
  } else if (it->is_object() && !it->contains("enabled")) {
    (*it)["enabled"] = true;
  }
}

void parse_byte_size(json& value) {
  if (!value.is_string()) return;
  std::string text = unit_text(value.get_ref<const std::string&>());
  uint64_t multiplier = 1;
  // The suffix is cut off before the digits are checked: "256 MB" is already "256mb" here, becomes
  // "256" with a multiplier of 2^20, and ends as 268435456.
  if (text.size() >= 2) {
    static constexpr struct {
      const char* suffix;
      int shift;
    } kSuffixes[] = {{"kb", 10}, {"mb", 20}, {"gb", 30}, {"tb", 40}};
    for (const auto& s : kSuffixes) {
      if (ends_with(text, s.suffix)) {
        text.resize(text.size() - 2);
        multiplier = uint64_t{1} << s.shift;
        break;
      }
    }
  }
  // A bare unit such as "kb" has nothing left once its suffix is gone.
  if (text.empty()) return;
  // Digits only, which refuses signs, fractions, hexadecimal and unknown units alike: "1.5GB" is
  // left as "1.5" here and stays unconverted.
  for (char c : text) {
    if (c < '0' || c > '9') return;
  }
  uint64_t count = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), count, 10);
  if (ec != std::errc() || ptr != text.data() + text.size()) return;
  // Dividing the maximum avoids the overflow that multiplying first would cause. For "tb" the
  // limit is 16777215, so 16777216tb stays text.
  if (count > std::numeric_limits<uint64_t>::max() / multiplier) return;
  value = count * multiplier;
}

void parse_duration(json& value) {
  if (!value.is_string()) return;
  std::string text = unit_text(value.get_ref<const std::string&>());
  if (text.empty()) return;
  double factor = 0;
  // "ms" has to be tried before the single letters: "250ms" also ends in "s", and cutting just
  // that would leave "250m", which is not a number.
  if (text.size() > 1 && ends_with(text, "ms")) {
    factor = 0.001;
    text.resize(text.size() - 2);
  } else {
    switch (text.back()) {
      case 'h':
        factor = 3600;
        break;
      case 'm':
        factor = 60;
        break;
      case 's':
        factor = 1;
        break;
      default:
        return;
    }
    text.pop_back();
  }
  double number = 0;
  // Refuses what is left of a bare unit (empty text) and of compound forms: "1m30s" loses its "s"
  // and "1m30" does not read as one number.
  if (!read_double(text, &number)) return;
  char buffer[512];
  // Nine decimals reach down to one nanosecond, and anything finer is rounded: "250ms" prints as
  // 0.250000000, and 0.0000000004 seconds as 0.000000000.
  const int n = std::snprintf(buffer, sizeof(buffer), "%.9f", factor * number);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buffer)) return;  // too large to be a duration
  std::string formatted(buffer, static_cast<size_t>(n));
  // The zeros are dropped only behind a decimal point, and the point itself stops the loop. So
  // 7200.000000000 shrinks to "7200." and then "7200", keeping the zeros of the whole part.
  if (formatted.find('.') != std::string::npos) {
    while (formatted.back() == '0') formatted.pop_back();
    if (formatted.back() == '.') formatted.pop_back();
  }
  value = formatted + "s";
}

void normalize_byte_sizes(json& doc) {
  if (json* v = find_path(doc, {"engine", "artifact_chunk_bytes"})) parse_byte_size(*v);
  if (json* v = find_path(doc, {"engine", "memory_tiers", "stable_bytes"})) parse_byte_size(*v);
  if (json* v = find_path(doc, {"engine", "cpu_shared_memory", "prefault_bytes"})) {
    parse_byte_size(*v);
  }
  if (json* v = find_path(doc, {"engine", "memory_tiers", "preemptible_limit_bytes"})) {
    parse_byte_size(*v);
  }
  if (json* classes = find_path(doc, {"pinned_memory", "classes"});
      classes && classes->is_array()) {
    // Each path below starts at the array element, not at the document root. Elements that are not
    // objects keep their place and value.
    for (json& pinned_class : *classes) {
      if (!pinned_class.is_object()) continue;
      if (json* v = find_path(pinned_class, {"slice_bytes"})) parse_byte_size(*v);
      if (json* v = find_path(pinned_class, {"pool_bytes"})) parse_byte_size(*v);
    }
  }
  if (json* v = find_path(doc, {"byte_artifact_routing", "inline_payload_threshold_bytes"})) {
    parse_byte_size(*v);
  }
}

void normalize_durations(json& doc) {
  // Both members are initializer lists, which refer to their elements without owning them. The
  // elements live as long as `sections`, so a Section must not be copied out of this function.
  struct Section {
    std::initializer_list<const char*> path;
    std::initializer_list<const char*> keys;
  };
  const Section sections[] = {
      {{"pinned_memory"}, {"allocation_timeout"}},
      {{"server", "grpc"},
       {"keepalive_time", "keepalive_timeout", "max_connection_idle", "max_connection_age"}},
      {{"lifecycle"},
       {"eviction_check_interval", "proc_check_interval", "sessions_sweep_interval",
        "locks_sweep_interval", "verification_sweep_interval", "sessions_ttl", "locks_ttl",
        "eviction_loop_interval"}},
      {{"lifecycle", "handle_leases"}, {"ttl"}},
      {{"promotion"}, {"demotion_drain_timeout"}},
      {{"high_availability"},
       {"heartbeat_interval", "periodic_sync_interval", "registration_retry_delay",
        "heartbeat_rpc_timeout", "state_sync_rpc_timeout"}},
      {{"retention_handles"}, {"default_ttl", "max_ttl"}},
      {{"byte_artifact_routing"},
       {"route_staleness_budget", "lease_ttl", "keepalive_interval",
        "worker_directory_staleness_budget"}},
  };
  for (const Section& section : sections) {
    json* object = find_path(doc, section.path);
    // The section itself may be null or a scalar, because find_path checks only the steps before
    // the last one.
    if (object == nullptr || !object->is_object()) continue;
    for (const char* key : section.keys) {
      auto it = object->find(key);
      // Only keys already present are rewritten; an absent duration is not added. A new duration
      // field needs its key in the table above, or its text reaches the schema parser with the
      // unit as written.
      if (it != object->end()) parse_duration(*it);
    }
  }
}

}  // namespace marrowgate::daemon
