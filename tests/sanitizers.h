// Whether this test build runs under a memory or race checker: the few tests that measure the
// program's memory or threads skip there, since the checker adds its own to both.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VELDMARK_TEST_RACE_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELDMARK_TEST_RACE_CHECKED 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(VELDMARK_TEST_RACE_CHECKED)
#define VELDMARK_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELDMARK_TEST_SANITIZED 1
#endif
#endif

namespace veldmark_testing {

#ifdef VELDMARK_TEST_RACE_CHECKED
inline constexpr bool kRaceChecked = true;
#else
inline constexpr bool kRaceChecked = false;
#endif

#ifdef VELDMARK_TEST_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace veldmark_testing
