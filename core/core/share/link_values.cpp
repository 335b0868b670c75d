// The `link` value of a symbolic link: an alias ("%disk%<check>%<rest>") for
// a target below the sync root, the absolute target otherwise; reading a
// value back into a local target; and the PROPPATCH task that stores it.
#include "core/core/base/core_texts.h"
#include "core/core/share/share_side.h"
#include "core/linux/file_system.h"
#include "core/util/unicode.h"

#include <boost/regex.hpp>

namespace velbox::core::detail {

namespace {
const std::string alias_prefix = "disk";
} // namespace

std::string symlink_alias_check(const std::string& prefix, const std::string& rest) {
    return util::compute_sha256(prefix + rest).to_base32().substr(0, 16);
}

std::string absolute_link_target(const std::string& directory, const std::string& target) {
    util::path out(target);
    if (!out.is_absolute())
        out = util::path(directory) / out;
    out.normalize();
    std::string text = out.native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::string share_side::root_relative_path(const std::string& local) {
    const util::path root(normalized_root(), util::path::normalized);
    const util::path target(local, util::path::normalized);
    auto r = root.begin();
    auto t = target.begin();
    for (; r != root.end(); ++r, ++t)
        if (t == target.end() || *r != *t)
            return std::string();
    std::string rest;
    for (; t != target.end(); ++t) {
        // A trailing "/" reads as a last ".".
        if (*t == ".")
            continue;
        if (!rest.empty())
            rest += '/';
        rest += *t;
    }
    return rest;
}

std::string share_side::make_symlink_alias(const std::string& prefix, const std::string& rest) {
    const std::string out = "%" + prefix + "%" + symlink_alias_check(prefix, rest) + "%" + rest;
    log_ << "SYMLINK " << rest << " aliased path \"" << out << "\"" << std::endl;
    return out;
}

std::string share_side::symlink_aliased_path(const util::path& p) {
    const std::string stored = lin::read_symlink_target(local_path(p).native());
    if (stored.empty())
        return std::string();
    const std::string target = absolute_link_target(local_path(p.parent_path()).native(), stored);
    const std::string rest = root_relative_path(target);
    if (!rest.empty())
        return make_symlink_alias(alias_prefix, rest);
    log_ << "SYMLINK " << quote_text(p.native()) << " aliased path \"" << quote_text(target)
         << "\"" << std::endl;
    return target;
}

util::path share_side::unalias_symlink_path(const std::string& value) {
    static const boost::regex alias("^%(.*)%(.{16})%(.*)$", boost::regex::perl);
    std::string out = value;
    boost::smatch m;
    if (boost::regex_match(value, m, alias) && m[1].str() == alias_prefix &&
        symlink_alias_check(m[1].str(), m[3].str()) == m[2].str()) {
        // The rest is joined to the root, a rest that starts with "/" too.
        std::string rest = m[3].str();
        rest.erase(0, rest.find_first_not_of('/'));
        out = absolute_link_target(normalized_root(), rest);
    }
    log_ << "SYMLINK unaliased path \"" << value << "\" -> " << quote_text(out) << std::endl;
    return util::path(out);
}

std::string share_side::absolute_local_path(const std::string& target) {
    return (root_ / util::path(target)).native();
}

void share_side::on_link_proppatch_done(const std::string& name, const util::path& p,
                                        bool success, const item_id& id) {
    if (name != "link" || !success)
        return;
    queue_pending_task(p, std::string(), new_item_id(id));
}

std::string share_side::queue_link_proppatch_task(const util::path& p, const std::string& value,
                                                  const item_id& id) {
    boost::weak_ptr<share_side> weak = self_as<share_side>();
    auto record = std::make_shared<proppatch_value>(
        "link", value, p, [weak, id](const proppatch_ptr& v, bool success, int) {
            if (auto self = weak.lock())
                self->on_link_proppatch_done(v->name, v->path, success, id);
        });
    boost::weak_ptr<webdav_side> core = weak;
    const std::string key =
        make_task_key(tag_of(task_type::link_proppatch_task), util::utf8_or_empty(p.native()));
    return queue_task(std::make_shared<link_proppatch_task>(
        [core, record](const std::string& k) { client_property_request(core, k, record); }, key,
        p));
}

} // namespace velbox::core::detail
