// libFuzzer target: legacy QUIC client hellos.
#include "flowcallout/hostparse.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    const uint8_t* p = copy.data();
    hostparse::Span s;
    hostparse::QuicHelloName(p, copy.size(), &s);
    if (s.size && (s.data < p || s.data + s.size > p + copy.size()))
        abort();
    return 0;
}
