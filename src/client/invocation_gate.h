// The lock holder's side of the invocation gate (tarvo/object.h): opening it on an idle cached
// copy and closing it before the copy is looked at or changed. Both run under the global
// object lock.
#pragma once

#include "tarvo/object.h"

namespace tarvo {

// Closes h's gate. When a reader is inside, its reads of h become an exclusive monitor hold of
// the reading thread plus one invocation each, and the copy is taken out of the cache until
// that reader ends them (settle_gate_read, leave_closed_gate); returns true then.
bool close_gate(hnd* h);
// Opens h's gate when its copy qualifies (see tarvo/object.h), biased to the calling thread
// while no other thread has used the copy; otherwise leaves it closed. Registers the calling
// thread as a reader when it is not one yet.
void open_gate_if_idle(hnd* h);

}  // namespace tarvo
