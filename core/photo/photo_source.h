// Photos come from a photo source that the core's owner supplies; every
// read of a photo, for hashing or for the upload body, goes through a
// `photo_stream_source`, which fetches the photo in pieces on the core's
// event thread and hands them to whichever thread reads the stream.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/iostreams/categories.hpp>
#include <boost/system/error_code.hpp>

#include <condition_variable>
#include <cstdint>
#include <ios>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velbox::core {
class file_reader;
}

namespace velbox::core::detail {

// What the owner's photo source offers. Entry ids are the source's own
// texts; an empty id means no entry.
class photo_source_thunk {
public:
    virtual ~photo_source_thunk() = default;
    virtual std::string first(const std::string& root) = 0;
    virtual std::string next(const std::string& root, const std::string& entry) = 0;
    // A local file holding the photo, or empty.
    virtual std::string local_path(const std::string& root, const std::string& entry) = 0;
    virtual std::string name(const std::string& root, const std::string& entry) = 0;
    virtual std::uint64_t size(const std::string& root, const std::string& entry) = 0;
    // Copies up to `length` bytes from `offset` into the buffer; the count.
    virtual std::uint64_t read(const std::string& root, const std::string& entry, char* buffer,
                               std::uint64_t length, std::uint64_t offset) = 0;
};

// The source as the transfer sees it: each call first takes the source,
// which fails with EINVAL (thrown as a system_error) once its owner and its
// job have let it go.
class weak_photo_source {
public:
    explicit weak_photo_source(std::weak_ptr<photo_source_thunk> source)
        : source_(std::move(source)) {}

    std::shared_ptr<photo_source_thunk> lock() const;

    std::string first(const std::string& root) const;
    std::string next(const std::string& root, const std::string& entry) const;
    std::string local_path(const std::string& root, const std::string& entry) const;
    std::string name(const std::string& root, const std::string& entry) const;
    std::uint64_t size(const std::string& root, const std::string& entry) const;
    std::uint64_t read(const std::string& root, const std::string& entry, char* buffer,
                       std::uint64_t length, std::uint64_t offset) const;

private:
    std::weak_ptr<photo_source_thunk> source_;
};

// A fetch in flight: the reader waits on it until the fetch stores its result.
struct photo_read_wait {
    std::mutex mutex;
    std::condition_variable signal;
    bool done = false;
    boost::system::error_code result;
};

// Input device (Boost.Iostreams) over one photo, from a start offset.
class photo_stream_source {
public:
    using char_type = char;
    using category = boost::iostreams::source_tag;

    // Photos are fetched in pieces of at most this many bytes.
    static constexpr std::uint64_t piece_size = 262144;

    class source_type : public std::enable_shared_from_this<source_type> {
    public:
        source_type(std::shared_ptr<weak_photo_source> source, std::string root,
                    std::string entry, std::uint64_t offset, std::uint64_t total,
                    boost::asio::io_service& io);
        ~source_type();

        // Hands out what is fetched, at most one fetch in flight and one
        // piece fetched ahead; blocks while nothing is there. -1 at the end;
        // a failed fetch throws its error.
        std::streamsize read(char* buffer, std::streamsize n);

    private:
        using chunk_ptr = std::shared_ptr<std::vector<char>>;
        // On the event thread.
        void fill(const chunk_ptr& chunk, const std::shared_ptr<photo_read_wait>& wait);
        void on_file_read(const boost::system::error_code& ec, std::uint64_t count,
                          const std::shared_ptr<photo_read_wait>& wait);
        static void store(const std::shared_ptr<photo_read_wait>& wait,
                          const boost::system::error_code& ec);

        std::shared_ptr<weak_photo_source> source_;
        std::string root_, entry_;
        // Touched by fetches only, which run one at a time.
        std::uint64_t offset_;
        std::uint64_t total_;
        boost::asio::io_service& io_;
        // The reader's side: the fetch it waits for, and the pieces.
        std::shared_ptr<photo_read_wait> wait_;
        std::list<chunk_ptr> chunks_;
        bool not_opened_ = true;
        // Set by a fetch; read by the reader once it has waited for that fetch.
        bool end_ = false;
        std::uint64_t known_size_ = 0;
        std::string local_path_;
        std::shared_ptr<core::file_reader> reader_;
    };

    explicit photo_stream_source(std::shared_ptr<source_type> state) : state_(std::move(state)) {}
    std::streamsize read(char* buffer, std::streamsize n) { return state_->read(buffer, n); }

private:
    std::shared_ptr<source_type> state_;
};

photo_stream_source make_photo_stream_source(std::shared_ptr<weak_photo_source> source,
                                             const std::string& root, const std::string& entry,
                                             std::uint64_t offset, std::uint64_t total,
                                             boost::asio::io_service& io);

// The photo's upload URL: the disk origin, "photostream" and the name, whose
// bytes below 0x20, from 0x80 and the characters " \"#%&'*+,:;<>?[]^`{|}" are
// percent-encoded ("/" stays).
std::string photostream_url(const std::string& disk_url, const std::string& name);

} // namespace velbox::core::detail
