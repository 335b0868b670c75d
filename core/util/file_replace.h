// Whole small files written safely: a new file is taken exclusively (a
// planted file or link is never written through), every write is checked,
// and the data is flushed to the disk before it counts as written.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

namespace velbox::util {

// Creates `file`, which must not exist yet (mode 0600), and writes `bytes`
// into it; on any failure the new file is removed again.
boost::system::error_code write_new_file(const std::string& file, const std::string& bytes);

// Replaces `target` with `bytes` in one rename of a new file beside it; on
// any failure the target stays as it was.
boost::system::error_code replace_file(const std::string& target, const std::string& bytes);

// Whether a file name is that of a new file of replace_file: the target's
// name, ".", a random UUID and ".tmp".
bool is_replace_temporary(const std::string& name);

// A UUID as boost::uuids writes it: 36 lower-case characters, 8-4-4-4-12.
bool is_uuid_text(std::string_view text);

} // namespace velbox::util
