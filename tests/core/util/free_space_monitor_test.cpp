#include "core/util/free_space_monitor.h"

#include "core/util/core_error.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

using namespace std::chrono_literals;
using velbox::util::space_monitor;

namespace fs = boost::filesystem;

namespace {

const std::uint64_t unmeasured = ~std::uint64_t(0);

bool is_disk_low(const boost::system::error_code& ec) {
    return ec == velbox::core::make_error_code(velbox::core::core_event::disk_low);
}

// A clock the test moves by hand.
struct manual_clock {
    space_monitor::time_point now{std::chrono::seconds(1700000000)};
    space_monitor::clock_function function() {
        return [this] { return now; };
    }
};

class temp_dir {
public:
    temp_dir() {
        std::string pattern = (fs::temp_directory_path() / "space-monitor-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~temp_dir() {
        boost::system::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& p, std::size_t bytes) {
    std::ofstream out(p.string(), std::ios::binary | std::ios::trunc);
    out << std::string(bytes, 'x');
    out.close();
    ASSERT_TRUE(out.good());
}

} // namespace

TEST(space_monitor, without_a_folder_everything_fits) {
    space_monitor monitor;
    EXPECT_TRUE(monitor.has_space(unmeasured));
    EXPECT_FALSE(monitor.error());
    EXPECT_EQ(monitor.available(), unmeasured);
}

// A real directory on whatever volume holds the temporary folder: the figure
// is lowered by consume() and measured again only when it is too old.
TEST(space_monitor, low_figures_raise_disk_low_until_a_new_measurement) {
    temp_dir dir;
    manual_clock clock;
    space_monitor monitor(clock.function());
    monitor.set_path(dir.path().string());
    const std::uint64_t measured = monitor.available();
    ASSERT_NE(measured, unmeasured);
    ASSERT_GT(measured, 1000u);
    EXPECT_TRUE(monitor.has_space(measured / 4));

    // Thresholds far below the volume's figure: no error yet.
    const std::uint64_t low = measured / 4, high = measured / 2;
    monitor.set_thresholds(low, high);
    EXPECT_FALSE(monitor.error());

    // Written bytes count without a measurement.
    const std::uint64_t now_available = monitor.available();
    monitor.consume(now_available - (low + high) / 2); // between the thresholds
    EXPECT_FALSE(monitor.error());
    monitor.consume((high - low) / 2 + 1); // below the low one
    EXPECT_EQ(monitor.available(), low - 1);
    EXPECT_TRUE(is_disk_low(monitor.error()));
    EXPECT_EQ(monitor.error().message(), "core_event::error_type error #7");

    // 10.9 seconds later the figure is still trusted.
    clock.now += 10900ms;
    EXPECT_TRUE(is_disk_low(monitor.error()));
    EXPECT_EQ(monitor.available(), low - 1);
    // After 11 seconds the volume is measured again and the error clears.
    clock.now += 100ms;
    EXPECT_FALSE(monitor.error());
    EXPECT_GT(monitor.available(), high);

    // A clock set back by more than 10 seconds measures as well.
    monitor.consume(monitor.available());
    EXPECT_EQ(monitor.available(), 0u); // not wrapped around
    EXPECT_TRUE(is_disk_low(monitor.error()));
    clock.now -= 11s;
    EXPECT_FALSE(monitor.error());
}

TEST(space_monitor, a_failed_query_keeps_the_old_figure) {
    manual_clock clock;
    space_monitor monitor(clock.function());
    std::uint64_t kept = 0;
    {
        temp_dir dir;
        monitor.set_path(dir.path().string());
        monitor.set_thresholds(10, 20);
        monitor.consume(monitor.available() - 5);
        kept = monitor.available();
        ASSERT_EQ(kept, 5u);
        EXPECT_TRUE(is_disk_low(monitor.error()));
    }
    // The folder is gone: every question tries to measure and fails.
    EXPECT_FALSE(monitor.has_space(1));
    EXPECT_EQ(monitor.available(), kept);
    clock.now += 1h;
    EXPECT_TRUE(is_disk_low(monitor.error()));
    EXPECT_EQ(monitor.available(), kept);

    monitor.reset();
    EXPECT_FALSE(monitor.error());
    EXPECT_TRUE(monitor.has_space(unmeasured));
}

// A small file system of its own, filled by real files. Needs the right to
// mount (the suite runs as root); skipped where that is refused.
class small_volume : public testing::Test {
protected:
    void SetUp() override {
        if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_)
            ::umount2(dir_.path().c_str(), MNT_DETACH);
    }

    temp_dir dir_;
    bool mounted_ = false;
};

TEST_F(small_volume, filling_the_volume_turns_disk_low_on_and_off) {
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    space_monitor monitor;
    monitor.set_path(dir_.path().string());
    const std::uint64_t empty = monitor.available();
    ASSERT_GE(empty, 64 * page);
    ASSERT_LE(empty, 1024u * 1024u);
    EXPECT_TRUE(monitor.has_space(empty));
    EXPECT_FALSE(monitor.has_space(empty + 1));

    // Error below 4.5 pages used, cleared above 2.5 pages used.
    monitor.set_thresholds(empty - 9 * page / 2, empty - 5 * page / 2);
    EXPECT_FALSE(monitor.error());
    EXPECT_FALSE(monitor.has_space(5 * page)); // would cross the low threshold

    const struct {
        std::size_t pages;
        bool disk_low;
    } steps[] = {
        {3, false}, // between the thresholds after success: stays success
        {5, true},  // below the low threshold
        {3, true},  // between after the error: stays the error
        {2, false}, // above the high threshold: cleared
    };
    const fs::path file = dir_.path() / "fill";
    for (const auto& s : steps) {
        SCOPED_TRACE(s.pages);
        write_file(file, s.pages * page);
        monitor.has_space(0); // measures
        EXPECT_EQ(monitor.available(), empty - s.pages * page);
        EXPECT_EQ(is_disk_low(monitor.error()), s.disk_low);
    }

    // Filling the volume up: nothing fits any more.
    fs::remove(file);
    std::ofstream out((dir_.path() / "full").string(), std::ios::binary);
    const std::string chunk(page, 'y');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
    }
    out.close();
    EXPECT_FALSE(monitor.has_space(page));
    EXPECT_LT(monitor.available(), page);
    EXPECT_TRUE(is_disk_low(monitor.error()));
}
