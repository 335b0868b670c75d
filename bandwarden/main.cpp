#include "bandwarden/entry.h"
#include "bandwarden/wformat.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::u16string> wide;
    std::vector<WCHAR*> wargv;
    wide.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i)
        wide.push_back(bw::from_utf8(argv[i]));
    for (auto& w : wide)
        wargv.push_back(w.data());
    wargv.push_back(nullptr);
    return bandwarden_main(argc, wargv.data());
}
