// libFuzzer target: the configuration file as the client reads it. The
// input is the file's content. The reader either refuses the file with the
// error of a path option without a value, or takes options of the table
// only, path options as absolute normalised paths. The options it took reach
// a daemon started with them unchanged: the arguments the client makes of
// them read back as the same options (the flags present, the values equal).
#include "fuzz/fuzz_input.h"
#include "src/options.h"
#include "src/text_utils.h"
#include "src/user_paths.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

using namespace velbox;

namespace {

const std::string& config_path() {
    static const std::string path =
        velbox::fuzz::scratch_folder("fuzz_config_file") + "/config.cfg";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(config_path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        FUZZ_CHECK(out.good());
    }
    options opts;
    try {
        read_config_file(config_path(), option_table, opts);
    } catch (const std::runtime_error&) {
        return 0; // a path option without a value: the client says so and stops
    }

    for (const auto& [name, value] : opts.values()) {
        const option_spec* row = find_option_by_name(option_table, name);
        FUZZ_CHECK(row != nullptr);
        if (row->is_path()) {
            FUZZ_CHECK(!value.empty() && value.front() == '/');
            if (name != "dir") // "dir" may also have had its links resolved
                FUZZ_CHECK(normalize_path(value) == value);
        }
    }

    std::list<std::string> arguments;
    options_to_arguments(opts.values(), arguments);
    argument_list daemon_line("velbox", arguments);
    options daemon;
    parse_command_line(daemon_line, option_table, daemon);
    FUZZ_CHECK(daemon_line.arguments().empty());
    FUZZ_CHECK(daemon.values().size() == opts.values().size());
    for (const auto& [name, value] : opts.values()) {
        const option_spec* row = find_option_by_name(option_table, name);
        FUZZ_CHECK(daemon.has(name));
        if (row->has_value())
            FUZZ_CHECK(daemon.require(name) == value);
    }
    return 0;
}
