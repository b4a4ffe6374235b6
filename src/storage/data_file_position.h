// Limits of data-file positions shared by the page pool and the space map. Constants only.
#pragma once

#include <cstdint>

namespace tarvo {

// Largest data-file position plus one: positions are unsigned 48-bit byte offsets.
inline constexpr uint64_t max_data_file_position = uint64_t(1) << 48;

}  // namespace tarvo
