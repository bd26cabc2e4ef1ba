// How the agent's large buffers use memory: hints to the kernel, and the one large text kept
// from one cycle to the next.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace quillmere::memory {

// Asks for transparent huge pages under a buffer of many megabytes that is about to be written
// once from its start to wherever it ends (a log batch): in 4 KiB pages every page was a fault
// of its own, about a tenth of a large journal pass's CPU. Pages the buffer never reaches stay
// unbacked either way, so at most one huge page more than is written is held. Smaller buffers,
// and hosts without transparent huge pages, are left as they are.
void PreferHugePages(std::string& reserved);

// A busy host builds a log batch of many megabytes in every cycle. Freed after each, every
// page of the next one is a fresh page the kernel must clear (and, in a virtual machine that
// hands freed memory back, the hypervisor must back again): the largest single entry in the
// profile of a large journal pass. So the memory of the last large text is kept as the spare for
// the next large reserve, but only while cycles go on needing it: a cycle that ends without having
// given one back frees it. A host that ships little keeps nothing; texts below a few megabytes are
// never kept.
//
// An empty text with room for at least `bytes`: the spare when it is large enough, else a new
// reserve (advised huge pages when large).
std::string ReserveText(std::size_t bytes);
// Offers `text`, which its owner is done with, as the spare. What it held is neither read nor
// kept: its pages may be taken back by the kernel when memory runs short, and those past its
// size are returned now, so a spare never holds more than its last use wrote.
void KeepAsSpare(std::string&& text);
// A finished text that is offered as the spare once its owner goes out of scope, whichever
// way that happens.
class SpareOnExit {
 public:
  explicit SpareOnExit(std::string text) : text_(std::move(text)) {}
  ~SpareOnExit() { KeepAsSpare(std::move(text_)); }
  SpareOnExit(const SpareOnExit&) = delete;
  SpareOnExit& operator=(const SpareOnExit&) = delete;

  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// At the end of a cycle: frees the spare unless it was given back since the last call.
void ReleaseIdleSpare();
// The spare's room, 0 when there is none (for the tests).
std::size_t SpareCapacity();

}  // namespace quillmere::memory
