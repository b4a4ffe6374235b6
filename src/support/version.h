// The product version shown by every program, and the two options every program answers the
// same way. Immutable; safe from any thread.
#pragma once

#include <cstdio>

namespace tarvo {

// The project's version ("0.1"), compiled into the support library once.
extern const char version_string[];

const char* product_version();

// What the first argument asks for when it is one of the options every program takes:
// "--help" or "-h" (the usage on standard output, exit 0) and "--version".
enum class standard_option { none, help, version };
standard_option find_standard_option(int argc, const char* const* argv);

// "<program> <version>\n" on `out`.
void print_version(FILE* out, const char* program);

}  // namespace tarvo
