// For tests that fork: whether a child may start threads.
#pragma once

namespace brantel::base {

// ThreadSanitizer ends a child that starts a thread after a fork.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace brantel::base
