#include "core/core/facade/standin_services.h"

#include <fstream>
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

} // namespace velbox::core::detail
