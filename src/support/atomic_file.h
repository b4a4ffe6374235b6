// Whole-file helpers for small files that hold secrets or settings: read a file whole with a
// size bound, and replace a file atomically (temporary file beside it, flushed, renamed over).
// Stateless; safe from any thread as long as two writers do not replace the same file at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo {

// Reads `path` whole into `out`. Returns 0, the errno of the failed call, or EFBIG when the
// file holds more than `max_size` bytes (`out` is then left empty).
[[nodiscard]] int read_whole_file(const std::string& path, size_t max_size, std::string& out);

// Writes `data` to "<path>.tmp" created with `mode` (owner-only by default), flushes it to the
// device, renames it over `path` and flushes the folder. Returns 0 or the errno of the failed
// call; on failure `path` is untouched and the temporary file is removed.
[[nodiscard]] int replace_file(const std::string& path, std::string_view data, int mode = 0600);

}  // namespace tarvo
