// Advice to the operating system about large blocks of fresh memory.
#ifndef KANDU_MEMORY_HUGE_PAGES_H
#define KANDU_MEMORY_HUGE_PAGES_H

#include <cstddef>

namespace kandu {

// Asks for transparent huge pages over the whole 2 MiB pages inside
// [data, data + bytes), before the block is first touched. Fresh memory is
// touched page by page, and on a virtual machine each 4 KiB page fault is
// expensive: with huge pages hundreds of thousands of faults become a few
// hundred. A hint only (Linux; elsewhere it does nothing); failure is
// harmless and not reported.
void advise_huge_pages(void* data, std::size_t bytes);

}  // namespace kandu

#endif  // KANDU_MEMORY_HUGE_PAGES_H
