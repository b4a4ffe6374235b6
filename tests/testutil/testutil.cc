// Anchor of the testutil library; the helpers themselves are header-only so far.
#include "testutil/temp_dir.h"
