// Diffs new data against the digest of an old file (the rsync method), and
// turns such a diff around into a plan for rebuilding a target file.
#pragma once

#include <cstdint>
#include <ios>
#include <memory>
#include <vector>

#include <boost/iostreams/categories.hpp>

#include "core/core/digest/digest.h"
#include "core/core/digest/digest_build.h"

namespace velbox::core {

// Output device: the new data is written through it; a window of the old
// block size slides over it and every window whose weak and strong checksums
// match an old block becomes a copy range, the rest literal ranges. With a
// new digest it also builds the new data's digest in the same pass.
class digest_diff_sink {
public:
    using char_type = char;
    struct category : boost::iostreams::sink_tag, boost::iostreams::closable_tag {};

    digest_diff_sink(std::shared_ptr<digest_diff> result, digest_ptr new_digest, digest_ptr old,
                     chunk_callback callback = {});

    std::streamsize write(const char* s, std::streamsize n);
    void close();
    void close(std::ios_base::openmode which);

private:
    struct state;
    std::shared_ptr<state> state_;
};

// Output device: the source file's bytes are written through it and matched
// against the target's digest; close orders the matches by target position
// and fills the gaps with remote parts.
class digest_patch_sink {
public:
    using char_type = char;
    struct category : boost::iostreams::sink_tag, boost::iostreams::closable_tag {};

    digest_patch_sink(std::shared_ptr<digest_patch> result, digest_ptr target,
                      chunk_callback callback = {});
    // Also builds the source's own digest in the same pass.
    digest_patch_sink(std::shared_ptr<digest_patch> result, digest_ptr target,
                      digest_ptr new_digest, chunk_callback callback);

    std::streamsize write(const char* s, std::streamsize n);
    void close();
    void close(std::ios_base::openmode which);

    // The plan that turns a finished diff of a source against the target's
    // digest into target order.
    static void build(const digest_diff& diff, std::uint64_t target_size, digest_patch& out);

private:
    std::shared_ptr<digest_patch> result_;
    digest_ptr target_;
    std::shared_ptr<digest_diff> diff_;
    std::shared_ptr<digest_diff_sink> differ_;
};

} // namespace velbox::core
