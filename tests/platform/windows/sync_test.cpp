// Kernel objects of the platform layer: mutex abandonment, event reset modes, semaphore
// limits, named objects shared between processes, and the wait functions.
#include <windows.h>

#include <winplat_test.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class SyncTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { winplat::test::use_private_namespace(); }
};

// Runs `body` in a forked child and returns its exit code.
template <class F>
int in_child(F body) {
    pid_t pid = fork();
    // The child leaves through _exit, which skips exit handlers and does not flush the output
    // buffers copied from the parent. A gtest check failing in the body would be lost with the
    // child, so bodies report by their exit code.
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 stands for a child ended by a signal; an exit code is 0 to 255, so the two cannot be
    // confused.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SyncTest, MutexOfAnEndedProcessIsAbandoned) {
    HANDLE m = CreateMutexW(nullptr, FALSE, u"Global\\sync-test-abandon");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(in_child([] {
                  HANDLE h = CreateMutexW(nullptr, TRUE, u"Global\\sync-test-abandon");
                  return h && GetLastError() == ERROR_ALREADY_EXISTS ? 0 : 1;
              }),
              0);
    // WAIT_ABANDONED also makes the caller the owner, which is why a release has to follow. It is
    // reported once: the next wait gives WAIT_OBJECT_0.
    EXPECT_EQ(WaitForSingleObject(m, 10000), WAIT_ABANDONED);
    // The new owner holds it normally from then on.
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST_F(SyncTest, MutexOfAnEndedThreadIsAbandoned) {
    HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
    // The join ends the owning thread before the wait below begins. That wait has a limit, so a
    // missed abandonment fails the test instead of hanging it.
    std::thread([m] { WaitForSingleObject(m, INFINITE); }).join();
    EXPECT_EQ(WaitForSingleObject(m, 10000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST_F(SyncTest, MutexIsRecursiveAndOnlyItsOwnerReleasesIt) {
    HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
    // The creator already owns the mutex, so this wait returns at once and raises the count to 2.
    // Two of the releases at the end succeed and the third fails.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    DWORD other = WAIT_FAILED;
    BOOL released = TRUE;
    DWORD error = 0;
    std::thread([&] {
        other = WaitForSingleObject(m, 50);
        released = ReleaseMutex(m);
        // The last error belongs to a thread, so it has to be read in the one whose release
        // failed.
        error = GetLastError();
    }).join();
    EXPECT_EQ(other, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(released);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_OWNER));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST_F(SyncTest, EventResetModes) {
    for (bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual" : "auto");
        HANDLE e = CreateEventW(nullptr, manual, FALSE, nullptr);
        EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        SetEvent(e);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        // An auto-reset event lets one wait through; a manual one stays set.
        EXPECT_EQ(WaitForSingleObject(e, 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        ResetEvent(e);
        EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        CloseHandle(e);
    }
}

template <class Pred>
bool eventually(Pred pred) {
    // The steady clock keeps the 30 second limit independent of changes to the system time. A
    // condition that already holds succeeds without a look at the limit.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST_F(SyncTest, SettingAnEventReleasesWaitersByMode) {
    for (bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual" : "auto");
        const WCHAR* name =
            manual ? u"Global\\sync-test-wake-manual" : u"Global\\sync-test-wake-auto";
        HANDLE e = CreateEventW(nullptr, manual, FALSE, name);
        std::atomic<int> woke{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.emplace_back([&] {
                if (WaitForSingleObject(e, 30000) == WAIT_OBJECT_0)
                    ++woke;
            });
        // All three threads must be waiting before the set. In manual mode the reset follows at
        // once, and a thread that came later would miss the event and wait out its 30 seconds.
        EXPECT_TRUE(eventually([&] { return winplat::test::object_waiters(name) == 3; }));
        SetEvent(e);
        if (manual) {
            ResetEvent(e); // waiters released by the set stay released
        } else {
            // One set lets exactly one waiter through; the others keep waiting.
            EXPECT_TRUE(
                eventually([&] { return woke == 1 && winplat::test::object_waiters(name) == 2; }));
            // Each wake-up is awaited before the next set: setting an auto-reset event that is
            // still set adds nothing, so two quick sets could release just one waiter.
            for (int released = 2; released <= 3; ++released) {
                SetEvent(e);
                EXPECT_TRUE(eventually([&] { return woke == released; }));
            }
        }
        for (auto& t : waiters)
            t.join();
        EXPECT_EQ(woke, 3);
        EXPECT_EQ(winplat::test::object_waiters(name), 0);
        CloseHandle(e);
    }
}

TEST_F(SyncTest, SemaphoreLimits) {
    EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    HANDLE s = CreateSemaphoreW(nullptr, 1, 2, nullptr);
    ASSERT_NE(s, nullptr);
    LONG previous = -1;
    // The count goes from 1 to 2, the maximum, and previous receives the 1. The next release would
    // make 3 and fails, leaving 2 units for the two waits that succeed below.
    EXPECT_TRUE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(previous, 1);
    EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // A release is taken whole or not at all: 0 + 3 exceeds 2 and adds nothing, or the release of
    // 2 after it could not succeed.
    EXPECT_FALSE(ReleaseSemaphore(s, 3, nullptr));
    EXPECT_TRUE(ReleaseSemaphore(s, 2, nullptr));
    CloseHandle(s);
}

TEST_F(SyncTest, NamedObjectsAreSharedBetweenProcesses) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, u"Global\\sync-test-event");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(in_child([] {
                  HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\sync-test-event");
                  return h && SetEvent(h) ? 0 : 1;
              }),
              0);
    EXPECT_EQ(WaitForSingleObject(e, 10000), WAIT_OBJECT_0);

    // The event is manual-reset, so the wait above left it set, and that is the state the second
    // handle finds.
    HANDLE again = CreateEventW(nullptr, TRUE, FALSE, u"Global\\sync-test-event");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0); // the same object
    // Events and mutexes share one set of names, so a mutex cannot take a name that an event
    // holds.
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"Global\\sync-test-event"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\sync-test-missing"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    CloseHandle(again);
    CloseHandle(e);
    // Once every handle is closed the name is free again.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\sync-test-event"), nullptr);

    // Count 0 and maximum 1: the child's first release fills it and its second must fail. The unit
    // remains after the child has ended, for the parent to take.
    HANDLE s = CreateSemaphoreW(nullptr, 0, 1, u"Global\\sync-test-semaphore");
    EXPECT_EQ(in_child([] {
                  HANDLE h =
                      OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, u"Global\\sync-test-semaphore");
                  return h && ReleaseSemaphore(h, 1, nullptr) && !ReleaseSemaphore(h, 1, nullptr)
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_EQ(WaitForSingleObject(s, 10000), WAIT_OBJECT_0);
    CloseHandle(s);
}

TEST_F(SyncTest, WaitForManyObjects) {
    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateEventW(nullptr, TRUE, FALSE, u"Global\\sync-test-many");
    HANDLE both[] = {a, b};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    std::thread setter([b] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SetEvent(b);
    });
    // b is at index 1, hence WAIT_OBJECT_0 + 1. Being manual-reset it stays set, so in the
    // wait-all below only a is missing.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000), WAIT_OBJECT_0 + 1);
    setter.join();
    // Wait-all takes nothing unless it can take everything.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(a);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), static_cast<DWORD>(WAIT_TIMEOUT)); // consumed
    HANDLE bad[] = {a, reinterpret_cast<HANDLE>(0x7777)};
    EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_FALSE(CloseHandle(a));
}

DWORD WINAPI exit_with_seven(LPVOID p) {
    // The thread holds still until the test sets the event passed in, so it can be seen running
    // first; its return value becomes the exit code.
    WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
    return 7;
}

TEST_F(SyncTest, ThreadHandleIsSignalledWhenTheThreadEnds) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, exit_with_seven, go, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(GetThreadId(t), id);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(t, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(go);
    // The handle is signalled once the thread has ended, so the exit code read after this wait is
    // the final one and no longer STILL_ACTIVE.
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(t);
    CloseHandle(go);
}

TEST_F(SyncTest, SlimLocksExcludeWritersAndShareReaders) {
    SRWLOCK lock = SRWLOCK_INIT;
    AcquireSRWLockShared(&lock);
    EXPECT_TRUE(TryAcquireSRWLockShared(&lock));
    EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
    // One release for each of the two shared holds; with one left over, the exclusive acquires
    // below would block for ever.
    ReleaseSRWLockShared(&lock);
    ReleaseSRWLockShared(&lock);
    // The counter is not atomic: only the lock keeps increments from getting lost, and 4 threads
    // of 20000 rounds must make 80000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 20000; ++j) {
                AcquireSRWLockExclusive(&lock);
                ++counter;
                ReleaseSRWLockExclusive(&lock);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);
}

} // namespace
