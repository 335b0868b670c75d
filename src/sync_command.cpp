#include "src/commands.h"

#include "src/client_utils.h"
#include "src/core_settings.h"
#include "src/daemon_client.h"
#include "src/daemon_launch.h"
#include "src/messages.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace velbox {

namespace {

volatile std::sig_atomic_t interrupt_pipe_write = -1;

// While a client waits, only hands the signal number on: the release of the
// client and the end run on an ordinary thread. Once the wait is over there
// is nothing to release, and the process ends here.
void on_sync_interrupt(int sig, siginfo_t*, void*) {
    const int saved = errno;
    const int fd = interrupt_pipe_write;
    if (fd >= 0) {
        const unsigned char c = static_cast<unsigned char>(sig);
        (void)!::write(fd, &c, 1);
        errno = saved;
        return;
    }
    (void)!::write(STDOUT_FILENO, "\r\n", 2);
    ::_exit(128 + sig);
}

// While it lives, SIGINT and SIGTSTP release the client's wait; the signal
// taken is kept for the exit status.
class sync_interrupt_guard {
public:
    explicit sync_interrupt_guard(daemon_client& client) {
        if (::pipe2(fds_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
        watcher_ = std::thread([this, &client] {
            unsigned char c = 0;
            ssize_t n;
            do
                n = ::read(fds_[0], &c, 1);
            while (n < 0 && errno == EINTR);
            if (n == 1 && c != 0) {
                signal_ = c;
                client.abort_and_release();
            }
        });
        interrupt_pipe_write = fds_[1];
        struct sigaction sa {};
        sa.sa_sigaction = on_sync_interrupt;
        sa.sa_flags = SA_RESTART | SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTSTP, &sa, nullptr);
        // The waiting thread sleeps on the reply and takes no part: the two
        // signals go to a thread that can hand them on at once.
        sigset_t taken;
        sigemptyset(&taken);
        sigaddset(&taken, SIGINT);
        sigaddset(&taken, SIGTSTP);
        ::pthread_sigmask(SIG_BLOCK, &taken, &waiting_mask_);
    }
    ~sync_interrupt_guard() { finish(); }
    // Ends the watcher, the handlers staying; the signal taken, or 0.
    int finish() {
        if (fds_[0] < 0)
            return signal_;
        interrupt_pipe_write = -1;
        const unsigned char end = 0;
        (void)!::write(fds_[1], &end, 1);
        watcher_.join();
        ::close(fds_[0]);
        ::close(fds_[1]);
        fds_[0] = fds_[1] = -1;
        ::pthread_sigmask(SIG_SETMASK, &waiting_mask_, nullptr);
        return signal_;
    }

private:
    int fds_[2] = {-1, -1};
    std::thread watcher_;
    int signal_ = 0;
    sigset_t waiting_mask_{};
};

int synced_or_throw(bool done) {
    if (!done)
        throw command_error(context::error, "sync failed");
    print_to_stdout(translate("Directory synced\n"));
    return 0;
}

} // namespace

int sync_command::run(argument_list& arguments, options& opts) {
    const core_settings settings(opts);
    daemon_client client(settings.sync_dir);
    if (client.connect() && client.ping()) {
        refuse_other_options(settings);
        return synced_or_throw(client.request_sync());
    }
    client.disconnect();
    options copy = opts;
    copy.set("temporary", "", false, false);
    copy = with_system_proxy(copy);
    require_own_sync_dir(opts, settings);
    argument_list arguments_copy = arguments;
    if (!launch_daemon(arguments_copy, copy, client))
        throw command_error(context::error, "failed to start daemon");
    if (!(client.connect() && client.ping()))
        throw command_error(context::error, "failed to connect to daemon process");
    print_to_stdout(format_text(nullptr, "Syncing directory: {1}", settings.sync_dir) + "\n");
    sync_interrupt_guard guard(client);
    const bool done = client.request_sync();
    if (const int sig = guard.finish()) {
        // The temporary daemon sees its last client go and stops.
        print_to_stdout("\r\n");
        return 128 + sig;
    }
    return synced_or_throw(done);
}

command_base* create_sync_command() {
    return new sync_command;
}

} // namespace velbox
