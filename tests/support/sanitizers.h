// Which sanitizer a test program runs under: clang names them by feature,
// GCC by macro, so a test that must behave differently checks one of these.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VELBOX_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELBOX_TEST_UNDER_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define VELBOX_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELBOX_TEST_UNDER_ASAN 1
#endif
#endif
