// libFuzzer target: TLS client hellos, certificates and record kinds.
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
    if (hostparse::TlsClientHelloName(p, copy.size(), &s) && (!inside(s) || s.size >= 256))
        abort();
    if (hostparse::TlsCertificateName(p, copy.size(), &s) && !inside(s))
        abort();
    hostparse::TlsRecordKind(p, copy.size());
    return 0;
}
