// Processes of a benchmark: a tool run beside velbox, spawned from PATH with
// its standard descriptors on given pipes or the null device and waited for,
// and the stop of a daemon the benchmark started.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "src/daemon_client.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velbox::bench {

// Spawns `args` with standard input from `in`, standard output into `out` and
// standard error into `err` (-1: the null device); -1 when it failed.
inline pid_t spawn(std::vector<std::string> args, int in = -1, int out = -1, int err = -1) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&files, in, 0);
    else
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&files, out, 1);
    else
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    if (err >= 0)
        posix_spawn_file_actions_adddup2(&files, err, 2);
    else
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

// The exit status, or 128 + the signal that ended it; -1 for no process.
inline int wait_exit(pid_t pid) {
    if (pid < 0)
        return -1;
    int s = 0;
    while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
}

// Asks the folder's daemon to stop and waits, up to a minute, until it no
// longer answers, so that its last writes are done before its folder goes.
inline void stop_daemon(const std::string& folder) {
    {
        daemon_client c(folder);
        if (!c.connect())
            return;
        c.request_stop();
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until && daemon_client(folder).connect())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

} // namespace velbox::bench
