// The product version shown by every program. Immutable; safe from any thread.
#pragma once

namespace tarvo {

inline constexpr const char* version_string = "0.1";
inline constexpr int version_major = 0;
inline constexpr int version_minor = 1;

}  // namespace tarvo
