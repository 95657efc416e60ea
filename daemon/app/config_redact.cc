#include "daemon/app/config_redact.h"

#include <google/protobuf/map.h>

namespace marrowgate::daemon {

namespace {

using marrowgate::config::v1::DaemonConfig;

void redact(std::string* value) {
  if (!value->empty()) *value = kRedacted;
}

void redact_values(google::protobuf::Map<std::string, std::string>* map) {
  for (auto& [key, value] : *map) redact(&value);
}

}  // namespace

DaemonConfig redact_config_for_log(const DaemonConfig& config) {
  DaemonConfig copy = config;
  if (copy.has_capability_tokens()) {
    auto* tokens = copy.mutable_capability_tokens();
    if (tokens->has_active()) redact(tokens->mutable_active()->mutable_secret());
    for (auto& key : *tokens->mutable_previous()) redact(key.mutable_secret());
  }
  if (copy.has_meta()) redact(copy.mutable_meta()->mutable_cluster_token());
  if (copy.observability().has_otel_cxx()) {
    redact_values(copy.mutable_observability()->mutable_otel_cxx()->mutable_exporter_headers());
  }
  // Environment values carry credentials as often as not (access tokens, keys, passwords in
  // URLs), and no key name tells which do: every value is hidden, the keys stay readable.
  redact_values(copy.mutable_envs());
  return copy;
}

std::string config_text_for_log(const DaemonConfig& config) {
  return redact_config_for_log(config).DebugString();
}

}  // namespace marrowgate::daemon
