// Runs the built velbox program for a test: to its end with its output
// captured, in the background with its output in a file, or on a terminal of
// its own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velbox::test {

inline std::string velbox_binary() {
    return std::string(VB_BINARY_DIR) + "/src/main/velbox";
}

struct program_result {
    int status = -1; // exit status, or 128 + signal
    std::string output;
};

class velbox_process {
public:
    // `input_file`: standard input (empty: the null device); `program`: another
    // program to run instead.
    velbox_process(const std::vector<std::string>& args, const std::string& output_file,
                   const std::string& input_file = "", const std::string& program = velbox_binary())
        : output_file_(output_file) {
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(
            &files, 0, input_file.empty() ? "/dev/null" : input_file.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, output_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        if (::posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
    }
    ~velbox_process() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    pid_t pid() const { return pid_; }
    // The exit status (128 + signal when a signal ended it), -1 on time-out.
    int wait(int limit_ms = 60000) {
        if (status_ >= 0 || pid_ <= 0)
            return status_;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (std::chrono::steady_clock::now() < until) {
            int s = 0;
            if (::waitpid(pid_, &s, WNOHANG) == pid_) {
                status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    std::string output() const {
        std::ifstream in(output_file_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string output_file_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// `program` and `args` as one shell command line, each word quoted.
inline std::string shell_command(const std::string& program, const std::vector<std::string>& args) {
    std::string line = "'" + program + "'";
    for (const auto& a : args) {
        line += " '";
        for (const char c : a)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += "'";
    }
    return line;
}

// A shell command line on a terminal of its own: script(1) runs it on a
// pseudo-terminal and keeps all that the terminal shows, the echo of typed
// text included, in a file. What the test types goes through a FIFO to the
// terminal's input, so it arrives only when the test sends it, as a user's
// keys do.
class terminal_process {
public:
    terminal_process(const std::string& command, const std::string& dir)
        : input_(dir + "/tty.in"),
          screen_(dir + "/tty.out"),
          keys_(open_fifo(input_)),
          script_({"-qfec", command, screen_}, "/dev/null", input_, "/usr/bin/script") {}
    ~terminal_process() {
        if (keys_ >= 0)
            ::close(keys_);
    }
    terminal_process(const terminal_process&) = delete;
    terminal_process& operator=(const terminal_process&) = delete;

    void type(const std::string& keys) {
        for (std::size_t done = 0; done < keys.size();) {
            const ssize_t n = ::write(keys_, keys.data() + done, keys.size() - done);
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }
    // All that the terminal has shown so far.
    std::string screen() const {
        std::ifstream in(screen_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    pid_t pid() const { return script_.pid(); }
    // The command's exit status (script(1) hands it on), -1 on time-out.
    int wait(int limit_ms = 60000) { return script_.wait(limit_ms); }

private:
    // Held open for reading and writing: script(1)'s open of it does not
    // wait for a writer, and its input never ends before the test's does.
    static int open_fifo(const std::string& path) {
        ::mkfifo(path.c_str(), 0600);
        return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    }

    std::string input_;
    std::string screen_;
    int keys_;
    velbox_process script_;
};

// How often `part` occurs in `text`, overlapping occurrences included.
inline std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

inline program_result run_velbox(const std::vector<std::string>& args,
                                 const std::string& output_file, int limit_ms = 60000) {
    velbox_process p(args, output_file);
    program_result r;
    r.status = p.wait(limit_ms);
    r.output = p.output();
    return r;
}

} // namespace velbox::test
