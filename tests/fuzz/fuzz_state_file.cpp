// libFuzzer target: the state file reader. Byte 0: bit 0 reads the previous
// format; the rest of the byte is the size of the pieces the file is fed in
// (plus one). The other bytes are the item records of a first frame, which the
// target closes with the end mark, a version and the frame's md5, so that the
// records reach the index. Whatever the records hold, the read either fails
// as damage or gives an index whose image reads back as the same image.
#include "core/core/index/trinity_state.h"
#include "core/util/hashes.h"
#include "fuzz/fuzz_input.h"

#include <boost/system/system_error.hpp>

#include <sstream>
#include <vector>

using namespace velbox;

namespace {

// Feeds the image in pieces; null when the read failed as damage.
std::shared_ptr<core::trinity> read_image(const std::vector<char>& image, core::trinity_format f,
                                          std::size_t piece, std::ostream& log) {
    auto index = std::make_shared<core::trinity>(log);
    core::trinity_sink sink(index, f);
    try {
        for (std::size_t i = 0; i < image.size(); i += piece)
            sink.write(image.data() + i,
                       static_cast<std::streamsize>(std::min(piece, image.size() - i)));
        sink.close();
    } catch (const boost::system::system_error&) {
        return nullptr;
    }
    return sink.first_frame_done() ? index : nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in(data, size);
    const std::uint8_t control = in.byte();
    const auto format =
        control & 1 ? core::trinity_format::previous : core::trinity_format::current;
    const std::size_t piece = (control >> 1) + 1u;
    const std::string records = in.rest();

    std::vector<char> image(records.begin(), records.end());
    util::byte_output_vector<std::vector<char>> out(image);
    out.write_varint(0);
    out << std::string("fuzz-version");
    const util::md5 check = util::compute_md5(image.data(), image.size());
    image.insert(image.end(), check.data(), check.data() + check.size());

    std::ostringstream log;
    auto index = read_image(image, format, piece, log);
    if (!index)
        return 0;
    const std::vector<char> saved = core::serialize_image(*index);
    auto again = read_image(saved, core::trinity_format::current, piece, log);
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(core::serialize_image(*again) == saved);
    FUZZ_CHECK(again->version == index->version);
    return 0;
}
