// The index state reader: "~state2", else "~state", else an empty index;
// a damaged tail cut back to the last complete frame; and the installation
// of the index read, which enables the writer, watches the sync root and
// queues its first listing.
#include "core/core/digest/digest_services.h"
#include "core/core/sync/sync_side.h"
#include "core/linux/file_reader.h"
#include "core/util/thread_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace velbox::core::detail {

void sync_side::read_state(int format) {
    auto index = std::make_shared<trinity>(log_);
    auto data = std::make_shared<trinity_sink_data>();
    auto sink = std::make_shared<trinity_sink>(
        index, format == 1 ? trinity_format::current : trinity_format::previous, data);
    auto reader = util::make_pool_io_object<file_reader, 1>(pool_, state_file_name(format), 16384);
    // Every pass after the first is asked from the reader's own completion,
    // and the sink only parses.
    reader->set_continuation_reads();
    auto weak = weak_self_as<sync_side>();
    reader->async_read(*sink, file_reader::everything, 0,
                       strand_.wrap([weak, sink, reader, index, data,
                                     format](const boost::system::error_code& ec, std::uint64_t) {
                           reader->close();
                           sink->close();
                           if (auto core = weak.lock())
                               core->on_state_read(ec, format, index, data);
                       }));
    begin_async("read-state");
}

void sync_side::on_state_read(const boost::system::error_code& ec, int format,
                              const std::shared_ptr<trinity>& index,
                              const std::shared_ptr<trinity_sink_data>& data) {
    boost::mutex::scoped_lock lock(mutex_);
    end_async("read-state");
    if (ec) {
        log_ << "STATE read" << error_suffix(ec) << std::endl;
        if (format == 1)
            read_state(0);
        else
            swap_trinity(std::make_shared<trinity>(log_), true);
        return;
    }
    const std::string version = index->version;
    if (version.empty()) {
        log_ << "STATE read stream error \a" << std::endl;
        // No frame to append behind: the file is replaced by a full image.
        swap_trinity(index, true);
        return;
    }
    if (data->frames < 2)
        log_ << "STATE version " << version << " read" << std::endl;
    else
        log_ << "STATE version " << version << " read with " << (data->frames - 1)
             << " incremental frames" << std::endl;
    if (format == 1) {
        std::remove(state_file_name(0).c_str());
        struct stat st {};
        if (::stat(state_file_name(1).c_str(), &st) == 0 &&
            data->valid_length < static_cast<std::uint64_t>(st.st_size)) {
            // Cut on a pool thread: only an existing file is shortened.
            auto weak = weak_self_as<sync_side>();
            const std::uint64_t length = data->valid_length;
            const std::string file = state_file_name(1);
            pool_.get_io_service().post([weak, index, file, length] {
                const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
                if (fd >= 0) {
                    (void)::ftruncate(fd, static_cast<off_t>(length));
                    ::close(fd);
                }
                if (auto core = weak.lock())
                    core->strand_.post([weak, index, length] {
                        if (auto c = weak.lock())
                            c->on_state_resized(index, length);
                    });
            });
            begin_async("state-resize");
            return;
        }
    }
    swap_trinity(index, format == 0);
}

void sync_side::on_state_resized(const std::shared_ptr<trinity>& index, std::uint64_t) {
    boost::mutex::scoped_lock lock(mutex_);
    // A failed cut leaves the tail; the reader cuts it on the next start.
    end_async("state-resize");
    swap_trinity(index, false);
}

void sync_side::swap_trinity(const std::shared_ptr<trinity>& index, bool write_now) {
    auto weak = weak_self_as<sync_side>();
    strand_.post([weak, index, write_now] {
        if (auto core = weak.lock()) {
            boost::mutex::scoped_lock lock(core->mutex_);
            core->install_trinity(index, write_now);
        }
    });
}

void sync_side::install_trinity(const std::shared_ptr<trinity>& index, bool write_now) {
    trinity_.adopt_state(*index);
    if (!trinity_.version.empty())
        remap_exclude_items();
    if (write_now)
        write_state(true);
    last_full_index_request_ = ptime(boost::posix_time::neg_infin);
    last_incremental_index_request_ = ptime(boost::posix_time::neg_infin);
    known_index_version_ = trinity_.version;
    start_push_channel();
    post_notifications_count_request(0);
    monitor_add(local_path(util::path("")), util::path(""));
    queue_listing_task(util::path(""), true, duration(boost::posix_time::not_a_date_time), false);
    trinity_installs_.fetch_add(1, std::memory_order_release);
}

} // namespace velbox::core::detail
