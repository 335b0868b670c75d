#include "core/core/base/core_base.h"
#include "core/core/base/core_paths.h"
#include "core/core/base/core_texts.h"

#include "core/util/file_replace.h"
#include "core/util/unicode.h"

#include <boost/filesystem/operations.hpp>

namespace velbox::core::detail {

namespace {

// Names of the core's temporary files: "~" and 26 base-32 digits.
const boost::regex& garbage_name_pattern() {
    static const boost::regex pattern("~[0-9a-v]{26}");
    return pattern;
}

} // namespace

void core_base::remove_stale_temporaries(const util::path& meta) {
    boost::system::error_code ec;
    std::vector<std::string> names;
    for (boost::filesystem::directory_iterator it(meta.native(), ec), end; !ec && it != end;
         it.increment(ec))
        names.push_back(it->path().filename().string());
    for (const auto& name : names) {
        // Only the temporaries of our atomic replacements: every killed run
        // would otherwise leave a whole copy of the file it was replacing.
        // The writers' own temporary files stay as their owners leave them.
        if (!util::is_replace_temporary(name))
            continue;
        const boost::filesystem::path p = boost::filesystem::path(meta.native()) / name;
        boost::system::error_code status_ec;
        // Only files: a folder of that name is not one of ours.
        if (!boost::filesystem::is_regular_file(boost::filesystem::symlink_status(p, status_ec)))
            continue;
        boost::system::error_code removed;
        if (boost::filesystem::remove(p, removed))
            log_ << "GARBAGE " << quote_text(name) << " left by an earlier run removed"
                 << std::endl;
    }
}

void core_base::collect_garbage() {
    if (!can_work() || garbage_collector_)
        return;
    log_ << "GARBAGE looking for obsolete files" << std::endl;
    auto remover = util::make_pool_io_object<util::directory_remover_impl, 1>(pool_);
    garbage_collector_ = remover;
    // Both steps keep the core alive until the pass has ended. The last
    // reference goes in the completion, on the core strand, so that the core
    // is never destroyed on the remover's thread.
    auto keep = std::make_shared<boost::shared_ptr<core_base>>(shared_from_this());
    const util::directory_remover_impl* pass = remover.get();
    auto completion = strand_.wrap([keep, pass](const boost::system::error_code&) {
        auto self = std::move(*keep);
        if (self)
            self->on_garbage_collected(pass);
    });
    remover->remove(local_path(sync_meta_dir_name()).native(), std::move(completion),
                    [keep](const boost::system::error_code& ec, const boost::filesystem::path& p) {
                        return *keep && (*keep)->collect_garbage_match(ec, p);
                    });
    begin_async("collect-garbage");
}

bool core_base::collect_garbage_match(const boost::system::error_code& ec,
                                      const boost::filesystem::path& entry) {
    boost::mutex::scoped_lock lock(mutex_);
    const boost::regex& pattern = garbage_name_pattern();
    const std::string first =
        entry.empty() ? std::string() : util::utf8_to_lower(entry.begin()->string());
    if (ec)
        return false;
    if (first == "tmp") {
        log_ << "GARBAGE " << quote_text(entry.string()) << " tmp garbage to be removed"
             << std::endl;
        return true;
    }
    if (boost::regex_match(util::utf8_to_lower(entry.string()), pattern)) {
        log_ << "GARBAGE " << quote_text(entry.string()) << " match by regex" << std::endl;
        return true;
    }
    return false;
}

// The pass's result is not looked at: a failed removal only means that the
// entry was not garbage after all, or that the next pass tries again.
void core_base::on_garbage_collected(const util::directory_remover_impl* pass) {
    boost::mutex::scoped_lock lock(mutex_);
    // A pass ended early by a teardown may finish after a new one started;
    // that one stays.
    if (garbage_collector_.get() == pass)
        garbage_collector_.reset();
    end_async("collect-garbage");
}

} // namespace velbox::core::detail
