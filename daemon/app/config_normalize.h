#pragma once

// The JSON-level steps of configuration loading: YAML to JSON and the passes that rewrite the
// friendly forms of a configuration file (short enum names, byte sizes with unit suffixes,
// durations with units, the CPU shared memory switch) before the schema parser sees them.
// Internal to the loader and its tests: include it nowhere else.

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace YAML {
class Node;
}  // namespace YAML

namespace marrowgate::daemon {

// Converts one YAML node standing under `parent_key` (empty for the root and for sequence
// elements) into JSON. Scalars become booleans, integers, doubles or strings by their text alone
// (quoting is not looked at); under the key "sampler_arg" they always stay strings. Throws the
// YAML library's exceptions for an invalid node or a key that is not a scalar.
nlohmann::json yaml_to_json(const YAML::Node& node, const std::string& parent_key);

// Each pass rewrites the document in place and never fails: a value it cannot read is left as
// written for the schema parser to report. Only lower snake case key names are looked at.
void normalize_enum_names(nlohmann::json& doc);
void normalize_cpu_shared_memory(nlohmann::json& doc);
void normalize_byte_sizes(nlohmann::json& doc);
void normalize_durations(nlohmann::json& doc);

// Rewrites a string such as "256 MB" into the unsigned byte count (powers of 1024); anything
// else, including numbers, stays unchanged.
void parse_byte_size(nlohmann::json& value);

// Rewrites a string such as "250ms", "1.5m" or "2h" into the schema's duration text ("0.25s",
// "90s", "7200s"); anything else stays unchanged.
void parse_duration(nlohmann::json& value);

}  // namespace marrowgate::daemon
