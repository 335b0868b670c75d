// The machine-wide tuning lock between real processes: the test program starts copies
// of itself as peer applications that drive the library over a line protocol.
#include "tuneassist_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Exercises the lock from two sides: the test process calls the library directly, while peers are
// copies of the same executable that read one command per line on standard input and answer on
// standard output. TUNEASSIST_PEER in the environment turns a copy into a peer during static
// initialisation, before main, so the test runner does not start there. The peer class forks the
// copy, passes on the object namespace so that both sides share one, and ask() pairs a command
// with its reply. The callback counters are not reset between tests.
std::atomic<int> g_true{0};
std::atomic<int> g_false{0};
// The argument tells who took the lock: true in the process that acquired it, false in the others.
// The counters are atomic because the test thread polls them while callbacks may be running.
void count_callback(bool acquired) {
    (acquired ? g_true : g_false)++;
}

// --- The peer side, run before main when the program is started as a peer.

bool read_line(int fd, std::string* line) {
    // Reading one byte at a time takes nothing beyond the newline from the pipe, so no buffer has
    // to survive between calls.
    line->clear();
    char c;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // End of input counts as failure even if part of a line has arrived; that part stays in
        // *line.
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        *line += c;
    }
}

void write_line(int fd, const std::string& s) {
    std::string l = s + "\n";
    const char* p = l.data();
    size_t left = l.size();
    while (left) {
        // A pipe may accept fewer bytes than offered, so the loop goes on from where the last
        // write stopped.
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            _exit(3);
        p += n;
        left -= static_cast<size_t>(n);
    }
}

[[noreturn]] void run_peer() {
    if (const char* uid = std::getenv("TUNEASSIST_PEER_UID")) {
        // The user changes before the library is loaded, so that its objects are opened with that
        // user's rights. The group goes first: once root is given up, the process may no longer
        // change it.
        const uid_t u = static_cast<uid_t>(std::atoi(uid));
        if (setresgid(u, u, u) != 0 || setresuid(u, u, u) != 0)
            _exit(4);
    }
    // Armed before the load, so that the library's own initialisation meets the failure.
    if (const char* fail = std::getenv("TUNEASSIST_PEER_FAIL"))
        winplat::test::fail_next(fail, ERROR_NOT_ENOUGH_MEMORY);
    const tuneassist_api* loaded = nullptr;
    try {
        loaded = &load_tuneassist();
    } catch (...) {
        // The library cannot be read by this user (a build tree closed to others).
        std::string cmd;
        // The peer keeps to the protocol, so ask() gets this word instead of "<gone>" and the test
        // can skip.
        while (read_line(0, &cmd) && cmd != "quit")
            write_line(1, "unreadable");
        _exit(0);
    }
    const tuneassist_api& api = *loaded;
    std::string cmd;
    while (read_line(0, &cmd)) {
        std::string reply;
        if (cmd == "init")
            reply = api.IsInitialized() ? "1" : "0";
        else if (cmd == "acquire")
            reply = api.AcquireRevlaneLock() ? "1" : "0";
        else if (cmd == "release")
            reply = api.ReleaseRevlaneLock() ? "1" : "0";
        else if (cmd == "query")
            reply = api.QueryMutexAcquired() ? "1" : "0";
        else if (cmd == "register")
            reply = api.RegisterMutexAcquiredCallback(count_callback) ? "1" : "0";
        else if (cmd == "counts")
            reply = std::to_string(g_true.load()) + " " + std::to_string(g_false.load());
        else if (cmd == "die")
            _exit(0); // ends while holding whatever it holds
        else if (cmd == "quit")
            break;
        // Each command except die and quit gets exactly one line back, an unknown one an empty
        // line. ask() relies on this: a missing reply would leave it blocked, and an extra one
        // would shift later answers.
        write_line(1, reply);
    }
    _exit(0);
}

// run_peer ends the process itself, so in a peer this initialiser does not finish; in the test
// process it yields 0 and main follows.
const int g_peer_mode = [] {
    if (std::getenv("TUNEASSIST_PEER"))
        run_peer();
    return 0;
}();

// --- The test side.

class peer {
public:
    explicit peer(std::vector<std::string> extra_env = {}) {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0)
            throw std::runtime_error("pipe");
        const std::string ns = "WINPLAT_NAMESPACE=" + winplat::test::object_namespace();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            // If the child kept the write end of its own input, it could not see end of input when
            // the parent goes away.
            close(to_child[1]);
            close(from_child[0]);
            std::vector<std::string> env = {"TUNEASSIST_PEER=1", ns};
            for (auto& e : extra_env)
                env.push_back(e);
            // putenv stores the pointer itself, not a copy, so the strings in env must stay alive
            // until execv has taken them.
            for (auto& e : env)
                putenv(const_cast<char*>(e.c_str()));
            // This link names the running executable, so the peer is the same program wherever it
            // was started from.
            char self[] = "/proc/self/exe";
            char* argv[] = {self, nullptr};
            execv(self, argv);
            _exit(5);
        }
        // With the parent's copy of the child's output end closed, reading in_ can reach end of
        // input once the peer is gone, which ask() reports as "<gone>".
        close(to_child[0]);
        close(from_child[1]);
        out_ = to_child[1];
        in_ = from_child[0];
    }
    // After end_with() the child is already reaped and pid_ is -1, so just the pipe ends are left
    // to close.
    ~peer() {
        if (pid_ > 0) {
            write_line_safe("quit");
            wait();
        }
        close(out_);
        close(in_);
    }
    std::string ask(const std::string& cmd) {
        write_line_safe(cmd);
        std::string reply;
        if (!read_line(in_, &reply))
            return "<gone>";
        return reply;
    }
    // Sends a command after which the peer ends; returns its exit status.
    int end_with(const std::string& cmd) {
        write_line_safe(cmd);
        // This is the raw waitpid status, to be taken apart with WIFEXITED and its relatives; -1
        // means there was no child to wait for.
        return wait();
    }
    std::pair<int, int> counts() {
        std::string r = ask("counts");
        int t = 0, f = 0;
        // A reply that is not two numbers, such as "<gone>", leaves both counts at 0.
        std::sscanf(r.c_str(), "%d %d", &t, &f);
        return {t, f};
    }

private:
    void write_line_safe(const std::string& s) {
        std::string l = s + "\n";
        (void)!write(out_, l.data(), l.size());
    }
    int wait() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
            pid_ = -1;
            return status;
        }
        return -1;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
};

template <class Pred>
bool eventually(Pred pred) {
    // The limit is long for the sake of loaded machines; a condition that holds returns at once,
    // so the full 30 seconds pass only on failure.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look catches a condition that came true during the final sleep.
    return pred();
}

// Every process shares one manual-reset event that each watcher resets when it wakes,
// so a watcher that is not waiting at the moment of a signal misses it. Acquisitions
// that every process must see wait until all watchers are back in their wait.
bool watchers_waiting(int n) {
    // n counts watching processes, not callbacks: this process and one registered peer make 2. The
    // match is exact, so a leftover watcher from an earlier peer also holds the test back.
    return eventually(
        [n] { return winplat::test::object_waiters(u"Global\\REVLANE-APPCALLBACK") == n; });
}

class TuneassistLockTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Writing to a peer that has ended then returns an error instead of killing the test
        // program.
        signal(SIGPIPE, SIG_IGN);
        winplat::test::use_private_namespace();
    }
    const tuneassist_api& api = load_tuneassist();
};

TEST_F(TuneassistLockTest, LockIsHeldByOneProcessAtATime) {
    ASSERT_TRUE(api.IsInitialized());
    peer b;
    ASSERT_EQ(b.ask("init"), "1");
    EXPECT_TRUE(api.AcquireRevlaneLock());
    EXPECT_EQ(b.ask("acquire"), "0");
    EXPECT_EQ(b.ask("query"), "1");
    EXPECT_FALSE(api.QueryMutexAcquired()); // the owner may take its own mutex again
    EXPECT_EQ(b.ask("release"), "0");       // not the owner
    EXPECT_TRUE(api.ReleaseRevlaneLock());
    // One acquire allows one release. A Windows mutex counts repeated takes by its owner, so if
    // the query above had kept a hold, this second release would succeed.
    EXPECT_FALSE(api.ReleaseRevlaneLock());

    EXPECT_EQ(b.ask("query"), "0");
    EXPECT_EQ(b.ask("acquire"), "1");
    EXPECT_FALSE(api.AcquireRevlaneLock());
    EXPECT_TRUE(api.QueryMutexAcquired());
    EXPECT_EQ(b.ask("release"), "1");
    EXPECT_FALSE(api.QueryMutexAcquired());
}

TEST_F(TuneassistLockTest, CallbacksFireInEveryProcessWithWhoTookTheLock) {
    peer b;
    ASSERT_TRUE(api.RegisterMutexAcquiredCallback(count_callback));
    ASSERT_EQ(b.ask("register"), "1");
    // Earlier activity in this process may have moved the counters, so the checks are relative.
    // The peer is a fresh process and its counts start at 0.
    const int t0 = g_true, f0 = g_false;
    ASSERT_TRUE(watchers_waiting(2));

    ASSERT_TRUE(api.AcquireRevlaneLock());
    EXPECT_TRUE(eventually([&] { return g_true == t0 + 1; }));
    EXPECT_TRUE(eventually([&] { return b.counts() == std::make_pair(0, 1); }));
    ASSERT_TRUE(api.ReleaseRevlaneLock());

    ASSERT_TRUE(watchers_waiting(2));
    ASSERT_EQ(b.ask("acquire"), "1");
    // The first 1 is the peer's own acquisition, the second is left from the lock taken by this
    // process before.
    EXPECT_TRUE(eventually([&] { return b.counts() == std::make_pair(1, 1); }));
    EXPECT_TRUE(eventually([&] { return g_false == f0 + 1; }));
    EXPECT_EQ(b.ask("release"), "1");
    EXPECT_EQ(g_true, t0 + 1);
}

// count_callback stays registered when its test ends, so the following test uses callbacks and
// counters of its own.
std::atomic<int> g_once{0};
void once_callback(bool) {
    g_once++;
}
std::atomic<int> g_marker{0};
void marker_callback(bool) {
    g_marker++;
}

TEST_F(TuneassistLockTest, DuplicateRegistrationIsRefusedAndCalledOnce) {
    EXPECT_FALSE(api.RegisterMutexAcquiredCallback(nullptr));
    ASSERT_TRUE(api.RegisterMutexAcquiredCallback(once_callback));
    EXPECT_FALSE(api.RegisterMutexAcquiredCallback(once_callback));
    ASSERT_TRUE(watchers_waiting(1));
    ASSERT_TRUE(api.AcquireRevlaneLock());
    // Accepting more than one call here leaves it to the exact comparison below to report a
    // duplicate.
    EXPECT_TRUE(eventually([] { return g_once >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // room for a second call
    EXPECT_EQ(g_once, 1);
    ASSERT_TRUE(api.ReleaseRevlaneLock());

    // Unregistered callbacks are no longer called; others still are.
    api.UnregisterMutexAcquiredCallback(once_callback);
    api.UnregisterMutexAcquiredCallback(nullptr);
    ASSERT_TRUE(api.RegisterMutexAcquiredCallback(marker_callback));
    ASSERT_TRUE(watchers_waiting(1));
    ASSERT_TRUE(api.AcquireRevlaneLock());
    // The marker's arrival proves that the signal reached this process, so an unchanged g_once
    // means its callback was dropped and not that the signal was missed.
    EXPECT_TRUE(eventually([] { return g_marker >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(g_once, 1);
    ASSERT_TRUE(api.ReleaseRevlaneLock());
    api.UnregisterMutexAcquiredCallback(marker_callback);
}

TEST_F(TuneassistLockTest, OwnerThatExitsLeavesTheLockAcquirable) {
    {
        peer b;
        ASSERT_EQ(b.ask("acquire"), "1");
        EXPECT_TRUE(api.QueryMutexAcquired());
        EXPECT_FALSE(api.AcquireRevlaneLock());
        // The peer exits without releasing, and end_with() returns after it has been reaped, so
        // the owner is certainly gone before the next acquire.
        int status = b.end_with("die");
        ASSERT_TRUE(WIFEXITED(status));
    }
    // The abandoned mutex passes to the next taker with full ownership: c is refused until this
    // process releases it.
    EXPECT_TRUE(api.AcquireRevlaneLock());
    peer c;
    EXPECT_EQ(c.ask("acquire"), "0");
    EXPECT_TRUE(api.ReleaseRevlaneLock());
    EXPECT_EQ(c.ask("acquire"), "1");
    EXPECT_EQ(c.ask("release"), "1");
}

TEST_F(TuneassistLockTest, CallbackEventIsOpenOnlyToAdministratorsForWaitAndSignal) {
    // Were the event not there yet, the create below would make a new one and succeed.
    ASSERT_TRUE(api.IsInitialized());
    // Creating it again asks for full access, which its DACL does not grant.
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, u"Global\\REVLANE-APPCALLBACK");
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    h = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Global\\REVLANE-APPCALLBACK");
    EXPECT_EQ(h, nullptr);
    // Asking for just the wait and signal rights works; one right beyond the granted ones makes
    // the whole open fail, as above.
    h = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, u"Global\\REVLANE-APPCALLBACK");
    EXPECT_NE(h, nullptr);
    if (h)
        CloseHandle(h);
}

TEST_F(TuneassistLockTest, UnprivilegedProcessCannotUseTheLock) {
    ASSERT_EQ(geteuid(), 0u) << "needs root to start a peer as another user";
    ASSERT_TRUE(api.IsInitialized());
    peer nobody({"TUNEASSIST_PEER_UID=65534"});
    const std::string init = nobody.ask("init");
    if (init == "unreadable")
        GTEST_SKIP() << "the library is not readable by uid 65534 here";
    EXPECT_EQ(init, "0");
    EXPECT_EQ(nobody.ask("acquire"), "0");
    EXPECT_EQ(nobody.ask("query"), "0");
    EXPECT_EQ(nobody.ask("register"), "0");
    // The refused acquire in the peer has left the lock free.
    EXPECT_FALSE(api.QueryMutexAcquired());
}

TEST_F(TuneassistLockTest, ObjectThatCannotBeCreatedLeavesTheLibraryUninitialised) {
    for (const char* fn : {"CreateMutexW", "CreateEventW"}) {
        SCOPED_TRACE(fn);
        // A new peer for each function, because the library is loaded once per process and the
        // failure has to hit that load.
        peer b({std::string("TUNEASSIST_PEER_FAIL=") + fn});
        EXPECT_EQ(b.ask("init"), "0");
        EXPECT_EQ(b.ask("acquire"), "0");
        EXPECT_EQ(b.ask("release"), "0");
        EXPECT_EQ(b.ask("register"), "0");
    }
}

} // namespace
