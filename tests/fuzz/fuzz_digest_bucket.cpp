// libFuzzer target: a bucket file of the digest bank. Byte 0: bit 0 appends a
// trailer of valid checksum to the other bytes, whose size limit is the rest
// of the byte times 4096; the other bytes are the bucket file. A bucket that
// opens gives back its records' digests or errors, takes a new digest where
// it can be read back, and opens again afterwards.
#include "core/core/digest/digest_bucket.h"
#include "core/core/digest/digest_build.h"
#include "core/util/hashes.h"
#include "fuzz/fuzz_input.h"

#include <boost/asio/io_service.hpp>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include <fstream>
#include <future>
#include <optional>
#include <vector>

using namespace velbox;
using namespace velbox::core;
using boost::system::error_code;

namespace {

// The bank's own service and thread, as buckets expect them, and a folder
// for the bucket file; both live as long as the process.
struct bank_thread {
    boost::asio::io_service io;
    std::optional<boost::asio::io_service::work> work{io};
    boost::thread thread{[this] { io.run(); }};
    std::string path;

    bank_thread() {
        const auto base = boost::filesystem::exists("/dev/shm")
                              ? boost::filesystem::path("/dev/shm")
                              : boost::filesystem::temp_directory_path();
        const auto dir = base / boost::filesystem::unique_path("vb-fuzz-bucket-%%%%%%%%");
        boost::filesystem::create_directories(dir);
        path = (dir / "~digest-000").string();
    }
    ~bank_thread() {
        work.reset();
        thread.join();
        boost::filesystem::remove_all(boost::filesystem::path(path).parent_path());
    }

    template <class Start>
    error_code wait(Start start) {
        auto p = std::make_shared<std::promise<error_code>>();
        auto f = p->get_future();
        start([p](const error_code& ec) { p->set_value(ec); });
        return f.get();
    }
    std::pair<error_code, digest_ptr> read(digest_bucket& b, const util::sha256& key) {
        auto p = std::make_shared<std::promise<std::pair<error_code, digest_ptr>>>();
        auto f = p->get_future();
        b.async_read(key, [p](const error_code& ec, digest_ptr d) { p->set_value({ec, d}); });
        return f.get();
    }
};

digest_ptr probe() {
    std::string bytes(5000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7919 >> 3);
    auto d = std::make_shared<digest>(digest::block_size_for(bytes.size()), bytes.size());
    digest_build_sink sink(d);
    sink.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    sink.close();
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bank_thread bank;
    static const digest_ptr added = probe();
    fuzz::input in(data, size);
    const std::uint8_t control = in.byte();
    std::string image = in.rest();
    if (control & 1) {
        util::sha256_hasher h;
        h.reset();
        h.update(bucket_version_tag, bucket_version_tag_length);
        h.update(image.data(), image.size());
        const auto trailer = bucket_trailer(h, std::uint64_t(control >> 1) * 4096);
        image.append(trailer.begin(), trailer.end());
    }
    {
        std::ofstream out(bank.path, std::ios::binary | std::ios::trunc);
        out << image;
    }

    auto bucket = std::make_unique<digest_bucket>(bank.io, nullptr);
    if (bank.wait([&](auto h) { bucket->async_open(bank.path, h); }))
        return 0;
    std::vector<util::sha256> keys;
    bucket->for_each_item([&](const util::file_status&, const digest_bucket::hash_pair& k) {
        if (keys.size() < 4)
            keys.push_back(k.sha256);
    });
    for (const auto& k : keys)
        bank.read(*bucket, k);

    const util::file_status status(util::file_kind_regular, util::file_id(2049, 7), added->size,
                                   1000);
    auto p = std::make_shared<std::promise<error_code>>();
    bool stored = false;
    if (bucket->add(status, added, [p](const error_code& ec) { p->set_value(ec); })) {
        bucket->commit();
        stored = !p->get_future().get();
    }
    bucket->close();
    bucket = std::make_unique<digest_bucket>(bank.io, nullptr);
    FUZZ_CHECK(!bank.wait([&](auto h) { bucket->async_open(bank.path, h); }));
    if (stored) {
        auto [ec, back] = bank.read(*bucket, added->sha256);
        FUZZ_CHECK(!ec && back && *back == *added);
    }
    bucket->close();
    return 0;
}
