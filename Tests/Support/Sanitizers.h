#pragma once

// Which sanitizer the test program was built with, for the few checks that
// the sanitizers themselves change. GCC names them by macros, clang answers
// __has_feature.

#if defined(__has_feature)
#define FENWARDEN_HAS_FEATURE(feature) __has_feature(feature)
#else
#define FENWARDEN_HAS_FEATURE(feature) 0
#endif

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__) || FENWARDEN_HAS_FEATURE(address_sanitizer)
inline constexpr bool addressSanitizer = true;
#else
inline constexpr bool addressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || FENWARDEN_HAS_FEATURE(thread_sanitizer)
inline constexpr bool threadSanitizer = true;
#else
inline constexpr bool threadSanitizer = false;
#endif

// Whether a process's peak memory measures the code under test: both
// sanitizers keep shadow memory beside every byte the program touches (an
// eighth more for AddressSanitizer, several times as much for
// ThreadSanitizer), and AddressSanitizer keeps freed blocks aside in its
// quarantine, so a buffer read and dropped stays resident.
inline constexpr bool peakMemoryMeasured = !addressSanitizer && !threadSanitizer;

}  // namespace testsupport

#undef FENWARDEN_HAS_FEATURE
