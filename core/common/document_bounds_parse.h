#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/call_bound.h"
#include "core/common/document_bounds.h"
#include "core/common/wait_clock.h"
#include "nlohmann/json.hpp"

// One parse of a JSON or CBOR document read from outside the daemon, within the bounds of
// document_bounds.h, kept by the parse itself: it counts the tree as it builds it (the same
// reckoning as the walk of check_json_document), with what it holds beside the tree while it
// reads (the reader's buffers, the block a growing array gives up), and stops at the first bound
// passed, so a document is read once, never walked, dumped or parsed again to be bounded, and its
// bound covers the parse's whole peak.
//
// The trees of all parses under way share one budget (DocumentBudget::process()): a parse
// reserves its document's bound before it starts, waiting while others hold the budget (no longer
// than its caller waits: see CallBound), and keeps what its tree took until the tree is dropped.
// So concurrent imports of large indexes take no more at once than the budget, and a good
// document is never refused because others were being read at the same time.
namespace marrowgate::common {

// The bytes of tree that parses under way may hold at once, and the order in which they get them.
// Thread-safe. A reservation must not outlive its budget (process() lives as long as the process).
//
// The order: reservations are granted in the order asked, but one that fits the free bytes is
// not kept behind earlier ones that do not. It passes them while the first of them does not fit,
// as long as what reservations granted out of turn hold together leaves that first one its room
// once those ahead of it give back: so a small document is read beside large ones instead of
// after them, and small ones cannot keep a large one out for ever (it waits at most for what was
// held when it asked, and for passers that can no longer fill its room). Reservations of one
// size keep the order they asked in.
//
// Small documents (a bound of at most SmallReserve::largest, the floor every short document
// reserves) also have bytes of their own beside the total: one that would wait is granted from
// them instead, so that it is never kept behind large documents that hold the total and queue
// for it (an import of a small model parses several documents, and each such wait was as long
// as the large ones ahead of it took). What all parses may hold at once is the total and the
// small reserve.
class DocumentBudget {
 public:
  class Cover;
  // Bytes held until destroyed or moved from. Move-only.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

    uint64_t bytes() const { return bytes_; }
    // Gives back all but `bytes` (no more than it holds).
    void shrink_to(uint64_t bytes);
    // Gives back all but the `tree_bytes` a parse built, held from now on as a tree (see
    // peak_tree_bytes()).
    void keep_tree(uint64_t tree_bytes);

   private:
    friend class DocumentBudget;
    friend class Cover;
    Reservation(DocumentBudget* budget, uint64_t bytes, std::thread::id holder, bool passed,
                bool small, uint64_t cover = 0)
        : budget_(budget),
          bytes_(bytes),
          holder_(holder),
          passed_(passed),
          small_(small),
          cover_(cover) {}
    void release_();
    DocumentBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
    std::thread::id holder_;  // the thread that reserved
    bool tree_ = false;       // holds a parsed tree (keep_tree)
    bool passed_ = false;     // granted before reservations asked earlier
    bool small_ = false;      // of the small reserve
    uint64_t cover_ = 0;      // the Cover it was served from; 0: the budget
  };

  // Serves the reservations of this budget asked on the calling thread from `held` while alive,
  // so that work that reserved all it needs up front (an import: the copies and tables it builds
  // beside its parses, and room for its parses) never waits for the budget while it holds part
  // of it, nor is refused as a holder. A reservation that fits what `held` has not lent is
  // granted from it at once, and given back to it; one that does not is asked of the budget as
  // if no cover were open. Other threads are not served. `held` must not be moved or destroyed
  // while the cover is open; reservations it served should end before it (one that does not
  // counts nothing once it has: `held` gave its bytes back). Covers nest: the innermost serves.
  class Cover {
   public:
    explicit Cover(Reservation& held);
    Cover(const Cover&) = delete;
    Cover& operator=(const Cover&) = delete;
    ~Cover();

   private:
    friend class DocumentBudget;
    DocumentBudget* const budget_;  // null: `held` held nothing
    const uint64_t id_;
    const Cover* const previous_;
  };

  // How often a wait looks whether its caller has cancelled the call.
  static constexpr absl::Duration kCancelPoll = absl::Milliseconds(100);

  // The bytes held apart for reservations of at most `largest` bytes; none by default.
  struct SmallReserve {
    uint64_t bytes;
    uint64_t largest;
  };

  // Waits on `clock` (the real one but in tests).
  explicit DocumentBudget(uint64_t total,
                          const memory::IWaitClock& clock = memory::IWaitClock::real(),
                          SmallReserve small = SmallReserve{0, 0});
  DocumentBudget(const DocumentBudget&) = delete;
  DocumentBudget& operator=(const DocumentBudget&) = delete;

  // kDocumentBudgetBytes with kSmallDocumentReserveBytes for reservations of the floor's bound,
  // for every parse of the process.
  static DocumentBudget& process();

  // `bytes` (at most total()) once they are free and it is their turn (see the order above),
  // within the bound of the call the thread serves (current_call_bound()), or of `call` (null:
  // none). The wait ends when holders give back; a holder never waits for anything but its own
  // parse. It ends too, and the place is given up, when the caller stops waiting:
  // DeadlineExceeded "<what>: the call's deadline passed before <bytes> of the <total> bytes of
  // tree that documents parsed at once may take were free" (at once for a deadline already
  // passed), Cancelled "<what>: the call was cancelled before <bytes> of the <total> bytes of
  // tree that documents parsed at once may take were free". A thread that already holds a
  // reservation of this budget is not made to wait (it could wait for itself): ResourceExhausted
  // "<what>: the <total> bytes of tree that documents parsed at once may take are held" unless
  // `bytes` are free at once (of the total, or of the small reserve for a small reservation).
  // is_document_budget_refusal() holds for the three.
  absl::StatusOr<Reservation> reserve(uint64_t bytes, std::string_view what);
  absl::StatusOr<Reservation> reserve(uint64_t bytes, std::string_view what, const CallBound* call);

  uint64_t total() const { return total_; }
  // Of the total; the small reserve's own bytes are small_available().
  uint64_t available() const;
  uint64_t small_available() const;
  // Reservations waiting for their turn.
  size_t waiting() const;

  // For tests and measurements: the most tree that parses held at once, as they counted it
  // (each parse's tree as it ended, built or refused, beside the trees still held then), and the
  // reservations granted (one for each parse), since the budget was made or the last reset.
  uint64_t peak_tree_bytes() const;
  uint64_t reservations() const;
  void reset_peak_tree_bytes();

 private:
  // Gives `bytes` back, and with them the hold of `holder` when it is set; `tree` bytes were
  // held as a tree, `passed` ones by a reservation granted out of turn, `small` ones of the
  // small reserve.
  void give_back_(uint64_t bytes, const std::thread::id* holder, uint64_t tree, bool passed,
                  bool small);
  void keep_tree_(uint64_t reserved, uint64_t tree, bool passed, bool small);
  // A reservation served by the open cover of the calling thread, when it has room.
  std::optional<Reservation> covered_(uint64_t bytes, std::thread::id self);
  // Gives `bytes` back to cover `cover`, of which `tree` were held as a tree.
  void give_back_to_cover_(uint64_t cover, uint64_t bytes, uint64_t tree);
  void keep_tree_in_cover_(uint64_t cover, uint64_t reserved, uint64_t tree);
  // Whether the reservation `ticket` (waiting, of `bytes`) may be granted now, and whether out
  // of turn.
  bool grantable_(uint64_t ticket, uint64_t bytes, bool* passed) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether `bytes` may be granted from the small reserve now.
  bool small_fits_(uint64_t bytes) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether the reservation `ticket` may be granted now, of the total (and whether out of turn)
  // or else of the small reserve.
  bool grant_(uint64_t ticket, uint64_t bytes, bool* passed, bool* small) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Waits until `ticket` may be granted or `call` ends; on the end, gives up its place.
  absl::Status wait_(uint64_t ticket, uint64_t bytes, std::string_view what, const CallBound* call,
                     bool* passed, bool* small) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const uint64_t total_;
  const memory::IWaitClock& clock_;
  const SmallReserve small_;
  mutable absl::Mutex mu_;
  absl::CondVar changed_;  // bytes given back, or the first waiter changed
  uint64_t available_ ABSL_GUARDED_BY(mu_);
  uint64_t small_available_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread::id> holders_ ABSL_GUARDED_BY(mu_);  // one for each reservation held
  std::map<uint64_t, uint64_t> waiting_ ABSL_GUARDED_BY(mu_);  // ticket: bytes, in the order asked
  uint64_t passed_ ABSL_GUARDED_BY(mu_) = 0;  // held by reservations granted out of turn
  uint64_t trees_ ABSL_GUARDED_BY(mu_) = 0;   // held as parsed trees
  uint64_t peak_trees_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t reservations_ ABSL_GUARDED_BY(mu_) = 0;  // granted since the last reset
  uint64_t next_ticket_ ABSL_GUARDED_BY(mu_) = 0;   // given to the next reservation asked
  // What each open cover holds and what it has lent, by its id.
  struct CoverHeld {
    uint64_t bytes = 0;
    uint64_t lent = 0;
  };
  std::map<uint64_t, CoverHeld> covers_ ABSL_GUARDED_BY(mu_);
  uint64_t next_cover_ ABSL_GUARDED_BY(mu_) = 1;
};

// The bytes of tree that all parses of the process may hold at once: two documents at the most
// any one may take, and beside them, for documents of the floor's bound, sixteen of those.
inline constexpr uint64_t kDocumentBudgetBytes = 2 * kMaxDocumentTreeBytes;
inline constexpr uint64_t kSmallDocumentReserveBytes = 16 * kMinDocumentTreeBytes;

// A parsed document: its tree, and its share of the budget until it is destroyed. The tree is
// freed from its leaves up: the library's own destructor first moves every item of a container
// into a stack of its own, so that a tree of one large array took twice its memory to be freed.
// Move the value out only into a tree that is freed the same way.
class ParsedDocument {
 public:
  ParsedDocument(nlohmann::json value, DocumentBudget::Reservation reservation, uint64_t tree_bytes,
                 uint64_t peak_bytes)
      : value_(std::move(value)),
        reservation_(std::move(reservation)),
        tree_bytes_(tree_bytes),
        peak_bytes_(peak_bytes) {}
  ParsedDocument(ParsedDocument&&) = default;
  ParsedDocument& operator=(ParsedDocument&&) = default;
  ~ParsedDocument();

  nlohmann::json& value() { return value_; }
  // What the parse counted of its tree.
  uint64_t tree_bytes() const { return tree_bytes_; }
  // The most it counted of what it held at once while it read: its tree so far, the reader's
  // buffers and the block a growing array gives up. Within the reservation it read under.
  uint64_t peak_bytes() const { return peak_bytes_; }

 private:
  nlohmann::json value_;
  DocumentBudget::Reservation reservation_;
  uint64_t tree_bytes_ = 0;
  uint64_t peak_bytes_ = 0;
};

// Frees `value` as ParsedDocument does, leaving it null.
void release_tree(nlohmann::json& value);

struct DocumentParseOptions {
  // Members the tree leaves out, never built nor counted: called with the depth of the object
  // they are members of (1 for the outermost value) and their key. Not for CBOR: the library's
  // CBOR reader recurses, so every level of it counts towards the depth bound.
  std::function<bool(uint32_t depth, std::string_view key)> skip_member;
  DocumentBudget* budget = nullptr;  // null: DocumentBudget::process()
};

// The tree of a JSON text (strict: nothing but white space after the value, no comments): the
// one the library's parse builds of the text as the library would write it back, so that a
// document reads the same whether it arrived as text or as a tree written out (a repeated key
// keeps its last value, a non-negative integer is unsigned, "-0" included, and a non-finite
// number, 1e400, is null). The document is `name` in refusals:
// - InvalidArgument "<name> nests containers deeper than 64 levels" (levels of skipped members
//   are not counted) or "<name> would take more than <n> bytes to parse, ..." (as
//   check_json_document says it, with the bound of its size and of the budget);
// - a text that does not parse: InvalidArgument with the library's own text, for which
//   is_malformed_document() holds. Past a few hundred bytes the text keeps its head (where and
//   why) and its tail (the last bytes read), saying how many it leaves out between; past 256
//   bytes since the last string or number began, the white space it quotes reads as one space
//   for each run, and the line and column it names are still the document's own;
// - DeadlineExceeded, Cancelled or ResourceExhausted from DocumentBudget::reserve.
absl::StatusOr<ParsedDocument> parse_json_document(std::string_view text, std::string_view name,
                                                   const DocumentParseOptions& options = {});

// The same over one CBOR item (strict: every byte belongs to it; a tag is refused), with
// kCborTreeBytesPerByte for each byte. The tree is the one its JSON text would parse into, so the
// daemon reads a CBOR twin as it reads the JSON: a byte string becomes {"bytes":[...],
// "subtype":null}, numbers are as above, and a text string that is not UTF-8 does not parse
// (is_malformed_document(), with the library's text of the refusal to write it).
absl::StatusOr<ParsedDocument> parse_cbor_document(std::string_view bytes, std::string_view name,
                                                   const DocumentParseOptions& options = {});

// Whether a status of the parses above says that the bytes do not parse (as opposed to a bound).
bool is_malformed_document(const absl::Status& status);

// Whether a status is DocumentBudget::reserve's refusal: it says nothing of the document, only
// that it was not read (the caller gone, or the budget held by the thread itself). A reader that
// would take a document it cannot read as missing or malformed must pass this status on.
bool is_document_budget_refusal(const absl::Status& status);

// A failed parse's status as its reader words it: bytes that do not parse are InvalidArgument
// "<prefix><the library's text>", that text without the input it quotes when `without_input`
// (json_error_without_input); a bound passed or the budget's refusal stands as it is.
absl::Status document_parse_failure(const absl::Status& status, std::string_view prefix,
                                    bool without_input = false);

}  // namespace marrowgate::common
