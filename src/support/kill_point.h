// Named kill points: a process started with TARVO_KILL_POINT=<name> in its environment kills
// itself (SIGKILL, as a crash would) the first time it reaches the point of that name, or
// with TARVO_KILL_POINT=<name>:<n> the n-th time. The variable is read once at start-up;
// without it every point is inert. Any thread may pass.
#pragma once

namespace tarvo {

void kill_point(const char* name);

}  // namespace tarvo
