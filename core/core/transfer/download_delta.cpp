// The delta download: the temporary file of an earlier attempt, or else the
// local copy, is compared with the new content's digest; the parts found are
// put at their new places in the temporary file, and only the rest is asked
// for in one ranged GET whose reply is written at the asked offsets.
#include "core/core/base/core_requests.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_diff.h"
#include "core/core/digest/digest_services.h"
#include "core/core/transfer/download_files.h"
#include "core/core/transfer/transfer_shared.h"
#include "core/core/transfer/transfer_side.h"
#include "core/http/stream_request.h"
#include "core/linux/file_sink.h"
#include "core/linux/patch_copier.h"
#include "core/linux/progress_filter.h"
#include "core/linux/range_sink.h"
#include "core/util/core_error.h"

#include <boost/algorithm/string/predicate.hpp>

#include <sys/stat.h>

namespace velbox::core::detail {

namespace {

// A limit on the length of the Range header in characters, not on the number of ranges. It applies
// when the setting is missing or 0.
constexpr std::uint32_t default_range_limit = 32768;
// What a multipart reply may add to each part: its boundary line and head.
constexpr std::uint64_t multipart_overhead = 4096;

// The asked ranges of the patch's remote parts, in file order.
std::vector<range_sink::byte_range> remote_ranges(const digest_patch& patch) {
    // Offsets are not stored in the patch but add up from the lengths of all parts, local ones
    // included. With 100 local, 50 remote, 200 local and 30 remote bytes the result is {100, 50}
    // and {350, 30}.
    std::vector<range_sink::byte_range> out;
    std::uint64_t offset = 0;
    for (const auto& part : patch.parts) {
        // Empty remote parts are left out; their last byte, offset + length - 1, would lie before
        // their first.
        if (part.remote && part.length > 0)
            out.push_back({offset, part.length});
        offset += part.length;
    }
    return out;
}

bool multipart_reply(const http::header_map& headers) {
    // The prefix ends in a semicolon, so the type only counts when a parameter follows it. Letter
    // case is ignored.
    static const std::string prefix = "multipart/byteranges;";
    auto range = headers.equal_range("Content-Type");
    for (auto it = range.first; it != range.second; ++it)
        if (boost::algorithm::istarts_with(it->second, prefix))
            return true;
    return false;
}

} // namespace

// Builds the header from the same ranges that receive_delta later gives to the sink, so what is
// asked and what is accepted agree. Ends are inclusive: {100, 50} and {350, 30} become
// "bytes=100-149,350-379". An empty string means that nothing has to be fetched, which delta_get
// tests for.
std::string delta_range_header(const digest_patch& patch) {
    std::string out;
    for (const auto& r : remote_ranges(patch)) {
        out += out.empty() ? "bytes=" : ",";
        out += std::to_string(r.offset) + "-" + std::to_string(r.offset + r.length - 1);
    }
    return out;
}

void transfer_side::apply_delta_range_limit(const velbox_config* config) {
    const std::uint32_t limit =
        tablecast::config_uint32(config, "DeltaRangeHeaderMaxLength").value_or(0);
    // Zero is read as "not set". Taken literally it would rule out every Range header and turn
    // each delta into a whole download.
    delta_range_header_max_length_ = limit ? limit : default_range_limit;
}

std::shared_ptr<transfer_side::download_chain>
transfer_side::digest_progress_chain(const std::string& key, const util::path& p,
                                     std::uint64_t total) {
    // The chain comes back unfinished: it has the progress filter but no sink, and the caller must
    // push one before reading into it. The total is only passed through to the progress report.
    auto weak = weak_self_as<transfer_side>();
    auto chain = std::make_shared<download_chain>();
    chain->push(progress_filter(strand_.wrap([weak, total, p, key](std::uint64_t done) {
        if (auto self = weak.lock())
            self->on_digest_progress(done, total, p, key);
    }),
                                transfer_progress_interval, pool_.get_io_service()));
    return chain;
}

// Picks the file to compare and starts the comparison. The temporary file is preferred because it
// may hold parts an earlier attempt already fetched. The outcome goes to on_delta_indexed,
// together with the status the file had when the read began.
void transfer_side::download_delta(const std::string& key, const util::path& p,
                                   const digest_ptr& d) {
    auto t = find_download(key);
    t->set_digest(d);
    const std::string temp = download_temp_path(*t);
    // A checked file with this hash is already there, so neither a comparison nor a request is
    // needed. The task is started first, so it counts as running while the posted step waits.
    if (is_download_file(verified_download_path(t->sha))) {
        start_task(key, task_noop_handler);
        auto weak = weak_self_as<transfer_side>();
        const util::sha256 sha = t->sha;
        strand_.post([weak, key, p, sha, temp] {
            if (auto self = weak.lock())
                self->apply_verified_download(key, p, sha, temp);
        });
        return;
    }
    std::string compared;
    util::file_status source;
    boost::system::error_code ec;
    if (is_download_file(temp)) {
        util::get_file_status(source, ec, util::path(temp), false);
        // A temporary file whose status cannot be read is passed over, and the local copy is used
        // instead.
        if (!ec)
            compared = temp;
    }
    if (compared.empty()) {
        // The error may still be set from the temporary file and must not be taken for one of the
        // local copy.
        ec.clear();
        compared = local_path(p).string();
        util::get_file_status(source, ec, util::path(compared), true);
        // Only a regular file can lend parts; a folder or a missing copy ends the attempt here.
        if (ec || !source.kind.is_regular()) {
            log_ << download_line(p, download_exchange::road::delta) << " status"
                 << error_suffix(ec) << std::endl;
            end_task(key, task_end_type::finished_and_kept, std::nullopt);
            return;
        }
    } else {
        log_ << download_line(p, download_exchange::road::delta) << " / " << file_name(temp)
             << std::endl;
    }
    auto patch = std::make_shared<digest_patch>();
    auto chain = digest_progress_chain(key, p, source.size);
    // The sink compares what it reads with the wanted digest and notes in the patch which parts
    // are at hand and which have to come from the server.
    chain->push(digest_patch_sink(patch, d, yield_to_cpu_limiter()), transfer_chain_buffer);
    auto weak = weak_self_as<transfer_side>();
    read_into_chain(
        key, compared, source, chain,
        strand_.wrap([weak, key, p, d, patch, chain, source](const boost::system::error_code& e) {
            if (auto self = weak.lock())
                self->on_delta_indexed(e, key, p, d, patch, chain, source);
        }));
    log_ << download_line(p, download_exchange::road::delta) << " indexing..." << std::endl;
}

// Chooses the way on from the finished patch. If nothing is reusable the whole file is fetched; if
// everything is in place no request is made; otherwise the reusable parts are first copied into
// the temporary file and on_delta_copied asks for the rest.
void transfer_side::on_delta_indexed(boost::system::error_code ec, const std::string& key,
                                     const util::path& p, const digest_ptr& d,
                                     const std::shared_ptr<digest_patch>& patch,
                                     std::shared_ptr<download_chain> chain,
                                     const util::file_status& source) {
    bool stream_error = false;
    // Closing comes before the lock and before the checks, as stream_error gets its value here.
    close_download_chain(chain, ec, stream_error);
    chain.reset();
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        log_ << download_line(p, download_exchange::road::delta) << " indexing cancelled"
             << std::endl;
        return;
    }
    // Shared by the read error and the stream error: a retry if one is still granted, otherwise
    // the task ends and the item's error is reported.
    auto fail = [&] {
        if (!retry_task(key, transfer_retry_wait, true, 3)) {
            end_task(key, task_end_type::finished_and_removed, std::nullopt);
            report_item_error(p);
        }
    };
    if (ec || stream_error) {
        if (ec)
            log_ << download_line(p, download_exchange::road::delta) << " indexing"
                 << error_suffix(ec) << std::endl;
        else
            log_ << download_line(p, download_exchange::road::delta) << " indexing stream error \a"
                 << std::endl;
        fail();
        return;
    }
    auto t = find_download(key);
    const std::string temp = download_temp_path(*t);
    // Looked up again instead of being passed along. It decides whether parts are moved inside the
    // temporary file or copied into it from the local one.
    const bool in_place = is_download_file(temp);
    const std::string local = local_path(p).string();
    if (!in_place) {
        util::file_status now;
        boost::system::error_code sec;
        util::get_file_status(now, sec, util::path(local), true);
        if (sec) {
            log_ << download_line(p, download_exchange::road::delta) << " status"
                 << error_suffix(sec) << std::endl;
            if (!retry_task_after(key, transfer_retry_wait, true, 3)) {
                end_task(key, task_end_type::finished_and_removed, std::nullopt);
                report_item_error(p);
            }
            return;
        }
        // The patch describes the file as it was read. If the local copy has changed since, the
        // parts may no longer hold the bytes that were compared, so the patch is dropped with the
        // task.
        if (now != source) {
            log_ << download_line(p, download_exchange::road::delta) << " status changed"
                 << std::endl;
            end_task(key, task_end_type::finished_and_removed, std::nullopt);
            return;
        }
    }
    // One remote part covering everything means that no block matched. A ranged request would gain
    // nothing over a plain GET.
    if (patch->parts.size() == 1 && patch->parts.front().remote) {
        // Nothing to reuse: the whole file.
        auto request = make_request(disk_url());
        if (!request) {
            retry_task(key, transfer_retry_wait, false, 3);
            return;
        }
        auto x = std::make_shared<download_exchange>();
        x->stream = std::make_shared<stream_request>(pool_.get_io_service(), request);
        start_task(key, task_noop_handler);
        download_get(key, p, x);
        return;
    }
    // The size is tested as well because a file can contain every wanted part and still be longer
    // or arranged otherwise. Only with equal sizes is it taken as being the new content already.
    if (!digest_patch::needs_request(*patch, d->size) && source.size == d->size) {
        if (in_place) {
            t->set_digest(d);
            replace_cancel_handler(key, task_noop_handler);
            auto weak = weak_self_as<transfer_side>();
            const util::sha256 sha = t->sha;
            strand_.post([weak, key, p, sha, temp] {
                if (auto self = weak.lock())
                    self->apply_verified_download(key, p, sha, temp);
            });
        } else {
            // The local copy already is the wanted content. Its digest is stored under the current
            // status for later lookups, and nothing has to be placed.
            add_digest_to_bank(d, source);
            end_task(key, task_end_type::finished_and_removed, std::nullopt);
        }
        return;
    }
    auto weak = weak_self_as<transfer_side>();
    // A folder that cannot be made fails the copy with the copier's own error.
    ensure_download_folder();
    // Room is asked for the size of the source file, before the copier is created.
    if (space_monitor_ && !space_monitor_->has_space(source.size)) {
        // Nothing is copied without the room for it.
        strand_.post([weak, key, p, d, patch, source] {
            if (auto self = weak.lock())
                self->on_delta_copied(make_error_code(core_event::error_type(7)), key, p, d, patch,
                                      source);
        });
        return;
    }
    auto copier = util::make_pool_io_object<patch_copier, 1>(pool_);
    // The completion holds the copier strongly and keeps it alive until the copy ends, while the
    // cancel handler below holds it weakly and can only close one that still exists.
    copier->async_copy(
        temp, in_place ? temp : local, patch,
        strand_.wrap([weak, copier, key, p, d, patch, source](const boost::system::error_code& e) {
            if (auto self = weak.lock())
                self->on_delta_copied(e, key, p, d, patch, source);
        }));
    std::weak_ptr<patch_copier> weak_copier = copier;
    start_task(key, [weak_copier] {
        if (auto c = weak_copier.lock())
            c->close();
    });
    log_ << download_line(p, download_exchange::road::delta)
         << (in_place ? " moving unmodified parts in " : " copying unmodified parts to ")
         << file_name(temp) << std::endl;
}

// Runs once the reusable parts are in the temporary file. It sees that the file is still readable,
// gets a request and goes on to delta_get with the same patch, whose remote parts are now the only
// gaps.
void transfer_side::on_delta_copied(const boost::system::error_code& ec, const std::string& key,
                                    const util::path& p, const digest_ptr& d,
                                    const std::shared_ptr<digest_patch>& patch,
                                    const util::file_status& source) {
    (void)source;
    boost::mutex::scoped_lock lock(mutex_);
    // The one error that is reported as status 7 and not retried: another attempt would need the
    // same room.
    if (ec == make_error_code(core_event::error_type(7))) {
        end_task(key, task_end_type::finished_with_error, std::nullopt);
        report_item_status(p, 7, false);
    }
    if (dequeue_task(key) == 0) {
        log_ << download_line(p, download_exchange::road::delta) << " copy cancelled" << std::endl;
        return;
    }
    if (ec) {
        log_ << download_line(p, download_exchange::road::delta) << " copy" << error_suffix(ec)
             << std::endl;
        if (!retry_task(key, transfer_retry_wait, true, 3)) {
            end_task(key, task_end_type::finished_and_removed, std::nullopt);
            report_item_error(p);
        }
        return;
    }
    auto t = find_download(key);
    const std::string temp = download_temp_path(*t);
    std::uint64_t size = 0;
    boost::system::error_code sec;
    if (!download_file_size(temp, size, sec)) {
        log_ << download_line(p, download_exchange::road::delta) << " copy status"
             << error_suffix(sec) << std::endl;
        // A file that has vanished ends the task without an item error, while one that exists but
        // cannot be measured is tried again later.
        if (!is_download_file(temp)) {
            end_task(key, task_end_type::finished_and_removed, std::nullopt);
        } else if (!retry_task_after(key, transfer_retry_wait, true, 3)) {
            end_task(key, task_end_type::finished_and_removed, std::nullopt);
            report_item_error(p);
        }
        return;
    }
    auto request = make_request(disk_url());
    if (!request) {
        // Without a request the task is first offered to the queue that waits for the network.
        // Only if that declines is the attempt given up.
        if (queue_until_network(key))
            return;
        log_ << download_line(p, download_exchange::road::delta) << " failed to allocate request"
             << std::endl;
        end_task(key, task_end_type::finished_and_removed, std::nullopt);
        return;
    }
    auto x = std::make_shared<download_exchange>();
    x->stream = std::make_shared<stream_request>(pool_.get_io_service(), request);
    delta_get(key, p, d, patch, x);
}

// Reads the rebuilt file and compares it with the reference in the way download_delta compared the
// old one. This time the patch must come out with nothing left to ask for, which
// on_download_integrity_check verifies.
void transfer_side::check_download(const std::string& key, const util::path& p, const digest_ptr& d,
                                   const std::string& file, std::uint64_t size) {
    auto patch = std::make_shared<digest_patch>();
    auto rebuilt = std::make_shared<digest>(digest::block_size_for(size), size);
    auto chain = digest_progress_chain(key, p, size);
    // This sink also fills a second digest from the bytes read, beside the patch made against the
    // reference.
    chain->push(digest_patch_sink(patch, d, rebuilt, yield_to_cpu_limiter()), transfer_chain_buffer);
    auto weak = weak_self_as<transfer_side>();
    read_into_chain(
        key, file, util::file_status(std::uint64_t{size}), chain,
        strand_.wrap([weak, key, p, d, patch, rebuilt, chain](const boost::system::error_code& e) {
            if (auto self = weak.lock())
                self->on_download_integrity_check(e, key, p, d, patch, rebuilt, chain);
        }));
}

// Sends the request for the missing parts, or none at all. The exchange is given its patch and
// reference only on the ranged road, and receive_delta depends on finding both.
void transfer_side::delta_get(const std::string& key, const util::path& p, const digest_ptr& d,
                              const std::shared_ptr<digest_patch>& patch,
                              const std::shared_ptr<download_exchange>& x) {
    const std::string range = delta_range_header(*patch);
    auto t = find_download(key);
    if (range.empty()) {
        // Every part is at hand: the connection goes back unused.
        recycle_request(x->stream->get_request());
        check_download(key, p, d, download_temp_path(*t), d->size);
        log_ << download_line(p, download_exchange::road::delta) << " integrity check" << std::endl;
        return;
    }
    // The comparison is strict, so a header exactly as long as the limit already counts as too
    // long. With a limit of 32768, 32767 characters still pass.
    const bool ranged = range.size() < delta_range_limit();
    log_ << download_line(p, download_exchange::road::delta) << " Range header size "
         << range.size() << " / " << (ranged ? "OK" : "limit exceeded") << std::endl;
    x->url = remote_path(p, false);
    if (ranged) {
        x->kind = download_exchange::road::delta;
        x->range = range;
        x->patch = patch;
        x->reference = d;
        send_download_get(key, p, x);
        log_ << download_line(p, download_exchange::road::delta) << std::endl;
    } else {
        // Too many ranges for one header: the whole file, written anew.
        t->continuing = false;
        send_download_get(key, p, x);
        log_ << download_line(p, download_exchange::road::file) << std::endl;
    }
}

// Writes the reply into the gaps of the temporary file. A multipart body goes through a sink that
// sorts the parts by the asked ranges, a single one through a plain file sink at one offset. It
// needs an exchange prepared by delta_get, as the patch is used without a test.
void transfer_side::receive_delta(const std::string& key, const util::path& p,
                                  const std::shared_ptr<download_exchange>& x) {
    auto t = find_download(key);
    const std::string temp = download_temp_path(*t);
    const auto asked = remote_ranges(*x->patch);
    std::uint64_t total = 0;
    for (const auto& r : asked)
        total += r.length;
    const bool multipart = multipart_reply(x->headers);
    // A single range goes where the first usable "Content-Range" (three
    // numbers) says, else at 0; the integrity check judges the file it
    // leaves. Its body is bounded by the rest of the file from there.
    std::uint64_t offset = 0;
    if (!multipart) {
        const auto values = x->headers.equal_range("Content-Range");
        for (auto it = values.first; it != values.second; ++it) {
            const auto range = parse_content_range(it->second);
            // An entry without a total is skipped. "bytes 100-149/1000" gives offset 100.
            if (range && range->total) {
                offset = range->first;
                break;
            }
        }
    }
    // The subtraction is guarded because the offset comes from the reply and may lie past the end;
    // unsigned values would wrap to a huge length. With a size of 1000 and an offset of 100 the
    // body may bring 900 bytes, and with an offset of 1200 none.
    const std::uint64_t single_length = t->size > offset ? t->size - offset : 0;
    // A link or another file at the name is never written through; a
    // missing one is the sink's to fail on.
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link shows up as a link and not as the file it
    // points to.
    const bool on_disk = ::lstat(temp.c_str(), &st) == 0;
    if (!ensure_download_folder() || (on_disk && !S_ISREG(st.st_mode))) {
        // The stream is finished before the retry, because its body is not going to be read.
        finish_stream_request(x->stream, true);
        log_ << download_line(p, download_exchange::road::delta) << " -> " << quote_text(temp)
             << " open"
             << error_suffix(boost::system::errc::make_error_code(
                    boost::system::errc::no_such_file_or_directory))
             << std::endl;
        retry_download(key, p);
        return;
    }
    // The bytes that do not have to be fetched: with 1000 in all and 80 asked for, 920 are already
    // present.
    const std::uint64_t present = t->size > total ? t->size - total : 0;
    auto weak = weak_self_as<transfer_side>();
    // No more than the range the reply announced; a multipart body has room
    // for each part's boundary and head beside the asked bytes.
    x->budget = std::make_shared<body_budget>(
        multipart ? total + (asked.size() + 1) * multipart_overhead : single_length);
    auto chain = receive_chain(has_gzip_content_encoding(x->headers), total, present, p, x->budget);
    // A copy of the range sink shares its state: why it stopped, if it did.
    std::shared_ptr<range_sink> parts;
    if (multipart) {
        parts = std::make_shared<range_sink>(temp, pool_.get_io_service(), &log_, asked, t->size);
        chain->push(*parts, transfer_chain_buffer);
    } else {
        chain->push(file_sink(temp, offset, pool_.get_io_service(), space_monitor_));
    }
    const digest_ptr d = x->reference;
    // The stream is given the chain by reference, so the completion has to own it, along with the
    // exchange, until the read is over.
    x->stream->async_read(
        *chain, strand_.wrap([weak, key, p, d, chain, x, parts](boost::system::error_code e) {
            auto self = weak.lock();
            if (!self)
                return;
            // A part outside the asked ranges, or one that did not come
            // whole, fails the attempt like a broken body.
            bool stream_error = false;
            close_download_chain(chain, e, stream_error);
            // The sink's own reason is used only when the read reported none, so an earlier
            // transport error is not hidden by the incomplete part it caused.
            if (!e && parts && parts->error())
                e = parts->error();
            self->on_download_receive(e, key, p, d, nullptr, x, 0, stream_error);
        }));
}

} // namespace velbox::core::detail
