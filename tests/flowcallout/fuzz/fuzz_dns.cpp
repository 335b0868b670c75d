// libFuzzer target: DNS answers.
#include "flowcallout/hostparse.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    hostparse::DnsAnswer a;
    hostparse::ParseDns(copy.data(), copy.size(), &a);
    if (a.nameLength > 490 || a.addressCount > 20)
        abort();
    return 0;
}
