// A configuration read from the data-sync databases, applied to a core whose
// push channel runs against the local test service: the settings it drives,
// and the reconnect bound that reaches the running channel.
#include "tests/core/core/push/push_fixture.h"

#include "core/push/disk_pusher_impl.h"

#include <map>

namespace velbox::core::detail::test {
namespace {

class RemoteConfigApply : public push_fixture {
protected:
    // Applies a configuration of these values; returns the code its handler got.
    int apply(const std::map<std::string, std::string>& values, int code = 0) {
        auto config = std::make_shared<velbox_config>();
        config->values = values;
        config->database_id = "_velbox_config_db_v1";
        int told = -1;
        core_test_access::apply_remote_config(
            *core, code, config,
            [&told](int c, const std::shared_ptr<velbox_config>&) { told = c; });
        return told;
    }
    std::int64_t channel_bound() {
        return locked([](core_impl& c) -> std::int64_t {
            auto p = std::dynamic_pointer_cast<websock::reconnectable_disk_pusher_impl>(
                push_test_access::pusher(c));
            return p ? p->max_reconnect_delay() : -1;
        });
    }
    template <class T>
    T read(T (*get)(core_impl&)) {
        return locked([get](core_impl& c) { return get(c); });
    }
};

TEST_F(RemoteConfigApply, ANewReconnectBoundReachesTheRunningChannel) {
    start_channel();
    ASSERT_TRUE(wait_line("Zirra server connected"));
    EXPECT_EQ(channel_bound(), 300);
    EXPECT_EQ(apply({{"StableBuild", "1"}, {"ZirraMaxReconnectDelaySec", "600"}}), 0);
    EXPECT_EQ(channel_bound(), 600);
    // "0" counts as absent.
    apply({{"StableBuild", "1"}, {"ZirraMaxReconnectDelaySec", "0"}});
    EXPECT_EQ(channel_bound(), 300);
    // The bound is unsigned 32-bit: "-1" wraps to its largest value, which
    // reaches the channel whole.
    apply({{"StableBuild", "1"}, {"ZirraMaxReconnectDelaySec", "-1"}});
    EXPECT_EQ(channel_bound(), 4294967295);
}

TEST_F(RemoteConfigApply, EachKeyTakesItsValueOrItsDefault) {
    const auto forced = [this] {
        return read<boost::posix_time::time_duration>(
            [](core_impl& c) { return core_test_access::forced_diff_delay(c); });
    };
    const auto retries = [this] {
        return read<std::uint32_t>([](core_impl& c) { return c.download_retry_limit(); });
    };
    const auto range = [this] {
        return read<std::uint32_t>(
            [](core_impl& c) { return core_test_access::delta_range_limit(c); });
    };
    const struct {
        const char* forced_diff;
        bool forced_set;
    } forced_rows[] = {{"14", false}, {"15", true}, {"abc", false}, {"15s", false}};
    for (const auto& r : forced_rows) {
        SCOPED_TRACE(r.forced_diff);
        apply({{"StableBuild", "1"}, {"ForcedDiffDelay", r.forced_diff}});
        EXPECT_EQ(!forced().is_not_a_date_time(), r.forced_set);
        if (r.forced_set)
            EXPECT_EQ(forced(), boost::posix_time::seconds(15));
    }

    apply({{"StableBuild", "1"}, {"RetryPolicy", "2"}, {"DeltaRangeHeaderMaxLength", "100"}});
    EXPECT_EQ(retries(), 2u);
    EXPECT_EQ(range(), 100u);
    // Absent keys take their defaults, whatever an earlier configuration set.
    apply({{"StableBuild", "1"}});
    EXPECT_EQ(retries(), 0u);
    EXPECT_EQ(range(), 32768u);

    // Without "StableBuild" the configuration is empty: its handler hears 5,
    // and nothing is applied or kept.
    auto kept = read<std::shared_ptr<velbox_config>>(
        [](core_impl& c) { return core_test_access::loaded_config(c); });
    EXPECT_EQ(apply({{"RetryPolicy", "4"}}), 5);
    EXPECT_TRUE(wait_line("Empty config error \a"));
    EXPECT_EQ(retries(), 0u);
    EXPECT_EQ(read<std::shared_ptr<velbox_config>>(
                  [](core_impl& c) { return core_test_access::loaded_config(c); }),
              kept);
    // A failed read applies nothing either.
    EXPECT_EQ(apply({{"StableBuild", "1"}, {"RetryPolicy", "3"}}, 2), 2);
    EXPECT_EQ(retries(), 0u);
}

} // namespace
} // namespace velbox::core::detail::test
