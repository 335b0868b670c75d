// libFuzzer target: the remote index stream. Byte 0: full mode when bit 0 is
// set, and the rest of the byte the size of the pieces the body comes in
// (plus one); byte 1: the "Item-Count"; then the version up to a NUL byte;
// then the body as it leaves the gzip layer. Whatever the body names, the
// index saved and read back at a restart holds the same names and saves to
// the same image, and the body applies again after a restart.
#include "core/core/index/trinity_remote_sink.h"
#include "core/core/index/trinity_state.h"
#include "core/core/index/trinity_test_util.h"
#include "fuzz/fuzz_input.h"

#include <sstream>

using namespace velbox;
using namespace velbox::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in(data, size);
    const std::uint8_t control = in.byte();
    const bool full = control & 1;
    const std::size_t piece = (control >> 1) + 1u;
    const std::uint64_t count = in.byte();
    const std::string tail = in.rest();
    const std::size_t nul = tail.find('\0');
    const std::string version = tail.substr(0, nul == std::string::npos ? 0 : nul);
    const std::string body = nul == std::string::npos ? "" : tail.substr(nul + 1);

    auto apply = [&](testing::index_fixture& fx) {
        auto events = std::make_shared<trinity_remote_events>();
        auto feed = [&](std::uint64_t announced) {
            trinity_remote_sink sink(events, version, full, announced);
            try {
                for (std::size_t i = 0; i < body.size(); i += piece) {
                    const auto n = static_cast<std::streamsize>(std::min(piece, body.size() - i));
                    FUZZ_CHECK(sink.write(body.data() + i, n) == n);
                }
            } catch (const boost::system::system_error&) {
                FUZZ_CHECK(!sink.refused().empty());
                return false;
            }
            sink.close();
            return true;
        };
        if (!feed(count))
            return; // a record longer than a record can be
        events->apply(fx.index, fx.h);
    };
    testing::index_fixture before;
    apply(before);
    const std::vector<char> image = serialize_image(before.index);

    std::ostringstream log;
    auto read = std::make_shared<trinity>(log);
    trinity_sink sink(read, trinity_format::current);
    sink.write(image.data(), static_cast<std::streamsize>(image.size()));
    sink.close();
    FUZZ_CHECK(serialize_image(*read) == image);

    // The body once more after a restart.
    testing::index_fixture after;
    after.index.adopt_state(*read);
    apply(after);
    return 0;
}
