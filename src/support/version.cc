// Anchors the version in the support library so every program links the same text.
#include "support/version.h"

namespace tarvo {
const char* product_version() { return version_string; }
}  // namespace tarvo
