// The product version shown by every program, and the two options every program answers the
// same way. Immutable; safe from any thread.
#pragma once

#include <cstdio>

namespace tarvo {

// The build passes the project's version; the fallback serves a file compiled on its own.
#ifndef TARVO_VERSION_STRING
#define TARVO_VERSION_STRING "0.1"
#endif
inline constexpr const char* version_string = TARVO_VERSION_STRING;

const char* product_version();

// What the first argument asks for when it is one of the options every program takes:
// "--help" or "-h" (the usage on standard output, exit 0) and "--version".
enum class standard_option { none, help, version };
standard_option find_standard_option(int argc, const char* const* argv);

// "<program> <version>\n" on `out`.
void print_version(FILE* out, const char* program);

}  // namespace tarvo
