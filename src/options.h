// The command line of every velbox process: the positional arguments, and
// the options record (name -> value, plus launch tags) that the command
// line, the configuration file and the commands fill. A client that starts
// a daemon turns the record back into arguments.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace velbox {

// One row of the option table.
struct option_spec {
    enum : std::uint32_t { takes_value = 1, path = 2 };
    const char* name;
    char letter; // 0 for none
    std::uint32_t flags;

    bool has_value() const { return flags & (takes_value | path); }
    bool is_path() const { return flags & path; }
};

// The 13 options, ended by a row whose name is null.
extern const option_spec option_table[];

const option_spec* find_option_by_letter(const option_spec* table, char letter);
const option_spec* find_option_by_name(const option_spec* table, const std::string& name);

using launch_tag = std::int32_t;

class argument_list {
public:
    argument_list() = default;
    // The program's own real path (else argv[0]), then argv[1..].
    argument_list(int argc, const char* const* argv);
    argument_list(std::string program, std::list<std::string> arguments)
        : program_(std::move(program)), arguments_(std::move(arguments)) {}

    bool pop_front(std::string& out);
    std::size_t count() const { return arguments_.size(); }
    // The program, each argument and a null pointer; valid while the list lives.
    std::vector<char*> to_argv();

    const std::string& program() const { return program_; }
    std::list<std::string>& arguments() { return arguments_; }
    const std::list<std::string>& arguments() const { return arguments_; }

private:
    std::string program_;
    std::list<std::string> arguments_;
};

class options {
public:
    bool has(const std::string& name) const;
    // True with the value when present; an absent "proxy" reads "auto".
    bool get(const std::string& name, std::string& out) const;
    // The value; an absent "proxy" reads "auto", any other absent option throws.
    std::string require(const std::string& name) const;
    // False when the option existed and `overwrite` is false.
    bool set(const std::string& name, const std::string& value, bool overwrite,
             bool from_config);
    void add_tag(launch_tag tag) { tags_.insert(tag); }
    void store_tags();
    std::set<launch_tag> daemon_tags() const;
    // True unless the account's owner file in the folder of "dir" names
    // another account.
    bool sync_dir_owner_matches() const;

    const std::map<std::string, std::string>& values() const { return values_; }

private:
    std::map<std::string, std::string> values_;
    std::set<launch_tag> tags_;
};

void parse_command_line(argument_list& args, const option_spec* table, options& opts);
bool parse_option(const std::string& argument, const std::string& prefix,
                  std::list<std::string>& rest, const option_spec* table, options& opts);
void unquote_option_value(const option_spec& row, std::string& value);
void options_to_arguments(const std::map<std::string, std::string>& values,
                          std::list<std::string>& out);

} // namespace velbox
