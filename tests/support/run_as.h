#pragma once

// Runs a piece of a test as an unprivileged user, so that permission errors
// are real even when the suite runs as root (as it does in CI).

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace velbox::test {

constexpr uid_t nobody = 65534;

// Runs body in a child process under the unprivileged uid and returns its
// result: body's value, 100 when the uid could not be taken, 101 when the
// child did not exit normally.
inline int run_as_nobody(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

} // namespace velbox::test
