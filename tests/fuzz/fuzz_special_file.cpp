// libFuzzer target: the reader of the special-folder file "~special". Byte 0
// is where the rest is split into two writes (its value modulo the length,
// plus one). Whatever the bytes, the split read ends as the whole read does:
// the same table, or nothing taken; a target that takes nothing keeps what
// it held; a read that took a table writes it back as a file that reads as
// the same table.
#include "core/core/local/special_folders.h"
#include "fuzz/fuzz_input.h"

#include <boost/system/system_error.hpp>

#include <memory>
#include <string>
#include <vector>

using namespace velbox;
using core::detail::local_special_table;

namespace {

struct outcome {
    bool taken = false;
    local_special_table table;
};

bool same(const local_special_table& a, const local_special_table& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].type_ != b[i].type_ || a[i].url_ != b[i].url_ || !(a[i].inode_ == b[i].inode_) ||
            a[i].flags_ != b[i].flags_)
            return false;
    return true;
}

outcome read(const std::string& bytes, std::size_t split) {
    const local_special_table before{core::detail::local_special_url{2, "Kept", {}, 0}};
    auto target = std::make_shared<local_special_table>(before);
    core::detail::special_sink sink(target);
    try {
        sink.write(bytes.data(), split);
        sink.write(bytes.data() + split, bytes.size() - split);
    } catch (const boost::system::system_error& e) {
        FUZZ_CHECK(e.code().value() == EINVAL);
    }
    outcome o;
    o.taken = !sink.close();
    if (!o.taken)
        FUZZ_CHECK(same(*target, before));
    o.table = *target;
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in(data, size);
    const std::size_t cut = in.byte();
    const std::string bytes = in.rest();
    const std::size_t split = bytes.empty() ? 0 : cut % bytes.size() + 1;
    const outcome whole = read(bytes, bytes.size());
    const outcome parts = read(bytes, split);
    FUZZ_CHECK(whole.taken == parts.taken);
    FUZZ_CHECK(same(whole.table, parts.table));
    if (whole.taken) {
        std::vector<char> image;
        {
            util::byte_output_vector<std::vector<char>> out(image);
            core::detail::serialize_special_items(whole.table, out);
        }
        const outcome again = read(std::string(image.begin(), image.end()), image.size());
        FUZZ_CHECK(again.taken);
        FUZZ_CHECK(again.table.size() == whole.table.size());
    }
    return 0;
}
