// Hints to the kernel about how the agent's large buffers are used.
#pragma once

#include <cstddef>
#include <string>

namespace quillmere::memory {

// Asks for transparent huge pages under a buffer of many megabytes that is about to be written
// once from its start to wherever it ends (a log batch): in 4 KiB pages every page was a fault
// of its own, about a tenth of a large journal pass's CPU. Pages the buffer never reaches stay
// unbacked either way, so at most one huge page more than is written is held. Smaller buffers,
// and hosts without transparent huge pages, are left as they are.
void PreferHugePages(std::string& reserved);

}  // namespace quillmere::memory
