/*
 * Turns command-line arguments into named option values and launch tags, and turns such values
 * back into arguments for another process. parse_command_line eats the argument list from the
 * front, parse_option matches one argument against the table, and options::set stores the result
 * and records its tags. What no option claims goes back into the list as positional arguments.
 * options_to_arguments and unquote_option_value are a pair: the quoting of one must stay what the
 * other undoes.
 */
#include "src/options.h"

#include "src/client_utils.h"
#include "src/messages.h"
#include "src/text_utils.h"

#include <cstring>
#include <stdexcept>

namespace velbox {

const option_spec option_table[] = {
    {"config", 'c', option_spec::takes_value | option_spec::path},
    {"dir", 'd', option_spec::takes_value | option_spec::path},
    {"auth", 'a', option_spec::takes_value | option_spec::path},
    {"exclude-dirs", 0, option_spec::takes_value},
    {"password", 'p', option_spec::takes_value},
    {"proxy", 0, option_spec::takes_value},
    {"help", 'h', 0},
    {"read-only", 0, 0},
    {"overwrite", 0, 0},
    {"version", 'v', 0},
    {"no-daemon", 'D', 0},
    {"temporary", 0, 0},
    {"tag", 0, option_spec::takes_value},
    {nullptr, 0, 0},
};

const option_spec* find_option_by_letter(const option_spec* table, char letter) {
    for (const option_spec* row = table; row->name; ++row)
        if (row->letter != 0 && row->letter == letter)
            return row;
    return nullptr;
}

const option_spec* find_option_by_name(const option_spec* table, const std::string& name) {
    for (const option_spec* row = table; row->name; ++row)
        if (name == row->name)
            return row;
    return nullptr;
}

argument_list::argument_list(int argc, const char* const* argv) {
    program_ = executable_path();
    if (program_.empty() && argc > 0 && argv[0])
        program_ = argv[0];
    for (int i = 1; i < argc; ++i)
        arguments_.emplace_back(argv[i]);
}

bool argument_list::pop_front(std::string& out) {
    if (arguments_.empty())
        return false;
    out = std::move(arguments_.front());
    arguments_.pop_front();
    return true;
}

// The pointers lead into this object's own strings, so changing or removing an argument afterwards
// makes them stale. The closing null is what the exec functions expect.
std::vector<char*> argument_list::to_argv() {
    std::vector<char*> argv;
    argv.push_back(program_.data());
    for (auto& a : arguments_)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

namespace {

// The launch tags of an option: its own, and the one of a value that comes
// from the configuration file.
struct option_tags {
    const char* name;
    launch_tag tag;
    launch_tag config_tag; // 0 for none
};
// A "dir" given on the command line records tag 8; one set with from_config records both 8 and 15.
const option_tags tag_table[] = {
    {"config", 7, 0},     {"dir", 8, 15},        {"auth", 9, 16},       {"exclude-dirs", 11, 18},
    {"proxy", 12, 19},    {"read-only", 13, 20}, {"overwrite", 14, 21}, {"no-daemon", 22, 0},
};

[[noreturn]] void requires_value(const std::string& name) {
    throw std::runtime_error(format_text(context::error, "the parameter '{1}' requires a value", name));
}

} // namespace

bool options::has(const std::string& name) const {
    return values_.count(name) != 0;
}

bool options::get(const std::string& name, std::string& out) const {
    const auto it = values_.find(name);
    if (it != values_.end()) {
        out = it->second;
        return true;
    }
    // The default is not stored: has("proxy") stays false, and set() without overwrite can still
    // put a value in.
    if (name == "proxy") {
        out = "auto";
        return true;
    }
    return false;
}

std::string options::require(const std::string& name) const {
    std::string value;
    if (!get(name, value))
        throw std::runtime_error(format_text(context::error, "option '{1}' is missing", name));
    return value;
}

bool options::set(const std::string& name, const std::string& value, bool overwrite,
                  bool from_config) {
    const option_spec* row = find_option_by_name(option_table, name);
    if (row && row->is_path() && value.empty())
        requires_value(name);
    // Tags are recorded before the overwrite check below, so they stay even when the value itself
    // is refused.
    for (const auto& t : tag_table) {
        if (name == t.name) {
            tags_.insert(t.tag);
            if (from_config && t.config_tag)
                tags_.insert(t.config_tag);
        }
    }
    // Tags only add up here: a "tag" value is merged into the set and takes none out.
    if (name == "tag")
        for (launch_tag t : parse_int_set(value))
            tags_.insert(t);
    if (has(name) && !overwrite)
        return false;
    std::string stored = value;
    if (name == "dir") {
        stored = normalize_path(value);
        std::string resolved;
        // A folder that cannot be resolved keeps its normalized path, so the option is stored
        // either way.
        if (resolve_path(stored, resolved) && resolved != stored)
            stored = resolved;
    }
    values_[name] = stored;
    return true;
}

// Writes the tags as text under "tag", in ascending order: 15, 8 and 1 become "1 8 15". This puts
// them among values(), so they can travel as an ordinary argument. Tags added later need another
// call.
void options::store_tags() {
    std::string text;
    for (launch_tag t : tags_) {
        if (!text.empty())
            text += ' ';
        text += std::to_string(t);
    }
    set("tag", text, true, false);
}

std::set<launch_tag> options::daemon_tags() const {
    std::set<launch_tag> tags = tags_;
    if (has("temporary"))
        tags.erase(1);
    return tags;
}

// Removes one pair of outer quotes and the backslashes before inner quotes, then normalizes a
// path. A lone quote and an empty pair both give an empty value, which is why sizes below 3 are
// handled apart.
void unquote_option_value(const option_spec& row, std::string& value) {
    if (!value.empty() && value.front() == '"' && value.back() == '"') {
        if (value.size() < 3) {
            value.clear();
        } else {
            // The writer puts a backslash before each inner quote.
            std::string inner;
            for (std::size_t i = 1; i + 1 < value.size(); ++i) {
                // The size test spares a backslash that stands just before the closing quote: "a\"
                // gives a\, while "a\"b" gives a"b.
                if (value[i] == '\\' && i + 2 < value.size() && value[i + 1] == '"')
                    continue;
                inner += value[i];
            }
            value = inner;
        }
    }
    if (row.is_path())
        value = normalize_path(value);
}

// Returns false, with `rest` untouched, when the name is empty or not in the table, so the caller
// can try another prefix. Once a row matches, the argument is consumed or an exception leaves.
bool parse_option(const std::string& argument, const std::string& prefix,
                  std::list<std::string>& rest, const option_spec* table, options& opts) {
    const std::string body = argument.substr(prefix.size());
    const auto eq = body.find('=');
    const std::string name = body.substr(0, eq);
    if (name.empty())
        return false;
    // The length of the name decides the lookup, not the number of dashes: "-config" and "--c"
    // work as well as "--config" and "-c".
    const option_spec* row = name.size() == 1 ? find_option_by_letter(table, name[0])
                                              : find_option_by_name(table, name);
    if (!row)
        return false;
    std::string value;
    if (row->has_value()) {
        if (eq != std::string::npos) {
            value = body.substr(eq + 1);
        } else {
            // Lets "--dir = /x" through, which the shell passes as three arguments.
            while (!rest.empty() && rest.front() == "=")
                rest.pop_front();
            if (rest.empty())
                requires_value(name);
            // The next argument is taken whatever it looks like, even one that starts with a dash.
            value = std::move(rest.front());
            rest.pop_front();
        }
    }
    unquote_option_value(*row, value);
    // With overwrite on, the last of several equal options wins.
    opts.set(row->name, value, true, false);
    return true;
}

void parse_command_line(argument_list& args, const option_spec* table, options& opts) {
    std::list<std::string>& rest = args.arguments();
    // Looked at before parsing, so "start" counts only as the very first argument, ahead of all
    // options.
    if (!rest.empty() && rest.front() == "start")
        opts.add_tag(1);
    std::list<std::string> positional;
    while (!rest.empty()) {
        std::string argument = std::move(rest.front());
        rest.pop_front();
        bool taken = false;
        for (const char* prefix : {"--", "-"}) {
            if (argument.rfind(prefix, 0) == 0 && parse_option(argument, prefix, rest, table, opts)) {
                taken = true;
                break;
            }
        }
        if (taken)
            continue;
        // Only unknown names with two dashes are refused. An unknown "-x" or a single "-" stays a
        // positional argument.
        if (argument.size() > 1 && argument.rfind("--", 0) == 0)
            throw std::runtime_error(format_text(context::error, "unknown option: '{1}'", argument));
        positional.push_back(std::move(argument));
    }
    rest = std::move(positional);
}

// Quotes every value and escapes only the quotes inside, so a"b under "password" becomes
// --password="a\"b". Options without a value come out as --name="", whose text parse_option
// ignores.
void options_to_arguments(const std::map<std::string, std::string>& values,
                          std::list<std::string>& out) {
    for (const auto& [name, value] : values) {
        std::string escaped;
        for (char c : value) {
            if (c == '"')
                escaped += '\\';
            escaped += c;
        }
        out.push_back("--" + name + "=\"" + escaped + "\"");
    }
}

} // namespace velbox
