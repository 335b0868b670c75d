// libFuzzer target: varint records as the state reader and the remote index
// stream take them, one varint and one capped string at a time from a queue
// of received bytes. A record read whole gives values that encode back to
// themselves; a record cut short consumes nothing.
// A varint is read up to its first byte below 0x80, however long it is.
#include "core/core/index/trinity_state.h"
#include "core/util/bytes.h"
#include "core/util/varint.h"
#include "fuzz/fuzz_input.h"

#include <deque>

using namespace velbox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::deque<char> queue(data, data + size);
    for (;;) {
        const std::size_t before = queue.size();
        std::uint64_t value = 0;
        std::string text;
        bool whole;
        std::size_t varint_length = 0;
        const std::deque<char> received = queue;
        {
            util::byte_input_vector<std::deque<char>> in(queue);
            in.read_varint(value);
            varint_length = in.offset();
            whole = !in.failed && core::read_capped_string(in, text);
        }
        if (!whole) {
            FUZZ_CHECK(queue.size() == before);
            break;
        }
        // A varint ends at its first byte below 0x80, however long it is.
        FUZZ_CHECK(varint_length >= 1);
        for (std::size_t i = 0; i < varint_length; ++i)
            FUZZ_CHECK((static_cast<unsigned char>(received[i]) < 0x80) == (i + 1 == varint_length));
        FUZZ_CHECK(text.size() <= core::max_state_string);
        FUZZ_CHECK(queue.size() < before);

        // The step decoder reads the same bytes as the same value.
        unsigned char encoded[util::max_varint_size];
        const std::size_t n = util::encode_varint(value, encoded);
        util::varint_decoder d;
        for (std::size_t i = 0; i < n; ++i) {
            const auto s = d.feed(encoded[i]);
            FUZZ_CHECK(s == (i + 1 == n ? util::varint_decoder::state::done
                                        : util::varint_decoder::state::more));
        }
        FUZZ_CHECK(d.value() == value);
    }
    return 0;
}
