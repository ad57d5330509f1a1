// Giving memory back to the system between bursts of work.
#pragma once

namespace ampvigil::util {

// Returns the allocator's free pages to the system: after a cycle over a large fleet the heap
// is mostly free, and without this the process would keep its high-water mark for good.
// Cheap (a walk over the free lists); a no-op where the C library cannot do it.
void release_free_memory();

}  // namespace ampvigil::util
