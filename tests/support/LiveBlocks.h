// LiveBlocks: the blocks a test program's thread holds from the global operator new, which the
// replacement in FaultInjection.cpp counts, so that a leak shows in every build, not only under
// AddressSanitizer.
#pragma once
#include <cstdint>

namespace vt::test {

// Blocks the calling thread has taken from operator new and not given back to operator delete (a
// block freed by another thread counts there): equal before and after a road run on one thread
// when the road frees everything it made.
int64_t LiveBlocksOfThisThread();

}  // namespace vt::test
