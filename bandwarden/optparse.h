// Small command-line option parser of bandwarden (wide texts throughout).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace optparse {

class Option;
class OptionParser;

// The callable of the "callback" action: option, option text as typed, value, parser.
class Callback {
public:
    virtual ~Callback() = default;
    virtual void operator()(const Option& option, const std::wstring& opt, const std::wstring& val,
                            const OptionParser& parser) = 0;
};

class OptionValue {
public:
    OptionValue() = default;
    OptionValue(std::wstring text, bool found) : m_text(std::move(text)), m_found(found) {}
    const std::wstring& text() const { return m_text; }
    bool found() const { return m_found; }
    operator std::wstring() const { return m_text; }
    int as_int() const;

private:
    std::wstring m_text;
    bool m_found = false;
};

class OptionValues {
public:
    bool is_set(const std::wstring& dest) const { return m_set.count(dest) != 0; }
    OptionValue get(const std::wstring& dest) const;
    // The stored text, or an empty text when absent.
    const std::wstring& operator[](const std::wstring& dest) const;
    const std::list<std::wstring>& all(const std::wstring& dest) const;

    std::map<std::wstring, std::wstring>& values() { return m_values; }
    std::map<std::wstring, std::list<std::wstring>>& lists() { return m_lists; }
    void mark_set(const std::wstring& dest) { m_set.insert(dest); }

private:
    std::map<std::wstring, std::wstring> m_values;
    std::map<std::wstring, std::list<std::wstring>> m_lists;
    std::set<std::wstring> m_set;
};

class Option {
public:
    virtual ~Option() = default;

    Option& action(const std::wstring& a);
    Option& type(const std::wstring& t) {
        m_type = t;
        return *this;
    }
    Option& dest(const std::wstring& d) {
        m_dest = d;
        return *this;
    }
    template <typename T>
    Option& set_default(const T& d) {
        std::wostringstream ss;
        ss << d;
        m_default = ss.str();
        return *this;
    }
    Option& nargs(int64_t n) {
        m_nargs = n;
        return *this;
    }
    Option& set_const(const std::wstring& c) {
        m_const = c;
        return *this;
    }
    Option& choices(const std::list<std::wstring>& c) {
        m_choices = c;
        return *this;
    }
    Option& help(const std::wstring& h) {
        m_help = h;
        return *this;
    }
    Option& metavar(const std::wstring& m) {
        m_metavar = m;
        return *this;
    }
    Option& callback(Callback* c) {
        m_callback = c;
        return *this;
    }

    const std::wstring& action() const { return m_action; }
    const std::wstring& type() const { return m_type; }
    const std::wstring& dest() const { return m_dest; }
    const std::wstring& get_default() const { return m_default; }
    int64_t nargs() const { return m_nargs; }
    const std::wstring& get_const() const { return m_const; }
    const std::wstring& help() const { return m_help; }
    const std::wstring& metavar() const { return m_metavar; }
    const std::set<std::wstring>& short_names() const { return m_short_opts; }
    const std::set<std::wstring>& long_names() const { return m_long_opts; }

private:
    friend class OptionParser;
    // Empty when the value passes its type's test, else the error text.
    std::wstring check_type(const std::wstring& opt, const std::wstring& val) const;

    std::set<std::wstring> m_short_opts;
    std::set<std::wstring> m_long_opts;
    std::wstring m_action = L"store";
    std::wstring m_type = L"wstring";
    std::wstring m_dest;
    std::wstring m_default;
    int64_t m_nargs = 1;
    std::wstring m_const;
    std::list<std::wstring> m_choices;
    std::wstring m_help;
    std::wstring m_metavar;
    Callback* m_callback = nullptr;
};

class OptionParser {
public:
    OptionParser() = default;
    OptionParser(const OptionParser&) = default;
    OptionParser& operator=(const OptionParser&) = default;
    virtual ~OptionParser() = default;

    OptionParser& usage(const std::wstring& u);
    OptionParser& version(const std::wstring& v) {
        m_version = v;
        return *this;
    }
    OptionParser& description(const std::wstring& d) {
        m_description = d;
        return *this;
    }
    OptionParser& epilog(const std::wstring& e) {
        m_epilog = e;
        return *this;
    }
    OptionParser& prog(const std::wstring& p) {
        m_prog = p;
        return *this;
    }
    OptionParser& add_help_option(bool b) {
        m_add_help_option = b;
        return *this;
    }
    OptionParser& add_version_option(bool b) {
        m_add_version_option = b;
        return *this;
    }
    OptionParser& enable_interspersed_args() {
        m_interspersed_args = true;
        return *this;
    }
    OptionParser& disable_interspersed_args() {
        m_interspersed_args = false;
        return *this;
    }
    OptionParser& set_default(const std::wstring& dest, const std::wstring& val) {
        m_defaults[dest] = val;
        return *this;
    }

    Option& add_option(const std::wstring& o1);
    Option& add_option(const std::wstring& o1, const std::wstring& o2);
    Option& add_option(const std::wstring& o1, const std::wstring& o2, const std::wstring& o3);
    Option& add_option(const std::vector<std::wstring>& opts);

    // Parses the command line (argument 0 is the program); ends the process on errors,
    // help and version.
    OptionValues& parse(int argc, const wchar_t* const* argv);
    OptionValues& parse(const std::vector<std::wstring>& args);

    const std::list<std::wstring>& positional_args() const { return m_leftover; }
    const std::wstring& get_usage() const { return m_usage; }
    const std::wstring& get_prog() const { return m_prog; }

    std::wstring usage_text() const;
    void print_usage() const;
    void print_version() const;
    [[noreturn]] void error(const std::wstring& msg) const;

private:
    const Option& lookup_short_opt(const std::wstring& opt) const;
    const Option& lookup_long_opt(const std::wstring& opt) const;
    void handle_short_opt(const std::wstring& opt, const std::wstring& arg);
    void handle_long_opt(const std::wstring& optstr);
    void process_opt(const Option& o, const std::wstring& opt, const std::wstring& value);
    std::wstring format_prog(const std::wstring& text) const;

    std::wstring m_usage = L"%prog [options]";
    std::wstring m_version;
    std::wstring m_description;
    bool m_add_help_option = true;
    bool m_add_version_option = true;
    std::wstring m_prog;
    std::wstring m_epilog;
    bool m_interspersed_args = true;

    OptionValues m_values;
    std::list<Option> m_opts;
    std::map<std::wstring, Option const*> m_optmap_s;
    std::map<std::wstring, Option const*> m_optmap_l;
    std::map<std::wstring, std::wstring> m_defaults;
    std::list<std::wstring> m_remaining;
    std::list<std::wstring> m_leftover;
};

} // namespace optparse
