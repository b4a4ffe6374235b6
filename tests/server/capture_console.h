// The server tests' name for the shared console capture.
#pragma once

#include "testutil/console_capture.h"

namespace tarvo::testing {

using capture_console = testutil::console_capture;

}  // namespace tarvo::testing
