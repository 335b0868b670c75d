// libFuzzer target: the state file's sync-time field, read as saved times one
// after another. Each reads as unset, an infinity, or a time of the years the
// time type holds that saves back as the very value it was read from.
#include "core/core/index/trinity.h"
#include "core/core/index/trinity_state.h"
#include "core/util/bytes.h"
#include "fuzz/fuzz_input.h"

#include <deque>
#include <limits>

using namespace velbox;
namespace pt = boost::posix_time;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const pt::ptime first(boost::gregorian::date(1400, 1, 1));
    static const pt::ptime last(boost::gregorian::date(9999, 12, 31),
                                pt::hours(24) - pt::microseconds(1));
    std::deque<char> queue(data, data + size);
    while (!queue.empty()) {
        // The saved value as the format defines it: groups added modulo 2^64.
        std::uint64_t saved = 0;
        std::size_t length = 0;
        for (unsigned shift = 0; length < queue.size(); shift += 7) {
            const auto b = static_cast<unsigned char>(queue[length++]);
            saved += static_cast<std::uint64_t>(b & 0x7f) << (shift % 64);
            if (b < 0x80)
                break;
        }
        pt::ptime t;
        const std::size_t before = queue.size();
        {
            util::byte_input_vector<std::deque<char>> in(queue);
            if (!core::read_sync_time(in, t)) {
                FUZZ_CHECK(in.offset() == 0);
                break; // cut by the end of the input
            }
            FUZZ_CHECK(in.offset() == length);
        }
        FUZZ_CHECK(queue.size() == before - length);
        const auto v = static_cast<std::int64_t>(saved);
        if (t.is_special()) {
            FUZZ_CHECK(t.is_not_a_date_time() || v == -1 ||
                       v == std::numeric_limits<std::int64_t>::max());
        } else {
            FUZZ_CHECK(t >= first && t <= last);
            FUZZ_CHECK(core::sync_time_to_saved(t) == v);
        }
    }
    return 0;
}
