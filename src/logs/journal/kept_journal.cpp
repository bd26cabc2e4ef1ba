// The journal handle kept across passes, and the lease through which a pass uses it.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "logs/journal.h"

namespace quillmere::logs {

// Forwards to the kept handle; a failed call marks it, so the next pass opens the journal
// afresh instead of trusting a handle in an unknown state.
class KeptJournal::Lease final : public JournalReader {
 public:
  explicit Lease(KeptJournal& owner) : owner_(owner), j_(*owner.kept_) { owner_.leased_ = true; }
  ~Lease() override {
    owner_.leased_ = false;
    if (owner_.failed_) owner_.kept_.reset();
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Status addMatch(std::string_view match) override { return noted(j_.addMatch(match)); }
  Status seekTail() override { return noted(j_.seekTail()); }
  StatusOr<bool> previous() override { return noted(j_.previous()); }
  Status seekCursor(const std::string& cursor) override { return noted(j_.seekCursor(cursor)); }
  StatusOr<bool> next() override { return noted(j_.next()); }
  Status readEntry(JournalEntry& entry) override { return noted(j_.readEntry(entry)); }
  Status visitEntry(JournalStamp& stamp, JournalFieldSink& sink) override {
    return noted(j_.visitEntry(stamp, sink));
  }
  StatusOr<Change> process() override { return noted(j_.process()); }
  Status flushMatches() override { return noted(j_.flushMatches()); }

 private:
  template <class Result>
  Result noted(Result r) {
    if (!r) owner_.failed_ = true;
    return r;
  }

  KeptJournal& owner_;
  JournalReader& j_;
};

KeptJournal::KeptJournal(JournalOpener open) : open_(std::move(open)) {}
KeptJournal::~KeptJournal() = default;

bool KeptJournal::reusable() {
  StatusOr<JournalReader::Change> change = kept_->process();
  if (!change || *change == JournalReader::Change::Invalidated) return false;
  return kept_->flushMatches().has_value();
}

StatusOr<std::unique_ptr<JournalReader>> KeptJournal::open() {
  if (leased_) return open_();
  if (kept_ && !reusable()) kept_.reset();
  if (!kept_) {
    StatusOr<std::unique_ptr<JournalReader>> fresh = open_();
    if (!fresh) return fresh;
    kept_ = std::move(*fresh);
  }
  failed_ = false;
  return std::unique_ptr<JournalReader>(std::make_unique<Lease>(*this));
}

}  // namespace quillmere::logs
