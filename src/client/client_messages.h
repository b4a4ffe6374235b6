// The client library's own messages: formatted here and handed to the application's message
// sink (tarvo/error.h). Callable from any thread, with or without the global object lock.
#pragma once

#include <string>

namespace tarvo {

// Formats a message (a trailing newline is dropped) and gives it to the sink.
void client_report(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The last message reported on the calling thread (for the text of an exception that
// follows a failure the library reported).
std::string last_client_message();
void clear_last_client_message();
// The same text as a string, for exceptions (which the application reports as it likes:
// not given to the sink).
std::string client_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tarvo
