#include "core/common/document_bounds_parse.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "core/common/document_bounds.h"
#include "core/common/document_bounds_cost.h"
#include "core/common/hex.h"
#include "core/common/json_error.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"

// A parse reserves its document's whole bound before it reads a byte, and only then: one
// reservation a parse, never one more while it holds its own, so that no two parses can each
// hold a part of the budget while waiting for the other's.
namespace marrowgate::common {
namespace {

using nlohmann::json;

constexpr char kMalformedPayload[] = "type.marrowgate/document-malformed";
constexpr char kBudgetPayload[] = "type.marrowgate/document-budget";

absl::Status budget_refusal(absl::Status status) {
  status.SetPayload(kBudgetPayload, absl::Cord("1"));
  return status;
}

// Where `s` stops being well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF) as the library's writer reads it, a byte at a time: the index of the first byte no
// character can go on with, s.size() for a character cut short by the end, npos for none.
size_t utf8_fault(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    unsigned char low = 0x80, high = 0xbf;  // the range of the byte after the first
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    } else {
      return i;
    }
    for (size_t k = 1; k <= extra; ++k) {
      if (i + k == n) return n;
      if (p[i + k] < low || p[i + k] > high) return i + k;
      low = 0x80;
      high = 0xbf;
    }
    i += extra + 1;
  }
  return std::string_view::npos;
}

// The library's writer's refusal of a text string that is not UTF-8, in its words: the string
// written out to find it took up to six times its length (each control byte as "\u0001").
std::string not_utf8_text(std::string_view s, size_t fault) {
  std::string hex = to_lower_hex(fault == s.size() ? s.substr(s.size() - 1) : s.substr(fault, 1));
  absl::AsciiStrToUpper(&hex);
  if (fault == s.size()) {
    return absl::StrCat("[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0x",
                        hex);
  }
  return absl::StrCat("[json.exception.type_error.316] invalid UTF-8 byte at index ", fault, ": 0x",
                      hex);
}

// The library's text of a refusal, cut to its head (its position and its cause) and its tail (the
// last bytes its reader took) when it is longer than a status or a log line should carry: it
// quotes the token it was reading, which may be most of the document.
constexpr size_t kLibraryTextHeadBytes = 320;
constexpr size_t kLibraryTextTailBytes = 96;

std::string library_text(std::string_view what) {
  if (what.size() <= kLibraryTextHeadBytes + kLibraryTextTailBytes) return std::string(what);
  // Cut between characters, not inside one.
  const auto continues = [&](size_t i) { return (static_cast<uint8_t>(what[i]) & 0xc0) == 0x80; };
  size_t head = kLibraryTextHeadBytes;
  while (head > kLibraryTextHeadBytes - 3 && continues(head)) --head;
  size_t tail = what.size() - kLibraryTextTailBytes;
  while (tail < what.size() - kLibraryTextTailBytes + 3 && continues(tail)) ++tail;
  return absl::StrCat(av(what.substr(0, head)), " [... ", tail - head, " of its ", what.size(),
                      " bytes left out ...] ", av(what.substr(tail)));
}

// Thrown by the reader's input to stop the library mid-read: past the bound, the lexer would
// grow a buffer the budget does not cover. Unwinding leaves nothing of the library's state.
struct ReadStopped {};

// The SAX handler that builds the library's tree as its own parse would, counting each
// allocation (document_bounds_cost.h) before it is made and stopping at the bound. Members that
// `skip` names are passed over, however they nest (in JSON; in CBOR their levels still count).
// What the parse holds beside the tree is counted with it: the reader's buffers (fed each byte
// the reader takes, through MeteredInput) and the block an array gives up as it grows, so that
// the bound covers the parse's whole peak, not just the tree it leaves.
class TreeBuilder {
 public:
  TreeBuilder(uint64_t bound, bool cbor,
              const std::function<bool(uint32_t, std::string_view)>& skip, std::string_view bytes)
      : bound_(bound), cbor_(cbor), skip_(skip), bytes_(bytes) {
    stack_.reserve(kMaxDocumentDepth);  // counted in kParseFixedBytes
  }
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;
  ~TreeBuilder() { release_tree(root_); }  // a tree refused or not taken

  // The byte the reader is given for the document's byte at `at`: itself, or in JSON a space for
  // white space between tokens (JsonReaderBuffers::given).
  char given(size_t at) const { return cbor_ ? bytes_[at] : json_reader_.given(bytes_[at]); }

  // The reader takes the byte at `at`, as given(): where the byte it takes next lies, past the
  // white space the lexer is spared (JsonReaderBuffers::folds). ReadStopped past the bound.
  size_t take(size_t at) {
    const char c = given(at);
    altered_ |= c != bytes_[at];
    read_ = at + 1;
    const uint64_t held = cbor_ ? cbor_reader_.read(static_cast<uint8_t>(c)) : json_reader_.read(c);
    if (!fits(held)) throw ReadStopped{};
    ++given_;
    last_ = at++;
    while (!cbor_ && at < bytes_.size() && json_reader_.folds(bytes_[at])) {
      ++at;
      altered_ = true;
    }
    read_ = at;
    return at;
  }

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool v) { return scalar(json(v)); }
  // Numbers as the document's JSON text, written by the library and read again, gives them: a
  // non-negative integer unsigned ("-0", a CBOR negative past 2^63 that wraps), a non-finite
  // number (1e400, a CBOR NaN) null.
  bool number_integer(json::number_integer_t v) {
    if (v >= 0) return scalar(json(static_cast<json::number_unsigned_t>(v)));
    return scalar(json(v));
  }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
  bool number_float(json::number_float_t v, const std::string& /*text*/) {
    if (!std::isfinite(v)) return scalar(json(nullptr));
    return scalar(json(v));
  }
  bool string(std::string& v) {
    if (skipped_value()) return item_done(true);
    if (cbor_ && !utf8(v)) return false;
    uint64_t old = 0;
    const uint64_t slot = this->slot(&old);
    if (!charge(slot + internal::kStringBytes + internal::text_bytes(v.size()), old)) return false;
    place(json(v));  // a copy the size of the text: the reader's buffer has room to spare
    return item_done(true);
  }
  bool binary(json::binary_t& v) {
    if (skipped_value()) return item_done(true);
    uint64_t old = 0;
    const uint64_t slot = this->slot(&old);
    if (!charge(slot + internal::byte_string_tree_bytes(v.size()), old)) return false;
    json bytes = json::array();
    auto& items = bytes.get_ref<json::array_t&>();
    items.reserve(v.size());
    for (uint8_t b : v) items.emplace_back(static_cast<json::number_unsigned_t>(b));
    place(json{{"bytes", std::move(bytes)}, {"subtype", nullptr}});
    return item_done(true);
  }

  bool start_object(std::size_t /*elements*/) {
    if (cbor_) cbor_reader_.map_opened();
    return item_done(open(json::value_t::object));
  }
  bool start_array(std::size_t /*elements*/) { return item_done(open(json::value_t::array)); }
  bool end_object() {
    if (cbor_) cbor_reader_.map_closed();
    return item_done(close());
  }
  bool end_array() { return item_done(close()); }

  bool key(std::string& v) {
    const bool go_on = member(v);
    if (cbor_) cbor_reader_.key_done();  // the map keeps the key's buffer for its next key
    return item_done(go_on);
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const json::exception& e) {
    error_ = library_text(e.what());
    if (altered_) error_ = at_document_position(std::move(error_), position);
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool too_large() const { return too_large_; }
  // Whether the part read when the bound was passed is denser than the bound for its bytes.
  bool dense(uint64_t per_byte) const {
    return internal::denser_than_bound(counted_, read_, per_byte);
  }
  const std::string& error() const { return error_; }
  uint64_t counted() const { return counted_; }
  uint64_t peak() const { return peak_; }
  json take() { return std::move(root_); }

 private:
  // Whether the value now read belongs to a skipped member (and so is passed over).
  bool skipped_value() {
    if (skip_depth_ > 0) return true;
    if (!skip_next_) return false;
    skip_next_ = false;
    return true;
  }

  bool member(const std::string& v) {
    if (skip_depth_ > 0) return true;
    if (cbor_ && !utf8(v)) return false;
    if (skip_ && skip_(static_cast<uint32_t>(stack_.size()), v)) {
      skip_next_ = true;
      return true;
    }
    if (!charge(internal::kMemberBytes + internal::text_bytes(v.size()))) return false;
    member_ = &stack_.back()->get_ref<json::object_t&>()[v];
    return true;
  }

  // The reader hands on an item with each event: its string buffer goes once the event is done.
  bool item_done(bool go_on) {
    if (cbor_) cbor_reader_.item_done();
    return go_on;
  }

  bool scalar(json v) {
    if (skipped_value()) return item_done(true);
    uint64_t old = 0;
    const uint64_t slot = this->slot(&old);
    if (!charge(slot, old)) return false;
    place(std::move(v));
    return item_done(true);
  }

  bool open(json::value_t type) {
    const bool skipped = skip_depth_ > 0 || skip_next_;
    // Skipped levels count in CBOR only: the library's CBOR reader recurses for each.
    if (stack_.size() + (cbor_ ? skip_depth_ : 0) >= kMaxDocumentDepth) {
      too_deep_ = true;
      return false;
    }
    if (skipped) {
      skip_next_ = false;
      ++skip_depth_;
      return true;
    }
    const uint64_t own =
        type == json::value_t::object ? internal::kObjectBytes : internal::kArrayBytes;
    uint64_t old = 0;
    const uint64_t slot = this->slot(&old);
    if (!charge(slot + own, old)) return false;
    stack_.push_back(place(json(type)));
    return true;
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  // The slot a value takes in what holds it: nothing more in an object (its member node was
  // counted at the key), the growth of an array's buffer (and in `old` the buffer it gives up),
  // or the top value itself.
  uint64_t slot(uint64_t* old) const {
    if (stack_.empty()) return internal::kValueBytes;
    const json& top = *stack_.back();
    if (!top.is_array()) return 0;
    *old = internal::array_growth_old(top.size());
    return internal::array_growth(top.size());
  }

  json* place(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  // The library's text names where its lexer stopped in the bytes it was given, which are the
  // document's own only until white space is given as one space: the document's line and
  // column take their place there, as the library counts them (the line from 1, the column in
  // bytes of the line read, the one it stopped at included). The lexer has read `position` bytes:
  // those given it, the last of them perhaps put back to be read again, and the end once it met
  // it.
  std::string at_document_position(std::string text, uint64_t position) const {
    constexpr std::string_view kTag = "[json.exception.parse_error.";
    constexpr std::string_view kAt = "parse error at line ";
    const size_t tag_end = text.find("] ");
    if (text.compare(0, kTag.size(), kTag) != 0 || tag_end == std::string::npos ||
        text.compare(tag_end + 2, kAt.size(), kAt) != 0) {
      return text;
    }
    const size_t from = tag_end + 2 + kAt.size();
    const size_t to = text.find(": ", from);
    if (to == std::string::npos) return text;
    uint64_t read = 0;  // bytes of the document
    const bool put_back = position + 1 == given_;
    if (put_back) {
      read = last_;
    } else if (position == given_) {
      read = last_ + 1;
    } else if (position > given_) {
      read = bytes_.size() + (position - given_);
    } else {
      return text;
    }
    const std::string_view seen = bytes_.substr(0, std::min<uint64_t>(read, bytes_.size()));
    const uint64_t lines = std::count(seen.begin(), seen.end(), '\n');
    const size_t newline = seen.rfind('\n');
    uint64_t column = newline == std::string_view::npos ? read : read - newline - 1;
    // A newline put back is unread, but the library leaves its column at 0.
    if (put_back && bytes_[last_] == '\n') column = 0;
    text.replace(from, to - from, absl::StrCat(lines + 1, ", column ", column));
    return text;
  }

  // What the reader holds while the tree gives up a block of `old` bytes.
  uint64_t reader_held(uint64_t old) const {
    return cbor_ ? cbor_reader_.held_beside(old) : json_reader_.held_beside(old);
  }

  // Whether the parse may hold `beside` its tree now; past the bound the parse stops.
  bool fits(uint64_t beside) {
    beside += internal::kParseFixedBytes;
    if (beside > bound_ - counted_) {
      too_large_ = true;
      return false;
    }
    peak_ = std::max(peak_, counted_ + beside);
    return true;
  }

  // Counts what is about to be built, while the reader's buffers and `old` (the block an array
  // gives up as it grows for it) are held too; past the bound nothing is built and the parse
  // stops.
  bool charge(uint64_t bytes, uint64_t old = 0) {
    const uint64_t beside = reader_held(old) + internal::kParseFixedBytes;
    if (bytes > bound_ - counted_ || beside > bound_ - counted_ - bytes) {
      too_large_ = true;
      return false;
    }
    counted_ += bytes;
    peak_ = std::max(peak_, counted_ + beside);
    return true;
  }

  // Whether a CBOR text string is UTF-8; if not, the refusal the library's writer gives it, which
  // its JSON text would meet.
  bool utf8(const std::string& v) {
    const size_t fault = utf8_fault(v);
    if (fault == std::string_view::npos) return true;
    error_ = not_utf8_text(v, fault);
    return false;
  }

  const uint64_t bound_;
  const bool cbor_;
  const std::function<bool(uint32_t, std::string_view)>& skip_;
  const std::string_view bytes_;  // the document
  internal::JsonReaderBuffers json_reader_;
  internal::CborReaderBuffers cbor_reader_;
  json root_;
  std::vector<json*> stack_;  // the open containers, outermost first
  json* member_ = nullptr;    // the member whose key was read last
  bool skip_next_ = false;    // the next value is a skipped member's
  uint32_t skip_depth_ = 0;   // containers open inside a skipped member
  uint64_t counted_ = 0;      // of tree
  uint64_t peak_ = 0;         // the most held at once: the tree and what the parse held beside it
  uint64_t read_ = 0;         // bytes of the document the reader has taken or been spared
  uint64_t given_ = 0;        // bytes given to the reader
  size_t last_ = 0;           // where the byte given last lies in the document
  bool altered_ = false;      // white space was given as one space
  bool too_deep_ = false;
  bool too_large_ = false;
  std::string error_;
};

// The document's bytes as the library reads them, each one counted by the builder as the reader
// takes it (an input iterator: the library reads each byte once, in order), white space between
// tokens given as the builder says.
class MeteredInput {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;  // the byte given, which may be a space for a run of white space

  MeteredInput(size_t at, TreeBuilder* builder) : at_(at), builder_(builder) {}
  reference operator*() const { return builder_->given(at_); }
  MeteredInput& operator++() {
    at_ = builder_->take(at_);
    return *this;
  }
  MeteredInput operator++(int) {
    MeteredInput before = *this;
    ++*this;
    return before;
  }
  bool operator==(const MeteredInput& other) const { return at_ == other.at_; }
  bool operator!=(const MeteredInput& other) const { return at_ != other.at_; }

 private:
  size_t at_;  // in the document
  TreeBuilder* builder_;
};

absl::Status malformed(std::string_view what) {
  absl::Status status =
      absl::InvalidArgumentError(what.empty() ? "the document does not parse" : av(what));
  status.SetPayload(kMalformedPayload, absl::Cord("1"));
  return status;
}

absl::StatusOr<ParsedDocument> parse_document(std::string_view bytes, std::string_view name,
                                              bool cbor, const DocumentParseOptions& options) {
  DocumentBudget& budget = options.budget != nullptr ? *options.budget : DocumentBudget::process();
  const uint64_t per_byte = cbor ? kCborTreeBytesPerByte : kDocumentTreeBytesPerByte;
  const uint64_t bound = internal::tree_bound(bytes.size(), per_byte, budget.total());
  MG_ASSIGN_OR_RETURN(DocumentBudget::Reservation reservation, budget.reserve(bound, name));
  TreeBuilder builder(bound, cbor, options.skip_member, bytes);
  const MeteredInput first(0, &builder), last(bytes.size(), &builder);
  bool parsed = false;
  try {
    parsed = cbor ? json::sax_parse(first, last, &builder, json::input_format_t::cbor,
                                    /*strict=*/true)
                  : json::sax_parse(first, last, &builder, json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
  } catch (const ReadStopped&) {
    parsed = false;  // past the bound: too_large() says so
  } catch (const json::exception& e) {
    return malformed(library_text(e.what()));
  }
  // What was built counts towards the peak, whether the tree is kept or refused.
  reservation.keep_tree(builder.counted());
  if (builder.too_deep()) return absl::InvalidArgumentError(internal::too_deep_message(name));
  if (builder.too_large()) {
    return absl::InvalidArgumentError(internal::too_large_message(
        name, bytes.size(), per_byte, budget.total(), builder.dense(per_byte)));
  }
  if (!parsed) return malformed(builder.error());
  return ParsedDocument(builder.take(), std::move(reservation), builder.counted(), builder.peak());
}

}  // namespace

void release_tree(json& value) {
  // Children first, each left null, so that no container is freed while it holds items.
  if (value.is_array()) {
    auto& items = value.get_ref<json::array_t&>();
    for (json& item : items) release_tree(item);
    items.clear();
  } else if (value.is_object()) {
    auto& members = value.get_ref<json::object_t&>();
    for (auto& [key, item] : members) release_tree(item);
    members.clear();
  }
  value = nullptr;
}

ParsedDocument::~ParsedDocument() { release_tree(value_); }

DocumentBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      holder_(other.holder_),
      tree_(std::exchange(other.tree_, false)),
      passed_(std::exchange(other.passed_, false)),
      small_(std::exchange(other.small_, false)),
      cover_(std::exchange(other.cover_, 0)) {}

DocumentBudget::Reservation& DocumentBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release_();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    holder_ = other.holder_;
    tree_ = std::exchange(other.tree_, false);
    passed_ = std::exchange(other.passed_, false);
    small_ = std::exchange(other.small_, false);
    cover_ = std::exchange(other.cover_, 0);
  }
  return *this;
}

DocumentBudget::Reservation::~Reservation() { release_(); }

void DocumentBudget::Reservation::shrink_to(uint64_t bytes) {
  if (budget_ == nullptr || bytes >= bytes_) return;
  if (cover_ != 0) {
    budget_->give_back_to_cover_(cover_, bytes_ - bytes, tree_ ? bytes_ - bytes : 0);
  } else {
    budget_->give_back_(bytes_ - bytes, /*holder=*/nullptr, tree_ ? bytes_ - bytes : 0, passed_,
                        small_);
  }
  bytes_ = bytes;
}

void DocumentBudget::Reservation::keep_tree(uint64_t tree_bytes) {
  if (budget_ == nullptr || tree_) return;
  tree_bytes = std::min(tree_bytes, bytes_);
  if (cover_ != 0) {
    budget_->keep_tree_in_cover_(cover_, bytes_, tree_bytes);
  } else {
    budget_->keep_tree_(bytes_, tree_bytes, passed_, small_);
  }
  bytes_ = tree_bytes;
  tree_ = true;
}

void DocumentBudget::Reservation::release_() {
  if (budget_ == nullptr) return;
  const uint64_t tree = tree_ ? bytes_ : 0;
  DocumentBudget* budget = std::exchange(budget_, nullptr);
  if (cover_ != 0) {
    budget->give_back_to_cover_(std::exchange(cover_, 0), std::exchange(bytes_, 0), tree);
    return;
  }
  budget->give_back_(std::exchange(bytes_, 0), &holder_, tree, passed_, small_);
}

namespace {

// The innermost cover open on this thread; null: none.
thread_local const DocumentBudget::Cover* open_cover = nullptr;

}  // namespace

DocumentBudget::Cover::Cover(Reservation& held)
    : budget_(held.cover_ == 0 && held.bytes_ > 0 ? held.budget_ : nullptr),
      id_([&]() -> uint64_t {
        if (budget_ == nullptr) return 0;
        absl::MutexLock lock(&budget_->mu_);
        const uint64_t id = budget_->next_cover_++;
        budget_->covers_[id] = CoverHeld{held.bytes_, 0};
        return id;
      }()),
      previous_(open_cover) {
  open_cover = this;
}

DocumentBudget::Cover::~Cover() {
  open_cover = previous_;
  if (budget_ == nullptr) return;
  absl::MutexLock lock(&budget_->mu_);
  budget_->covers_.erase(id_);
}

std::optional<DocumentBudget::Reservation> DocumentBudget::covered_(uint64_t bytes,
                                                                    std::thread::id self) {
  const Cover* cover = open_cover;
  if (cover == nullptr || cover->budget_ != this) return std::nullopt;
  absl::MutexLock lock(&mu_);
  auto it = covers_.find(cover->id_);
  if (it == covers_.end() || it->second.bytes - it->second.lent < bytes) return std::nullopt;
  it->second.lent += bytes;
  ++reservations_;
  return Reservation(this, bytes, self, /*passed=*/false, /*small=*/false, cover->id_);
}

void DocumentBudget::give_back_to_cover_(uint64_t cover, uint64_t bytes, uint64_t tree) {
  absl::MutexLock lock(&mu_);
  trees_ -= tree;
  // A cover closed first gave its bytes back with the reservation it served from.
  if (auto it = covers_.find(cover); it != covers_.end()) it->second.lent -= bytes;
}

void DocumentBudget::keep_tree_in_cover_(uint64_t cover, uint64_t reserved, uint64_t tree) {
  absl::MutexLock lock(&mu_);
  if (auto it = covers_.find(cover); it != covers_.end()) it->second.lent -= reserved - tree;
  trees_ += tree;
  peak_trees_ = std::max(peak_trees_, trees_);
}

DocumentBudget::DocumentBudget(uint64_t total, const memory::IWaitClock& clock, SmallReserve small)
    : total_(total),
      clock_(clock),
      small_(small),
      available_(total),
      small_available_(small.bytes) {}

DocumentBudget& DocumentBudget::process() {
  static auto* budget =
      new DocumentBudget(kDocumentBudgetBytes, memory::IWaitClock::real(),
                         SmallReserve{kSmallDocumentReserveBytes, kMinDocumentTreeBytes});
  return *budget;
}

absl::StatusOr<DocumentBudget::Reservation> DocumentBudget::reserve(uint64_t bytes,
                                                                    std::string_view what) {
  const std::shared_ptr<const CallBound> call = current_call_bound();
  return reserve(bytes, what, call.get());
}

absl::StatusOr<DocumentBudget::Reservation> DocumentBudget::reserve(uint64_t bytes,
                                                                    std::string_view what,
                                                                    const CallBound* call) {
  bytes = std::min(bytes, total_);
  const std::thread::id self = std::this_thread::get_id();
  if (std::optional<Reservation> covered = covered_(bytes, self)) return *std::move(covered);
  absl::MutexLock lock(&mu_);
  bool passed = false;
  bool small = false;
  if (std::find(holders_.begin(), holders_.end(), self) != holders_.end()) {
    if (available_ < bytes) {
      if (!small_fits_(bytes)) {
        return budget_refusal(absl::ResourceExhaustedError(
            absl::StrCat(av(what), ": the ", total_,
                         " bytes of tree that documents parsed at once may take are held")));
      }
      small = true;
    }
    passed = !small && !waiting_.empty();
  } else {
    const uint64_t ticket = next_ticket_++;
    waiting_.emplace(ticket, bytes);
    if (!grant_(ticket, bytes, &passed, &small)) {
      MG_RETURN_IF_ERROR(wait_(ticket, bytes, what, call, &passed, &small));
    }
    const bool was_first = waiting_.begin()->first == ticket;
    waiting_.erase(ticket);
    if (was_first) changed_.SignalAll();  // the next one is first now, with a room of its own
  }
  if (small) {
    small_available_ -= bytes;
  } else {
    available_ -= bytes;
    if (passed) passed_ += bytes;
  }
  holders_.push_back(self);
  ++reservations_;
  return Reservation(this, bytes, self, passed, small);
}

bool DocumentBudget::grantable_(uint64_t ticket, uint64_t bytes, bool* passed) const {
  if (bytes > available_) return false;
  const auto& [first, room] = *waiting_.begin();
  *passed = first != ticket;
  if (!*passed) return true;
  // Out of turn only while the first waiter does not fit (when it does, it goes first), and
  // while it keeps its room: what is held out of turn can never leave it less than it asked for
  // once those ahead of it have given back.
  return room > available_ && passed_ + bytes <= total_ - room;
}

bool DocumentBudget::small_fits_(uint64_t bytes) const {
  return bytes <= small_.largest && bytes <= small_available_;
}

bool DocumentBudget::grant_(uint64_t ticket, uint64_t bytes, bool* passed, bool* small) const {
  *small = false;
  if (grantable_(ticket, bytes, passed)) return true;
  *passed = false;
  *small = small_fits_(bytes);
  return *small;
}

absl::Status DocumentBudget::wait_(uint64_t ticket, uint64_t bytes, std::string_view what,
                                   const CallBound* call, bool* passed, bool* small) {
  absl::Time end = absl::InfiniteFuture();
  if (call != nullptr) {
    const absl::Time deadline = call->deadline();
    if (deadline != absl::InfiniteFuture()) end = clock_.now() + (deadline - absl::Now());
  }
  auto give_up = [&](absl::Status status) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    const bool was_first = waiting_.begin()->first == ticket;
    waiting_.erase(ticket);
    if (was_first) changed_.SignalAll();
    return budget_refusal(std::move(status));
  };
  for (;;) {
    // The deadline first: a call past it is one the server also counts as cancelled.
    const absl::Time now = clock_.now();
    if (now >= end) {
      return give_up(absl::DeadlineExceededError(
          absl::StrCat(av(what), ": the call's deadline passed before ", bytes, " of the ", total_,
                       " bytes of tree that documents parsed at once may take were free")));
    }
    if (call != nullptr && call->cancelled()) {
      return give_up(absl::CancelledError(
          absl::StrCat(av(what), ": the call was cancelled before ", bytes, " of the ", total_,
                       " bytes of tree that documents parsed at once may take were free")));
    }
    // A caller's cancellation is looked for now and then: nothing signals it.
    absl::Duration timeout = end - now;
    if (call != nullptr) timeout = std::min(timeout, kCancelPoll);
    clock_.wait(changed_, mu_, timeout);
    if (grant_(ticket, bytes, passed, small)) return absl::OkStatus();
  }
}

void DocumentBudget::give_back_(uint64_t bytes, const std::thread::id* holder, uint64_t tree,
                                bool passed, bool small) {
  absl::MutexLock lock(&mu_);
  (small ? small_available_ : available_) += bytes;
  trees_ -= tree;
  if (passed) passed_ -= bytes;
  if (bytes > 0) changed_.SignalAll();
  if (holder == nullptr) return;
  if (auto it = std::find(holders_.begin(), holders_.end(), *holder); it != holders_.end()) {
    holders_.erase(it);
  }
}

void DocumentBudget::keep_tree_(uint64_t reserved, uint64_t tree, bool passed, bool small) {
  absl::MutexLock lock(&mu_);
  (small ? small_available_ : available_) += reserved - tree;
  if (passed) passed_ -= reserved - tree;
  trees_ += tree;
  peak_trees_ = std::max(peak_trees_, trees_);
  if (reserved > tree) changed_.SignalAll();
}

uint64_t DocumentBudget::peak_tree_bytes() const {
  absl::MutexLock lock(&mu_);
  return peak_trees_;
}

uint64_t DocumentBudget::reservations() const {
  absl::MutexLock lock(&mu_);
  return reservations_;
}

void DocumentBudget::reset_peak_tree_bytes() {
  absl::MutexLock lock(&mu_);
  peak_trees_ = trees_;
  reservations_ = 0;
}

uint64_t DocumentBudget::available() const {
  absl::MutexLock lock(&mu_);
  return available_;
}

uint64_t DocumentBudget::small_available() const {
  absl::MutexLock lock(&mu_);
  return small_available_;
}

size_t DocumentBudget::waiting() const {
  absl::MutexLock lock(&mu_);
  return waiting_.size();
}

absl::StatusOr<ParsedDocument> parse_json_document(std::string_view text, std::string_view name,
                                                   const DocumentParseOptions& options) {
  return parse_document(text, name, /*cbor=*/false, options);
}

absl::StatusOr<ParsedDocument> parse_cbor_document(std::string_view bytes, std::string_view name,
                                                   const DocumentParseOptions& options) {
  return parse_document(bytes, name, /*cbor=*/true, options);
}

bool is_malformed_document(const absl::Status& status) {
  return !status.ok() && status.GetPayload(kMalformedPayload).has_value();
}

bool is_document_budget_refusal(const absl::Status& status) {
  return !status.ok() && status.GetPayload(kBudgetPayload).has_value();
}

absl::Status document_parse_failure(const absl::Status& status, std::string_view prefix,
                                    bool without_input) {
  if (!is_malformed_document(status)) return status;
  const std::string_view what(status.message().data(), status.message().size());
  return absl::InvalidArgumentError(
      absl::StrCat(av(prefix), without_input ? json_error_without_input(what) : std::string(what)));
}

}  // namespace marrowgate::common
