// libFuzzer target: HTTP Host and Referer, WebSocket Origin.
#include "flowcallout/hostparse.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    const uint8_t* p = copy.data();
    hostparse::Span s;
    auto inside = [&](const hostparse::Span& x) {
        return x.data >= p && x.data + x.size <= p + copy.size();
    };
    for (bool v6 : {false, true})
        if (hostparse::HttpHostName(p, copy.size(), v6, &s) && !inside(s))
            abort();
    if (hostparse::WebSocketOrigin(p, copy.size(), &s) && !inside(s))
        abort();
    return 0;
}
