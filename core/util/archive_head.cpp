#include "core/util/archive_head.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/binary_oarchive.hpp>

#include <sstream>
#include <string>

namespace velbox::util {

namespace {

// The length-prefixed signature, as an empty archive of this build begins.
const std::string& signature_bytes() {
    static const std::string bytes = [] {
        std::ostringstream out;
        { boost::archive::binary_oarchive archive(out); }
        const std::string image = out.str();
        const std::string text = "serialization::archive";
        return image.substr(0, image.find(text) + text.size());
    }();
    return bytes;
}

} // namespace

void check_binary_archive_head(std::istream& in) {
    const std::string& want = signature_bytes();
    const std::istream::pos_type at = in.tellg();
    std::string head(want.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    const bool same = in.gcount() == static_cast<std::streamsize>(want.size()) && head == want;
    in.clear();
    in.seekg(at);
    if (!same)
        throw boost::archive::archive_exception(
            boost::archive::archive_exception::invalid_signature);
}

} // namespace velbox::util
