#pragma once

// Whether this test binary runs under a sanitizer. A sanitizer's runtime
// needs free descriptors of its own while it checks and reports, so tests
// that fill the whole descriptor table cannot run under one.
namespace pelmisto::test_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(undefined_behavior_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif

}  // namespace pelmisto::test_support
