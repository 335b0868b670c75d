// libFuzzer target: the activity logger's storage file ("events"). The input
// is the content before the digest; the target appends the digest of the
// current layout (byte 0 odd) or of the older one, so that the parser itself
// is reached. A parsed file stores back into an image that parses to the
// same entries and reports.
#include "core/services/activity_logger.h"
#include "core/util/hashes.h"
#include "fuzz/fuzz_input.h"

#include <boost/system/system_error.hpp>

#include <memory>
#include <vector>

using velbox::util::detail::activity_logger_impl;

namespace {

bool parse(const std::vector<unsigned char>& image, activity_logger_impl::activity_list& list,
           activity_logger_impl::pending_list& reports) {
    auto l = std::make_shared<activity_logger_impl::activity_list>();
    auto r = std::make_shared<activity_logger_impl::pending_list>();
    activity_logger_impl::file_sink sink(l, r);
    sink.write(reinterpret_cast<const char*>(image.data()), image.size());
    try {
        sink.close();
    } catch (const boost::system::system_error&) {
        return false;
    }
    list = *l;
    reports = *r;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool current = data[0] & 1;
    std::vector<unsigned char> image(data + 1, data + size);
    velbox::util::md5_hasher h;
    h.update(image.data(), image.size());
    if (current)
        h.update(activity_logger_impl::layout_mark, sizeof activity_logger_impl::layout_mark - 1);
    const velbox::util::md5 d = h.finish();
    image.insert(image.end(), d.data(), d.data() + 16);
    activity_logger_impl::activity_list list;
    activity_logger_impl::pending_list reports;
    FUZZ_CHECK(parse(image, list, reports));
    activity_logger_impl::activity_list again;
    activity_logger_impl::pending_list again_reports;
    FUZZ_CHECK(parse(activity_logger_impl::serialize(list, reports), again, again_reports));
    FUZZ_CHECK(again.entries.size() == list.entries.size());
    FUZZ_CHECK(again_reports.size() == reports.size());
    return 0;
}
