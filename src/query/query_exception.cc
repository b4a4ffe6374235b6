// Message texts of the query engine's exceptions.
#include "query/query_exception.h"

#include <cstdio>

namespace tarvo {

// Formats through the virtual get_message, so each subclass supplies its own text; anything beyond
// 511 characters is cut.
std::string QueryServerException::message() const {
  char buffer[512];
  get_message(buffer, sizeof buffer);
  return buffer;
}

void CompileException::get_message(char* buffer, std::size_t size) const {
  std::snprintf(buffer, size, "Compile error at position %d", position);
}

// The text is printed as a C string, so it ends at its first zero byte.
void ConversionException::get_message(char* buffer, std::size_t size) const {
  std::snprintf(buffer, size, "Failed to convert '%s' to %s", text.c_str(), type_name);
}

void InvalidOperationException::get_message(char* buffer, std::size_t size) const {
  std::snprintf(buffer, size, "Operation %s is not supported", operation);
}

void QueryLimitException::get_message(char* buffer, std::size_t size) const {
  std::snprintf(buffer, size, "Query exceeds its %s limit", what);
}

void ObjectFormatException::get_message(char* buffer, std::size_t size) const {
  // The parameter size, the buffer's capacity, hides the member of that name; this-> selects the
  // object's size.
  std::snprintf(buffer, size, "Object of class %u does not fit its size of %u bytes", cpid,
                this->size);
}

}  // namespace tarvo
