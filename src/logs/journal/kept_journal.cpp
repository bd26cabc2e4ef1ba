// The journal handle kept across passes, and the lease through which a pass uses it.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "logs/journal.h"

namespace quillmere::logs {

namespace {

// Counts the bytes of the fields it hands on: what a visit read of the entry.
class CountingSink final : public JournalFieldSink {
 public:
  CountingSink(JournalFieldSink& sink, std::size_t& bytes) : sink_(sink), bytes_(bytes) {}
  void field(std::string_view name, std::string_view value) override {
    bytes_ += name.size() + value.size();
    sink_.field(name, value);
  }

 private:
  JournalFieldSink& sink_;
  std::size_t& bytes_;
};

std::size_t bytesOf(const JournalEntry& entry) {
  std::size_t bytes = 0;
  for (const auto& [name, value] : entry.Fields) bytes += name.size() + value.size();
  return bytes;
}

}  // namespace

// Forwards to the kept handle and counts what it read; a failed call marks it, so the next
// pass opens the journal afresh instead of trusting a handle in an unknown state.
class KeptJournal::Lease final : public JournalReader {
 public:
  explicit Lease(KeptJournal& owner) : owner_(owner), j_(*owner.kept_) { owner_.leased_ = true; }
  ~Lease() override {
    owner_.leased_ = false;
    if (owner_.failed_ || owner_.readBytes_ > owner_.keepAtMostReadBytes_) owner_.close();
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Status addMatch(std::string_view match) override { return noted(j_.addMatch(match)); }
  Status seekTail() override { return noted(j_.seekTail()); }
  StatusOr<bool> previous() override { return noted(j_.previous()); }
  Status seekCursor(const std::string& cursor) override { return noted(j_.seekCursor(cursor)); }
  StatusOr<bool> next() override { return noted(j_.next()); }
  Status readEntry(JournalEntry& entry) override {
    Status read = noted(j_.readEntry(entry));
    if (read) owner_.readBytes_ += bytesOf(entry);
    return read;
  }
  Status visitEntry(JournalStamp& stamp, JournalFieldSink& sink) override {
    CountingSink counted(sink, owner_.readBytes_);
    return noted(j_.visitEntry(stamp, counted));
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

KeptJournal::KeptJournal(JournalOpener open, std::size_t keepAtMostReadBytes)
    : open_(std::move(open)), keepAtMostReadBytes_(keepAtMostReadBytes) {}
KeptJournal::~KeptJournal() = default;

void KeptJournal::close() noexcept {
  kept_.reset();
  readBytes_ = 0;
}

bool KeptJournal::reusable() {
  StatusOr<JournalReader::Change> change = kept_->process();
  if (!change || *change == JournalReader::Change::Invalidated) return false;
  return kept_->flushMatches().has_value();
}

StatusOr<std::unique_ptr<JournalReader>> KeptJournal::open() {
  if (leased_) return open_();
  if (kept_ && !reusable()) close();
  if (!kept_) {
    StatusOr<std::unique_ptr<JournalReader>> fresh = open_();
    if (!fresh) return fresh;
    kept_ = std::move(*fresh);
  }
  failed_ = false;
  return std::unique_ptr<JournalReader>(std::make_unique<Lease>(*this));
}

}  // namespace quillmere::logs
