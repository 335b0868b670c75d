#include "bandwarden/optparse.h"
#include "bandwarden/wformat.h"

#include <complex>
#include <cstdio>
#include <cstdlib>

namespace optparse {

namespace {

// Console output goes through narrow stdio only: the program mixes wide and narrow
// writes on the same streams, which a wide-oriented stdio stream would refuse.
// The parser keeps code points; the console converter takes UTF-16.
std::string to_utf8(const std::wstring& w) {
    std::u16string units;
    units.reserve(w.size());
    for (wchar_t wc : w) {
        auto c = static_cast<uint32_t>(wc);
        if (c >= 0x10000 && c <= 0x10FFFF) {
            c -= 0x10000;
            units += static_cast<char16_t>(0xD800 + (c >> 10));
            units += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            units += static_cast<char16_t>(c > 0x10FFFF ? 0xFFFD : c);
        }
    }
    return bw::to_utf8(units);
}

void write_to(FILE* f, const std::wstring& text) {
    std::string s = to_utf8(text);
    fwrite(s.data(), 1, s.size(), f);
    fflush(f);
}

bool istarts_with_usage(const std::wstring& s) {
    static const wchar_t prefix[] = L"usage: ";
    if (s.size() < 7)
        return false;
    for (size_t i = 0; i < 7; ++i) {
        wchar_t c = s[i];
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

} // namespace

int OptionValue::as_int() const {
    if (!m_found)
        return 0;
    std::wistringstream ss(m_text);
    uint32_t v = 0;
    if (!(ss >> v))
        return 0;
    return static_cast<int32_t>(v);
}

OptionValue OptionValues::get(const std::wstring& dest) const {
    auto it = m_values.find(dest);
    if (it == m_values.end())
        return OptionValue();
    return OptionValue(it->second, true);
}

const std::wstring& OptionValues::operator[](const std::wstring& dest) const {
    // Lives until exit: the lookup of an absent option hands out this empty text.
    static const std::wstring empty;
    auto it = m_values.find(dest);
    return it == m_values.end() ? empty : it->second;
}

const std::list<std::wstring>& OptionValues::all(const std::wstring& dest) const {
    static const std::list<std::wstring> empty;
    auto it = m_lists.find(dest);
    return it == m_lists.end() ? empty : it->second;
}

Option& Option::action(const std::wstring& a) {
    m_action = a;
    if (a == L"store_const" || a == L"store_true" || a == L"store_false" || a == L"append_const" ||
        a == L"count" || a == L"help" || a == L"version")
        m_nargs = 0;
    return *this;
}

std::wstring Option::check_type(const std::wstring& opt, const std::wstring& val) const {
    std::wistringstream ss(val);
    std::wstring err;
    if (m_type == L"int" || m_type == L"long") {
        int32_t t;
        if (!(ss >> t))
            err = L"invalid integer value";
    } else if (m_type == L"float" || m_type == L"double") {
        double t;
        if (!(ss >> t))
            err = L"invalid floating-point value";
    } else if (m_type == L"complex") {
        std::complex<double> t;
        if (!(ss >> t))
            err = L"invalid complex value";
    } else if (m_type == L"choice") {
        bool found = false;
        for (const auto& c : m_choices)
            if (c == val)
                found = true;
        if (!found) {
            std::wstring msg = L"option " + opt + L": invalid choice: '" + val + L"' (choose from";
            bool first = true;
            for (const auto& c : m_choices) {
                msg += (first ? L" '" : L", '") + c + L"'";
                first = false;
            }
            return msg + L")";
        }
        return {};
    }
    if (err.empty())
        return {};
    return L"option " + opt + L": " + err + L": '" + val + L"'";
}

OptionParser& OptionParser::usage(const std::wstring& u) {
    m_usage = istarts_with_usage(u) ? u.substr(7) : u;
    return *this;
}

Option& OptionParser::add_option(const std::wstring& o1) {
    return add_option(std::vector<std::wstring>{o1});
}
Option& OptionParser::add_option(const std::wstring& o1, const std::wstring& o2) {
    return add_option(std::vector<std::wstring>{o1, o2});
}
Option& OptionParser::add_option(const std::wstring& o1, const std::wstring& o2,
                                 const std::wstring& o3) {
    return add_option(std::vector<std::wstring>{o1, o2, o3});
}

Option& OptionParser::add_option(const std::vector<std::wstring>& v) {
    m_opts.resize(m_opts.size() + 1);
    Option& option = m_opts.back();
    std::wstring dest_fallback;
    for (const auto& s : v) {
        if (s.size() >= 2 && s.compare(0, 2, L"--") == 0) {
            std::wstring name = s.substr(2);
            option.m_long_opts.insert(name);
            m_optmap_l[name] = &option;
            if (option.m_dest.empty()) {
                std::wstring d = name;
                for (auto& c : d)
                    if (c == L'-')
                        c = L'_';
                option.m_dest = d;
            }
        } else {
            std::wstring name = s.size() > 1 ? s.substr(1, 1) : std::wstring();
            option.m_short_opts.insert(name);
            m_optmap_s[name] = &option;
            if (dest_fallback.empty())
                dest_fallback = name;
        }
    }
    if (option.m_dest.empty())
        option.m_dest = dest_fallback;
    return option;
}

const Option& OptionParser::lookup_short_opt(const std::wstring& opt) const {
    auto it = m_optmap_s.find(opt);
    if (it == m_optmap_s.end())
        error(L"no such option: -" + opt);
    return *it->second;
}

const Option& OptionParser::lookup_long_opt(const std::wstring& opt) const {
    std::list<std::wstring> matching;
    for (const auto& [name, o] : m_optmap_l)
        if (name.compare(0, opt.size(), opt) == 0)
            matching.push_back(name);
    if (matching.empty())
        error(L"no such option: --" + opt);
    if (matching.size() > 1) {
        std::wstring x;
        for (const auto& m : matching)
            x += (x.empty() ? L"" : L", ") + m;
        error(L"ambiguous option: --" + opt + L" (" + x + L"?)");
    }
    return *m_optmap_l.find(matching.front())->second;
}

void OptionParser::handle_short_opt(const std::wstring& opt, const std::wstring& arg) {
    m_remaining.pop_front();
    const Option& option = lookup_short_opt(opt);
    std::wstring value;
    if (option.nargs() == 1) {
        value = arg.substr(2);
        if (value.empty()) {
            if (m_remaining.empty())
                error(L"-" + opt + L" option requires an argument");
            value = m_remaining.front();
            m_remaining.pop_front();
        }
    } else if (arg.size() > 2) {
        m_remaining.push_front(L"-" + arg.substr(2));
    }
    process_opt(option, L"-" + opt, value);
}

void OptionParser::handle_long_opt(const std::wstring& optstr) {
    m_remaining.pop_front();
    std::wstring opt;
    std::wstring value;
    bool has_eq = false;
    auto eq = optstr.find(L'=');
    if (eq != std::wstring::npos) {
        has_eq = true;
        opt = optstr.substr(0, eq);
        value = optstr.substr(eq + 1);
    } else {
        opt = optstr;
    }
    const Option& option = lookup_long_opt(opt);
    if (option.nargs() == 1 && !has_eq && !m_remaining.empty()) {
        value = m_remaining.front();
        m_remaining.pop_front();
    }
    if (option.nargs() != 1 || !value.empty())
        process_opt(option, L"--" + opt, value);
    else
        error(L"--" + opt + L" option requires an argument");
}

void OptionParser::process_opt(const Option& o, const std::wstring& opt,
                               const std::wstring& value) {
    const std::wstring& a = o.action();
    auto& values = m_values.values();
    if (a == L"store") {
        std::wstring err = o.check_type(opt, value);
        if (!err.empty())
            error(err);
        values[o.dest()] = value;
    } else if (a == L"store_const") {
        values[o.dest()] = o.get_const();
    } else if (a == L"store_true") {
        values[o.dest()] = L"1";
    } else if (a == L"store_false") {
        values[o.dest()] = L"0";
    } else if (a == L"append") {
        std::wstring err = o.check_type(opt, value);
        if (!err.empty())
            error(err);
        values[o.dest()] = value;
        m_values.lists()[o.dest()].push_back(value);
    } else if (a == L"append_const") {
        values[o.dest()] = o.get_const();
        m_values.lists()[o.dest()].push_back(o.get_const());
    } else if (a == L"count") {
        std::wstring cur = values[o.dest()];
        if (cur.empty())
            cur = L"0";
        std::wistringstream ss(cur);
        int32_t n = 0;
        if (!(ss >> n))
            n = 0;
        values[o.dest()] = std::to_wstring(static_cast<int64_t>(n) + 1);
    } else if (a == L"help") {
        exit(0);
    } else if (a == L"version") {
        print_version();
        exit(0);
    } else if (a == L"callback") {
        if (o.m_callback)
            (*o.m_callback)(o, opt, value, *this);
        return;
    } else {
        return;
    }
    m_values.mark_set(o.dest());
}

OptionValues& OptionParser::parse(int argc, const wchar_t* const* argv) {
    std::vector<std::wstring> args;
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i] ? argv[i] : L"");
    return parse(args);
}

OptionValues& OptionParser::parse(const std::vector<std::wstring>& args) {
    if (m_prog.empty() && !args.empty()) {
        std::wstring p = args[0];
        while (!p.empty() && p.back() == L'/')
            p.pop_back();
        if (p.empty() && !args[0].empty()) {
            m_prog = L"/";
        } else {
            auto slash = p.rfind(L'/');
            m_prog = slash == std::wstring::npos ? p : p.substr(slash + 1);
        }
    }
    m_remaining.assign(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());

    if (m_add_version_option && !m_version.empty()) {
        add_option(L"--version").action(L"version").help(L"show program's version number and exit");
        m_opts.splice(m_opts.begin(), m_opts, std::prev(m_opts.end()));
    }
    if (m_add_help_option) {
        add_option(L"-h", L"--help").action(L"help").help(L"show this help message and exit");
        m_opts.splice(m_opts.begin(), m_opts, std::prev(m_opts.end()));
    }

    while (!m_remaining.empty()) {
        const std::wstring arg = m_remaining.front();
        if (arg == L"--") {
            m_remaining.pop_front();
            break;
        }
        if (arg.compare(0, 2, L"--") == 0) {
            handle_long_opt(arg.substr(2));
        } else if (arg.size() > 1 && arg[0] == L'-') {
            handle_short_opt(arg.substr(1, 1), arg);
        } else {
            m_remaining.pop_front();
            m_leftover.push_back(arg);
            if (!m_interspersed_args)
                break;
        }
    }
    while (!m_remaining.empty()) {
        m_leftover.push_back(m_remaining.front());
        m_remaining.pop_front();
    }

    auto& values = m_values.values();
    for (const auto& [dest, val] : m_defaults)
        if (!values.count(dest))
            values[dest] = val;
    for (const auto& o : m_opts)
        if (!o.get_default().empty() && !values.count(o.dest()))
            values[o.dest()] = o.get_default();
    return m_values;
}

std::wstring OptionParser::format_prog(const std::wstring& text) const {
    std::wstring out;
    size_t pos = 0;
    while (true) {
        size_t hit = text.find(L"%prog", pos);
        if (hit == std::wstring::npos) {
            out += text.substr(pos);
            break;
        }
        out += text.substr(pos, hit - pos) + m_prog;
        pos = hit + 5;
    }
    return out;
}

std::wstring OptionParser::usage_text() const {
    if (m_usage == L"SUPPRESSUSAGE")
        return {};
    return L"Usage: " + format_prog(m_usage) + L"\n";
}

void OptionParser::print_usage() const {
    std::wstring u = usage_text();
    if (!u.empty())
        write_to(stderr, u + L"\n");
}

void OptionParser::print_version() const {
    write_to(stdout, format_prog(m_version) + L"\n");
}

void OptionParser::error(const std::wstring& msg) const {
    print_usage();
    write_to(stderr, m_prog + L": error: " + msg + L"\n");
    exit(2);
}

} // namespace optparse
