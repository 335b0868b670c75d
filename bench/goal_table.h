// The closing table of a benchmark program: each row sets velbox beside the
// tool a user would otherwise run, measured in the same run, with the ratio
// (higher is better for velbox) and the goal that ratio has to reach.
// bench/goal_table.sh runs every program that prints one and gathers the rows.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace velbox::bench {

class goal_table {
public:
    explicit goal_table(std::string title) : title_(std::move(title)) {}

    // Throughputs in bytes per second; the ratio is velbox / tool.
    void add_rate(const std::string& what, const std::string& tool, double velbox_bps,
                  double tool_bps, double goal) {
        add(what, tool, mbs(velbox_bps), mbs(tool_bps), ratio(velbox_bps, tool_bps), goal);
    }
    // Durations in seconds; the ratio is tool / velbox.
    void add_time(const std::string& what, const std::string& tool, double velbox_s, double tool_s,
                  double goal) {
        add(what, tool, seconds(velbox_s), seconds(tool_s), ratio(tool_s, velbox_s), goal);
    }
    // Events per second (connections, requests); the ratio is velbox / tool.
    void add_per_second(const std::string& what, const std::string& tool, double velbox_rate,
                        double tool_rate, double goal) {
        char v[64], t[64];
        std::snprintf(v, sizeof v, "%.0f /s", velbox_rate);
        std::snprintf(t, sizeof t, "%.0f /s", tool_rate);
        add(what, tool, v, t, ratio(velbox_rate, tool_rate), goal);
    }
    // Peak memory in bytes; the ratio is tool / velbox.
    void add_memory(const std::string& what, const std::string& tool, double velbox_bytes,
                    double tool_bytes, double goal) {
        add(what, tool, mib(velbox_bytes), mib(tool_bytes), ratio(tool_bytes, velbox_bytes), goal);
    }
    // A figure of velbox alone that has an upper bound of its own, shown
    // with `digits` decimals.
    void add_bound(const std::string& what, double value, const std::string& unit, double bound,
                   int digits = 0) {
        char v[64], g[64];
        std::snprintf(v, sizeof v, "%.*f %s", digits, value, unit.c_str());
        std::snprintf(g, sizeof g, "<= %.0f %s", bound, unit.c_str());
        rows_.push_back({what, v, "", "", "", g, value > 0 && value <= bound ? "yes" : "no"});
    }

    // Rows without a goal are context for the rows that have one.
    static constexpr double no_goal = 0;

    void print() const {
        std::printf("\n%s\n", title_.c_str());
        const char* fmt = "| %-44s | %-12s | %-46s | %-12s | %-6s | %-9s | %-4s |\n";
        std::printf(fmt, "what", "velbox", "compared with", "tool", "ratio", "goal", "met");
        std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(),
                    std::string(14, '-').c_str(), std::string(48, '-').c_str(),
                    std::string(14, '-').c_str(), std::string(8, '-').c_str(),
                    std::string(11, '-').c_str(), std::string(6, '-').c_str());
        for (const auto& r : rows_)
            std::printf(fmt, r.what.c_str(), r.velbox.c_str(), r.tool_name.c_str(), r.tool.c_str(),
                        r.ratio.c_str(), r.goal.c_str(), r.met.c_str());
        std::fflush(stdout);
    }

private:
    struct row {
        std::string what, velbox, tool_name, tool, ratio, goal, met;
    };

    void add(const std::string& what, const std::string& tool_name, std::string velbox,
             std::string tool, double r, double goal) {
        char rs[32], gs[32];
        std::snprintf(rs, sizeof rs, "%.2f", r);
        if (goal > 0)
            std::snprintf(gs, sizeof gs, ">= %.2f", goal);
        else
            gs[0] = 0;
        rows_.push_back({what, std::move(velbox), tool_name, std::move(tool), r > 0 ? rs : "-", gs,
                         goal > 0 ? (r >= goal ? "yes" : "no") : ""});
    }
    static double ratio(double a, double b) { return a > 0 && b > 0 ? a / b : 0; }
    static std::string mbs(double bps) {
        char s[32];
        std::snprintf(s, sizeof s, "%.0f MB/s", bps / 1e6);
        return bps > 0 ? s : "-";
    }
    static std::string mib(double bytes) {
        char s[32];
        std::snprintf(s, sizeof s, "%.1f MiB", bytes / 1048576);
        return bytes > 0 ? s : "-";
    }
    static std::string seconds(double s) {
        char t[32];
        if (s < 0.1) // short steps (one frame, one small read) keep their digits
            std::snprintf(t, sizeof t, "%.1f ms", s * 1000);
        else
            std::snprintf(t, sizeof t, s < 10 ? "%.2f s" : "%.1f s", s);
        return s > 0 ? t : "-";
    }

    std::string title_;
    std::vector<row> rows_;
};

} // namespace velbox::bench
