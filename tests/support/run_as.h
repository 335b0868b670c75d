#pragma once

// Runs a piece of a test as an unprivileged user, so that permission errors
// are real even when the suite runs as root (as it does in CI).

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace velbox::test {

constexpr uid_t nobody = 65534;

// Drops every group and takes the unprivileged uid and gid for good.
inline bool become_nobody() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(nobody, nobody, nobody) == 0 &&
           ::setresuid(nobody, nobody, nobody) == 0;
}

// Runs body in a child process under the unprivileged uid and returns its
// result: body's value, 100 when the uid could not be taken, 101 when the
// child did not exit normally.
inline int run_as_nobody(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!become_nobody())
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// Runs the current test again, in a fresh process of this binary under the
// unprivileged uid, with the given "NAME=value" variables added to its
// environment; returns its exit status (0 when it passed, 101 when it did not
// exit normally, 100 when the uid or the binary could not be taken). A body
// that starts threads needs this in place of run_as_nobody: a forked child of
// a threaded process may inherit locks held by threads it does not have.
inline int rerun_as_nobody(const std::vector<std::string>& variables) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.insert(env.end(), variables.begin(), variables.end());
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string arg = filter;
    char* argv[] = {self.data(), arg.data(), nullptr};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (become_nobody())
            ::execve(argv[0], argv, envp.data());
        ::_exit(100);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

} // namespace velbox::test
