// The head of a Boost binary archive, checked before Boost reads it: Boost
// takes the signature's length from the file and allocates that much before
// it can tell that the file is not one of its archives.
#pragma once

#include <istream>

namespace velbox::util {

// Throws boost::archive::archive_exception (invalid_signature) unless the
// stream starts with the signature a binary archive of this build writes;
// the stream is back at its position either way.
void check_binary_archive_head(std::istream& in);

} // namespace velbox::util
