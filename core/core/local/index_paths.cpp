// The start of the digest bank, after which the saved index state is read,
// and the index path operations of the local side.
#include "core/core/local/local_side.h"

namespace velbox::core::detail {

void local_side::initialize_digests() {
    auto self = self_as<local_side>();
    auto done = strand_.wrap(
        [self](const boost::system::error_code& ec) { self->on_digests_initialized(ec); });
    digest_bank_.async_initialize(local_path(util::path(".sync")).string(), done);
    begin_async("initialize-digests");
}

void local_side::on_digests_initialized(const boost::system::error_code& ec) {
    boost::mutex::scoped_lock lock(mutex_);
    log_line(ec ? "Failed to initialize digest bank" : "Digest bank initialized");
    end_async("initialize-digests");
    // The saved state is read whether or not the bank could be opened.
    read_state(1);
}

std::pair<util::path, std::string> local_side::index_spelling_of_path(const std::string& p) {
    util::path spelling;
    std::string matched;
    trinity::node* at = trinity_.root();
    std::size_t begin = 0;
    bool first = true;
    while (begin <= p.size()) {
        const std::size_t slash = p.find('/', begin);
        const std::string q =
            p.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
        if (q.empty() && first)
            break;
        trinity::node* n = q.empty() ? trinity_.end() : trinity_.find_remote_from(at, q);
        if (!n || n == trinity_.end())
            break;
        spelling = spelling.empty() ? util::path(n->key) : spelling / n->key;
        matched += (matched.empty() ? "" : "/") + q;
        first = false;
        constexpr std::uint32_t share_flags = 0x100 | 0x200 | 0x400;
        if (!n->value.has_remote() || (n->value.remote_word() & share_flags) != 0)
            break;
        if (slash == std::string::npos)
            break;
        at = n;
        begin = slash + 1;
    }
    return {spelling, matched};
}

void local_side::refresh_index_marks(const util::path& p) {
    trinity::node* m = trinity_.find(p);
    if (!m || m == trinity_.end())
        return;
    trinity_.prop_update_node(m, 0, trinity_handler_);
    // The reduce looks again only at an item whose listing marks it grants
    // anew: without them taken off, nothing would change.
    trinity_.test_and_clear_state_flags_at(m, trinity::local_listed_bit | trinity::remote_listed_bit);
    trinity_.reduce(p, trinity_handler_);
}

} // namespace velbox::core::detail
