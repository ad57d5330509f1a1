/*
 * Hands unused heap memory back to the system under glibc and does nothing with other C libraries.
 */
#include "util/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ampvigil::util {

void release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace ampvigil::util
