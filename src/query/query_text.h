// Text conversions of the query engine: UTF-8 to 16-bit characters and lower case, both
// independent of the process's locale. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace tarvo {

// Appends the UTF-8 text s[0, n) to out as 16-bit characters (surrogate pairs above
// U+FFFF). Returns n when the whole text is valid, otherwise the offset of the first byte of
// the first invalid sequence (out then holds what came before it).
std::size_t utf8_to_utf16(const char* s, std::size_t n, std::u16string& out);

// As utf8_to_utf16, but an invalid byte stands for itself (as Latin-1): text of stored
// objects is taken as it comes.
void bytes_to_utf16(const char* s, std::size_t n, std::u16string& out);

}  // namespace tarvo
