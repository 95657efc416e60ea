#include "core/communicator/topology/discovery/lldp_source.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "core/common/path_beneath.h"
#include "core/common/status_macros.h"
#include "glog/logging.h"

namespace marrowgate::communicator::topology::discovery {
namespace {

// A line per RDMA adapter of the host, each well under a hundred bytes. The file is read whole
// up to this bound and only when it is a regular file: a FIFO or a device at the path would
// block discovery or be read without end (a resource without bound).
constexpr uint64_t kMaxLldpFileBytes = uint64_t{1} << 20;

bool is_hex(char c) { return absl::ascii_isxdigit(static_cast<unsigned char>(c)); }

// Four hex digits, ":", two, ":", two, ".", one digit 0 to 7.
bool is_pci_bdf(absl::string_view s) {
  if (s.size() != 12) return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_hex(s[i])) return false;
  }
  return s[4] == ':' && s[7] == ':' && s[10] == '.' && s[11] >= '0' && s[11] <= '7';
}

// A decimal int after optional white space and sign; trailing characters are ignored.
bool parse_rail(const std::string& text, int* out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
  *out = static_cast<int>(value);
  return true;
}

absl::Status bad_line(int n, absl::string_view text) {
  return absl::InvalidArgumentError(absl::StrCat("line ", n, text));
}

// The record of one line, CANCELLED "skip" for blank and comment lines, or the line's error.
absl::StatusOr<LldpRecord> parse_line(absl::string_view raw, int n) {
  const absl::string_view line = absl::StripAsciiWhitespace(raw);
  if (line.empty() || line[0] == '#') return absl::CancelledError("skip");
  const size_t eq = line.find('=');
  if (eq == absl::string_view::npos || eq == 0 || eq == line.size() - 1) {
    return bad_line(n, ": expected '<if_name>=<pci_bdf>,<nic_name>,<rail_id>'");
  }
  LldpRecord record;
  record.if_name = std::string(absl::StripAsciiWhitespace(line.substr(0, eq)));
  const absl::string_view rest = absl::StripAsciiWhitespace(line.substr(eq + 1));
  const size_t c1 = rest.find(',');
  const size_t c2 = c1 == absl::string_view::npos ? c1 : rest.find(',', c1 + 1);
  if (c1 == absl::string_view::npos || c2 == absl::string_view::npos || c1 == rest.size() - 1 ||
      c2 == rest.size() - 1) {
    return bad_line(n, ": expected '<pci_bdf>,<nic_name>,<rail_id>'");
  }
  record.pci_bdf = std::string(absl::StripAsciiWhitespace(rest.substr(0, c1)));
  record.nic_name = std::string(absl::StripAsciiWhitespace(rest.substr(c1 + 1, c2 - c1 - 1)));
  const std::string rail_text(absl::StripAsciiWhitespace(rest.substr(c2 + 1)));
  if (record.if_name.empty()) return bad_line(n, ": if_name is empty");
  if (record.nic_name.empty()) return bad_line(n, ": nic_name is empty");
  if (!is_pci_bdf(record.pci_bdf)) {
    return bad_line(n, absl::StrCat(": invalid PCI BDF '", record.pci_bdf, "'"));
  }
  if (!parse_rail(rail_text, &record.rail_id)) {
    return bad_line(n, absl::StrCat(": invalid rail_id '", rail_text, "'"));
  }
  if (record.rail_id < 1) {
    return bad_line(n, absl::StrCat(": rail_id must be positive, got ", record.rail_id));
  }
  return record;
}

}  // namespace

absl::StatusOr<std::vector<LldpRecord>> parse_lldp_records(const std::string& path, bool required) {
  absl::StatusOr<common::PathBeneath> file = common::open_as_named(path, O_RDONLY | O_NONBLOCK);
  if (!file.ok()) return absl::NotFoundError(absl::StrCat("LLDP file not found: ", path));
  MG_ASSIGN_OR_RETURN(const std::string text,
                      common::read_opened_file(file->fd.get(), path, kMaxLldpFileBytes));
  std::vector<absl::string_view> lines = absl::StrSplit(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // after the last line's "\n"
  std::vector<LldpRecord> records;
  for (int n = 1; n <= static_cast<int>(lines.size()); ++n) {
    absl::StatusOr<LldpRecord> record = parse_line(lines[n - 1], n);
    absl::Status problem = record.status();
    if (record.ok()) {
      const LldpRecord* earlier = nullptr;
      for (const LldpRecord& r : records) {
        if (r.nic_name == record->nic_name) earlier = &r;
      }
      if (earlier == nullptr) {
        records.push_back(*std::move(record));
        continue;
      }
      if (*earlier == *record) continue;
      problem = bad_line(n, absl::StrCat(": conflicting LLDP entries for nic '", record->nic_name,
                                         "' (existing rail=", earlier->rail_id,
                                         ", new rail=", record->rail_id, ")"));
    }
    if (problem.code() == absl::StatusCode::kCancelled) continue;  // blank or comment
    if (required) return problem;
    LOG(WARNING) << "Skipping LLDP record: " << problem;
  }
  return records;
}

absl::StatusOr<LldpTable> load_lldp_table(const std::string& path, bool required) {
  absl::StatusOr<std::vector<LldpRecord>> records = parse_lldp_records(path, required);
  if (!records.ok()) return records.status();
  LldpTable table;
  for (LldpRecord& r : *records) {
    std::string name = r.nic_name;
    table.emplace(std::move(name), std::move(r));
  }
  return table;
}

}  // namespace marrowgate::communicator::topology::discovery
