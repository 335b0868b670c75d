#include "core/core/facade/standin_services.h"

#include "core/util/unicode.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velbox::core::detail {

namespace {
const char cache_text[] = "velbox restore cache";
}

std::optional<bool> standin_disk_info::unlimited_autoupload_enabled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return unlimited_;
}

void standin_disk_info::reload(loaded_handler done) {
    if (done)
        done(shared_from_this());
}

std::uint64_t standin_restore_db::add_listener(change_handler h) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t id = next_listener_++;
    listeners_[id] = std::move(h);
    return id;
}

bool standin_restore_db::save(const util::path& file) {
    std::ofstream out(file.native(), std::ios::binary | std::ios::trunc);
    out << cache_text << '\n';
    out.close();
    return static_cast<bool>(out);
}

void standin_restore_db::load(const util::path& file) {
    std::ifstream in(file.native(), std::ios::binary);
    if (!in)
        return;
    std::string line;
    std::getline(in, line);
    if (line != cache_text)
        throw std::runtime_error("restore cache: unknown format");
}

std::vector<restore_item> standin_restore_db::items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
}

void standin_restore_db::set_items(std::vector<restore_item> items) {
    std::vector<change_handler> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        items_ = std::move(items);
        for (auto& [id, h] : listeners_)
            listeners.push_back(h);
    }
    for (auto& h : listeners)
        if (h)
            h();
}

void standin_restore_uploader::prune() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++prunes_;
}

void standin_restore_uploader::upload_local_copy(const util::path& file, const std::string& md5,
                                                 const std::string& sha256, std::uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    uploads_.push_back(upload{file, md5, sha256, size});
}

std::vector<int> standin_restore_uploader::take_activity_codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(codes_, {});
}

std::vector<standin_restore_uploader::upload> standin_restore_uploader::uploads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploads_;
}

int standin_restore_uploader::prunes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return prunes_;
}

void standin_restore_uploader::add_activity_code(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    codes_.push_back(code);
}

standin_activity_logger::standin_activity_logger(util::path storage, std::string uid,
                                                 std::string version, std::string installation_id)
    : storage_(std::move(storage)), uid_(std::move(uid)), version_(std::move(version)),
      installation_id_(std::move(installation_id)) {}

void standin_activity_logger::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_)
        return;
    stopped_ = true;
    save();
}

void standin_activity_logger::add_activity(const std::string& code, bool once) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (once && !once_.insert(code).second)
        return;
    ++counts_[code];
    save();
}

void standin_activity_logger::add_activity_values(const std::string& name,
                                                  const std::vector<std::string>& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[name] = values;
}

void standin_activity_logger::add_activity_count(const std::string& name, std::uint64_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_[name] += n;
    save();
}

bool standin_activity_logger::is_storage_file(const util::path& p) {
    std::lock_guard<std::mutex> lock(mutex_);
    return p == storage_;
}

void standin_activity_logger::set_identity(const std::string& uid, const std::string& version,
                                           const std::string& installation_id,
                                           const activity_connection_settings&) {
    std::lock_guard<std::mutex> lock(mutex_);
    uid_ = uid;
    version_ = version;
    installation_id_ = installation_id;
}

// Lines that do not read as a code and a count are skipped; the file is
// rewritten whole on the next change.
void standin_activity_logger::load_stored() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (storage_.empty())
        return;
    std::ifstream in(storage_.native(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos || tab == 0)
            continue;
        std::uint64_t n = 0;
        std::istringstream number(line.substr(tab + 1));
        if (!(number >> n) || !number.eof())
            continue;
        counts_[line.substr(0, tab)] += n;
    }
}

void standin_activity_logger::send_if_running() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_)
        return;
    ++sends_;
    once_.clear();
}

std::uint64_t standin_activity_logger::count(const std::string& code) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(code);
    return it == counts_.end() ? 0 : it->second;
}

int standin_activity_logger::sends() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sends_;
}

std::string standin_activity_logger::identity() {
    std::lock_guard<std::mutex> lock(mutex_);
    return uid_ + " " + version_ + " " + installation_id_;
}

// Written beside the file and renamed over it, so that a failed write leaves
// the old counts.
void standin_activity_logger::save() {
    if (storage_.empty())
        return;
    const std::string temporary = storage_.native() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        for (const auto& [code, n] : counts_)
            out << code << '\t' << n << '\n';
        out.flush();
        if (!out) {
            std::remove(temporary.c_str());
            return;
        }
    }
    if (std::rename(temporary.c_str(), storage_.c_str()) != 0)
        std::remove(temporary.c_str());
}

void standin_file_tree_hasher::hash_tree(const util::path& root, completion done) {
    start(root, nullptr, std::move(done));
}

void standin_file_tree_hasher::hash_tree_filtered(const util::path& root,
                                                  const boost::regex& filter, completion done) {
    start(root, std::make_unique<boost::regex>(filter), std::move(done));
}

void standin_file_tree_hasher::start(const util::path& root, std::unique_ptr<boost::regex> filter,
                                     completion done) {
    root_ = root;
    filter_ = std::move(filter);
    done_ = std::move(done);
    result_ = file_tree_hash();
    auto self = shared_from_this();
    walker_.start(root.native(),
                  [self](const boost::filesystem::path& relative,
                         const boost::system::error_code&) { return self->on_entry(relative); });
}

// Directories contribute their name, files their name, times and size; what
// cannot be read, and what is neither, contributes nothing.
bool standin_file_tree_hasher::on_entry(const boost::filesystem::path& relative) {
    if (relative.empty()) {
        auto done = std::move(done_);
        if (done)
            done(boost::system::error_code(), result_);
        return false;
    }
    const std::string name = relative.string();
    util::file_status st;
    util::get_file_status_nothrow(st, root_ / name, true);
    if (st.kind.kind() == util::file_kind_none)
        return false;
    const bool directory = st.kind.is_directory();
    if (filter_ && boost::regex_match(util::utf8_to_lower(name) + (directory ? "/" : ""), *filter_))
        return false;
    if (directory)
        xor_name_digest(result_, name);
    else
        xor_file_digest(result_, name, st);
    return true;
}

} // namespace velbox::core::detail
