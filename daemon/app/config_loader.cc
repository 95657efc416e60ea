#include "daemon/app/config_loader.h"

#include <fcntl.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <yaml-cpp/yaml.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/document_bounds.h"
#include "core/common/path_beneath.h"
#include "core/common/status_macros.h"
#include "daemon/app/config_defaults.h"
#include "daemon/app/config_normalize.h"

namespace marrowgate::daemon {

namespace {

using marrowgate::config::v1::DaemonConfig;
using nlohmann::json;

bool is_yaml_path(std::string_view path) {
  return path.ends_with(".yaml") || path.ends_with(".yml");
}

// Parses the file text into the intermediate JSON document. Throws what the libraries throw.
json parse_document(const std::string& path, const std::string& text) {
  if (is_yaml_path(path)) return yaml_to_json(YAML::Load(text), "");
  return json::parse(text);  // strict: one value, no comments, nothing after it
}

// The schema parser also reads texts such as "yes", "n", "1" or "TRUE" as booleans; here a
// boolean field takes only the JSON values true and false. Returns a description of the first
// boolean field written as text, or an empty string.
std::string find_text_boolean(const json& value, const google::protobuf::Descriptor& descriptor,
                              const std::string& path) {
  using google::protobuf::FieldDescriptor;
  if (!value.is_object()) return {};
  for (const auto& [key, child] : value.items()) {
    const FieldDescriptor* field = descriptor.FindFieldByName(key);
    for (int i = 0; field == nullptr && i < descriptor.field_count(); ++i) {
      if (descriptor.field(i)->json_name() == key) field = descriptor.field(i);
    }
    if (field == nullptr || field->is_map()) continue;  // unknown names fail in the parser
    const std::string child_path = path.empty() ? key : absl::StrCat(path, ".", key);
    const bool repeated = field->is_repeated() && child.is_array();
    const json single = json::array({child});
    for (const json& element : repeated ? child : single) {
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_BOOL && element.is_string()) {
        return absl::StrCat(child_path, ": expected true or false, got ", element.dump());
      }
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        std::string found = find_text_boolean(element, *field->message_type(), child_path);
        if (!found.empty()) return found;
      }
    }
  }
  return {};
}

}  // namespace

absl::StatusOr<DaemonConfig> load_daemon_config(const std::string& path) {
  absl::StatusOr<common::PathBeneath> file = common::open_as_named(path, O_RDONLY | O_NONBLOCK);
  if (!file.ok()) return absl::NotFoundError(absl::StrCat("Config file not found: ", path));
  // A file that cannot be read whole (not a regular file, or past the bound) fails as one that
  // does not parse: read unbounded, a path naming /dev/zero grows memory until the kernel kills
  // the daemon, and a fifo holds the start forever.
  absl::StatusOr<std::string> read =
      common::read_opened_file(file->fd.get(), path, kMaxConfigFileBytes);
  if (!read.ok()) {
    return absl::InvalidArgumentError(absl::StrCat("Parse error: ", read.status().message()));
  }
  const std::string text = *std::move(read);

  // A JSON file past the document bounds is refused before its tree is built: the normalising
  // passes below walk the tree recursively. yaml-cpp stops at a depth of its own.
  if (absl::Status bounded =
          is_yaml_path(path) ? absl::OkStatus() : common::check_json_document(text, path);
      !bounded.ok()) {
    return absl::InvalidArgumentError(absl::StrCat("Parse error: ", bounded.message()));
  }
  json doc;
  try {
    doc = parse_document(path, text);
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("Parse error: ", e.what()));
  }

  normalize_enum_names(doc);
  normalize_cpu_shared_memory(doc);
  normalize_byte_sizes(doc);
  normalize_durations(doc);

  std::string normalized;
  try {
    normalized = doc.dump();  // compact, UTF-8 kept; throws on invalid UTF-8
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("Parse error: ", e.what()));
  }

  DaemonConfig config;
  if (std::string found = find_text_boolean(doc, *DaemonConfig::descriptor(), ""); !found.empty()) {
    return absl::InvalidArgumentError(absl::StrCat("JSON->Proto parse error: ", found));
  }
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  options.case_insensitive_enum_parsing = false;
  const auto parsed = google::protobuf::util::JsonStringToMessage(normalized, &config, options);
  if (!parsed.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("JSON->Proto parse error: ", std::string(parsed.message())));
  }

  apply_config_defaults(config);
  MG_RETURN_IF_ERROR(validate_public_disk_source(config));
  MG_RETURN_IF_ERROR(validate_config_values(config));
  return config;
}

}  // namespace marrowgate::daemon
