#include "src/program.h"

#include <malloc.h>

namespace {

// A few allocator arenas, not one per thread: the core's many pool threads
// each take a new arena by default, and the memory an arena frees stays
// with it, so a daemon that synced many files kept most of its peak.
constexpr int malloc_arenas = 4;

} // namespace

int main(int argc, char** argv) {
    ::mallopt(M_ARENA_MAX, malloc_arenas);
    return velbox::program_main(argc, argv);
}
