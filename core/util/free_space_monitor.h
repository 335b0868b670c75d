#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velbox::util {

// Follows the space available on the volume of the watched folder. It keeps
// the last measured figure, lowers it by what the core writes in between, and
// measures again when asked for a decision or when its figure is older than
// 10 seconds. Below the low threshold its state becomes the core's "disk low"
// error (7); above the high threshold the error is cleared; in between the
// state stays as it was.
class space_monitor : public std::enable_shared_from_this<space_monitor> {
public:
    using time_point =
        std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
    // The current UTC time; replaceable so that the age of a figure can be controlled.
    using clock_function = std::function<time_point()>;

    explicit space_monitor(clock_function now = {});

    // Watches the volume of `folder` (UTF-8) and measures at once.
    void set_path(const std::string& folder);
    // Watches nothing: no figure, no error.
    void reset();
    void set_thresholds(std::uint64_t low, std::uint64_t high);
    void clear_thresholds();

    // Whether n more bytes fit without going below the low threshold; always
    // true when no folder is watched. Measures first.
    bool has_space(std::uint64_t n);
    // Counts n bytes written since the last measurement.
    void consume(std::uint64_t n);
    // Success, or the "disk low" error; measures first when the figure is
    // more than 10 seconds old.
    boost::system::error_code error();

    // The figure in use; all ones when nothing has been measured.
    std::uint64_t available() const;

private:
    void refresh();
    void update_state();

    mutable std::recursive_mutex mutex_;
    boost::system::error_code state_;
    std::string path_;
    std::optional<time_point> last_measurement_;
    std::uint64_t available_ = ~std::uint64_t(0);
    std::uint64_t low_ = 0;
    std::uint64_t high_ = 0;
    clock_function now_;
};

} // namespace velbox::util
