/*
 * Checks the YAML conversion, the two value parsers and the document passes against tables of
 * written and expected values. Most tests loop over such a table, copy or build a small JSON
 * document, run one function and compare the result, with SCOPED_TRACE naming the failing row.
 * Rows whose expected value equals the written one are as important as the others: they pin down
 * that unreadable input stays untouched. One test runs all four passes over a single document to
 * show that they leave neighbouring fields alone.
 */
#include "daemon/app/config_normalize.h"

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <string>

#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using nlohmann::json;

// The empty parent key marks the document root, as yaml_to_json expects.
json yaml(const std::string& text) { return yaml_to_json(YAML::Load(text), ""); }

TEST(YamlToJsonTest, ScalarsConvertByTextAlone) {
  struct Case {
    const char* yaml_value;
    // Holds the expected JSON type as well as the value, so 5 and 5.0 are different expectations.
    json want;
  };
  const Case cases[] = {
      {"8080", 8080},
      {"'8080'", 8080},  // quoting is not looked at
      {"-12", -12},
      {"true", true},
      {"True", true},
      {"false", false},
      {"'False'", false},
      {"TRUE", "TRUE"},
      {"yes", "yes"},
      {"off", "off"},
      {"''", ""},
      {"~", nullptr},
      {"null", nullptr},
      {"", nullptr},
      {"+5", 5.0},                                     // the integer rule takes no plus sign
      {"9223372036854775807", INT64_MAX},              //
      {"9223372036854775808", 9223372036854775808.0},  // one past int64 becomes a double
      {"0x10", 16.0},                                  // strtod reads hexadecimal
      {"1.5e3", 1500.0},
      {"1e999", "1e999"},  // out of range stays text
      {"-inf", "-inf"},    // non-finite stays text instead of turning into null
      {"+nan", "+nan"},
      {"1_000", "1_000"},
      {"'-'", "-"},
      {"12abc", "12abc"},
      {"256MB", "256MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml_value);
    // The text is placed behind a key, so the row with empty text becomes "v: ", which YAML reads
    // as null, whereas '' in quotes gives an empty string.
    const json doc = yaml(std::string("v: ") + c.yaml_value);
    // Stops here when the key is missing, since indexing a const json with an absent key is not
    // allowed.
    ASSERT_TRUE(doc.contains("v"));
    EXPECT_EQ(doc["v"], c.want);
    // JSON equality treats an integer and a double of the same value as equal. Without the type
    // check, "+5" would pass whether it became 5 or 5.0.
    EXPECT_EQ(doc["v"].type(), c.want.type());
  }
}

// The same key is tried at two depths and inside a map within a list, because only the immediate
// parent key decides. In that list, 1 becomes a number while the 7 under sampler_arg stays "7".
TEST(YamlToJsonTest, StructureKeysAndSamplerArg) {
  const json doc = yaml(
      "a:\n"
      "  sampler_arg: 0.5\n"
      "  deeper:\n"
      "    sampler_arg: true\n"
      "  list: [1, x, {sampler_arg: 7}]\n"
      "dup: 1\n"
      "dup: 2\n"
      "~: 3\n");
  EXPECT_EQ(doc["a"]["sampler_arg"], "0.5");
  EXPECT_EQ(doc["a"]["deeper"]["sampler_arg"], "true");
  EXPECT_EQ(doc["a"]["list"], json::parse(R"([1, "x", {"sampler_arg": "7"}])"));
  EXPECT_EQ(doc["dup"], 2);  // a key given twice keeps its last value
  // The key written as ~ is null in YAML and comes out under the name "null".
  EXPECT_EQ(doc["null"], 3);
}

TEST(YamlToJsonTest, NonScalarKeyThrows) {
  // The question mark introduces a complex key, here a sequence, which has no string form to serve
  // as a JSON object key.
  EXPECT_THROW(yaml("? [a, b]\n: 1\n"), YAML::BadConversion);
}

TEST(ParseByteSizeTest, UnitSuffixesArePowersOf1024) {
  struct Case {
    // A json rather than a string, so that the last row can pass in a plain number.
    json written;
    json want;
  };
  const Case cases[] = {
      {"256MB", 268435456u},
      {"256 mb", 268435456u},
      {"256_mb", 268435456u},
      {" 4 KB\t", 4096u},
      {"268435456", 268435456u},
      {"1tb", 1099511627776u},
      {"16777215tb", 18446742974197923840u},             // largest whole terabyte count that fits
      {"16777216tb", "16777216tb"},                      // product beyond 64 bits
      {"18446744073709551616", "18446744073709551616"},  // 2^64
      {"4KiB", "4KiB"},
      {"4k", "4k"},
      {"1.5GB", "1.5GB"},
      {"-1mb", "-1mb"},
      {"0x1000", "0x1000"},
      {"kb", "kb"},
      {"", ""},
      {4096, 4096},  // numbers are left alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written.dump());
    // The parser rewrites its argument in place, so each row works on a copy and the table stays
    // constant.
    json value = c.written;
    parse_byte_size(value);
    EXPECT_EQ(value, c.want);
    EXPECT_EQ(value.is_string(), c.want.is_string());
  }
}

// Rows cover each unit (1.5 times 60 gives "90s", 0.001 hours gives "3.6s"), the removal of spaces
// and underscores, and refusals. "100us" is refused because only its "s" is cut, and "100u" is not
// a number.
TEST(ParseDurationTest, UnitsBecomeDecimalSeconds) {
  struct Case {
    json written;
    json want;
  };
  const Case cases[] = {
      {"250ms", "0.25s"}, {"1.5m", "90s"},
      {"2h", "7200s"},    {"10 S", "10s"},
      {"30s", "30s"},     {"1_000ms", "1s"},
      {"-1s", "-1s"},     {"0.0000000004s", "0s"},  // nine decimals
      {"1e-3h", "3.6s"},  {"1m30s", "1m30s"},
      {"5", "5"},         {"100us", "100us"},
      {"3d", "3d"},       {"s", "s"},
      {"ms", "ms"},       {"", ""},
      {30, 30},  // a bare number carries no unit and stays for the parser to refuse
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written.dump());
    json value = c.written;
    parse_duration(value);
    EXPECT_EQ(value, c.want);
  }
}

// The input mixes fields the passes must rewrite with near misses: a camel case key, a number
// among the pinned memory classes, and a ttl in a section that is not listed.
TEST(NormalizePassesTest, RewriteOnlyTheirSnakeCasePaths) {
  json doc = json::parse(R"({
    "observability": {"logging": {"level": "  warning "}, "otel": {"exporter_protocol": "HTTP/Protobuf"}},
    "compatibility": {"verification_timeout_status": "Deadline"},
    "promotion": {"policy": "Hotness", "demotion_drain_timeout": "2m"},
    "engine": {"artifact_chunk_bytes": "1GB", "memory_tiers": {"stable_bytes": "64mb"},
               "cpu_shared_memory": {"prefault_bytes": "2GB"}, "artifactChunkBytes": "256MB"},
    "pinned_memory": {"allocation_timeout": "500ms",
                      "classes": [{"slice_bytes": "4 MB", "pool_bytes": "1GB"}, 7,
                                  {"pool_bytes": 4096}]},
    "lifecycle": {"handle_leases": {"ttl": "1h"}, "derived_view_exports": {"ttl": "5m"}},
    "byte_artifact_routing": {"inline_payload_threshold_bytes": "2kb", "lease_ttl": "250ms"},
    "server": {"grpc": {"keepalive_time": "30s"}}
  })");
  normalize_enum_names(doc);
  normalize_cpu_shared_memory(doc);
  normalize_byte_sizes(doc);
  normalize_durations(doc);
  // Shows trimming and case folding together: "  warning " is matched as WARNING, which shares its
  // full name with WARN.
  EXPECT_EQ(doc["observability"]["logging"]["level"], "LOG_LEVEL_WARN");
  EXPECT_EQ(doc["observability"]["otel"]["exporter_protocol"], "O_TEL_PROTOCOL_HTTP_PROTOBUF");
  EXPECT_EQ(doc["compatibility"]["verification_timeout_status"],
            "VERIFICATION_TIMEOUT_STATUS_DEADLINE");
  EXPECT_EQ(doc["promotion"]["policy"], "PROMOTION_POLICY_ON_HOTNESS");
  EXPECT_EQ(doc["promotion"]["demotion_drain_timeout"], "120s");
  EXPECT_EQ(doc["engine"]["artifact_chunk_bytes"], 1073741824u);
  EXPECT_EQ(doc["engine"]["memory_tiers"]["stable_bytes"], 67108864u);
  EXPECT_EQ(doc["engine"]["artifactChunkBytes"], "256MB");  // camel case is not normalised
  // Two passes meet in this object: one adds the missing switch and the other turns "2GB" into 2
  // times 2^30, and neither drops the other's field.
  EXPECT_EQ(doc["engine"]["cpu_shared_memory"],
            json::parse(R"({"enabled": true, "prefault_bytes": 2147483648})"));
  EXPECT_EQ(doc["pinned_memory"]["allocation_timeout"], "0.5s");
  // Positions are kept: the 7 stays between its neighbours, and the size already given as a number
  // is unchanged.
  EXPECT_EQ(doc["pinned_memory"]["classes"],
            json::parse(R"([{"slice_bytes": 4194304, "pool_bytes": 1073741824}, 7,
                            {"pool_bytes": 4096}])"));
  EXPECT_EQ(doc["lifecycle"]["handle_leases"]["ttl"], "3600s");
  EXPECT_EQ(doc["lifecycle"]["derived_view_exports"]["ttl"], "5m");  // not a unit field
  EXPECT_EQ(doc["byte_artifact_routing"]["inline_payload_threshold_bytes"], 2048u);
  EXPECT_EQ(doc["byte_artifact_routing"]["lease_ttl"], "0.25s");
  EXPECT_EQ(doc["server"]["grpc"]["keepalive_time"], "30s");
}

// Each row sets one field in an otherwise empty document. The log_level_warn row shows that full
// names are not case-folded: it matches no alias and keeps its lower case.
TEST(NormalizeEnumNamesTest, MatchesShortNamesOnly) {
  struct Case {
    const char* path;  // "section.key" or "section.sub.key"
    const char* written;
    const char* want;
  };
  const Case cases[] = {
      {"observability.logging.level", "debug", "LOG_LEVEL_DEBUG"},
      {"observability.logging.level", "log_level_warn", "log_level_warn"},
      {"observability.logging.level", "LOG_LEVEL_ERROR", "LOG_LEVEL_ERROR"},
      {"observability.otel.exporter_protocol", " grpc", " grpc"},  // only logging level trims
      {"observability.otel.exporter_protocol", "GRPC", "O_TEL_PROTOCOL_GRPC"},
      {"compatibility.verification_timeout_status", "OK", "VERIFICATION_TIMEOUT_STATUS_OK"},
      {"promotion.policy", "materialize", "PROMOTION_POLICY_ON_MATERIALIZE"},
      {"promotion.policy", "Policy", "PROMOTION_POLICY_ON_POLICY"},
      {"promotion.policy", "PROMOTION_POLICY_NEVER", "PROMOTION_POLICY_NEVER"},
      {"promotion.policy", "sometimes", "sometimes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + "=" + c.written);
    std::string slash_path = c.path;
    // Turns the dotted path into JSON pointer form, so "promotion.policy" ends up as
    // "/promotion/policy" below.
    for (char& ch : slash_path) {
      if (ch == '.') ch = '/';
    }
    const json::json_pointer pointer("/" + slash_path);
    json doc = json::object();
    // Writing through the pointer creates the missing parent objects, so rows with two and three
    // path steps need no separate setup.
    doc[pointer] = c.written;
    normalize_enum_names(doc);
    EXPECT_EQ(doc[pointer], c.want);
  }
}

// Covers the states the section can be in: no engine, no section, an empty section, an explicit
// false and a null. The final row has a number as the engine, which must come back unchanged and
// without an exception.
TEST(NormalizeCpuSharedMemoryTest, SwitchReadsOnUnlessWrittenFalse) {
  struct Case {
    const char* doc;
    const char* want;
  };
  const Case cases[] = {
      {R"({})", R"({})"},
      {R"({"engine": {}})", R"({"engine": {"cpu_shared_memory": {"enabled": true}}})"},
      {R"({"engine": {"cpu_shared_memory": {}}})",
       R"({"engine": {"cpu_shared_memory": {"enabled": true}}})"},
      {R"({"engine": {"cpu_shared_memory": {"enabled": false}}})",
       R"({"engine": {"cpu_shared_memory": {"enabled": false}}})"},
      {R"({"engine": {"cpu_shared_memory": null}})", R"({"engine": {"cpu_shared_memory": null}})"},
      {R"({"engine": 3})", R"({"engine": 3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    json doc = json::parse(c.doc);
    normalize_cpu_shared_memory(doc);
    // Both sides are compared as parsed JSON, so spacing and key order in the literals do not
    // matter.
    EXPECT_EQ(doc, json::parse(c.want));
  }
}

}  // namespace
}  // namespace marrowgate::daemon
