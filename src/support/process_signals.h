// The signals a server process acts on, taken as ordinary input instead of in handlers:
// SIGTERM, SIGINT and SIGHUP are blocked and read from a signalfd by the main thread; SIGPIPE
// is ignored (a vanished reader is an error code on the write), and so are SIGTTIN and SIGTTOU
// (a background process gets EIO from the terminal instead of being stopped). Install once
// on the main thread before any other thread starts; afterwards any thread may poll the fd,
// but only one thread (the main thread) takes signals from it.
#pragma once

namespace tarvo {

enum class process_signal {
  none,       // nothing pending
  terminate,  // SIGTERM or SIGINT: shut down cleanly
  hangup,     // SIGHUP: reopen the console log file
};

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that no file the
// process opens later is taken for its standard input or output. First thing in main.
void open_missing_standard_streams();

// Sets up the handling above for this process. Threads started later inherit the blocked
// mask. False when the signalfd could not be made; the signals then keep their default
// actions (SIGPIPE and the terminal signals are ignored all the same).
bool install_process_signals();

// The signalfd to poll for readability; -1 when not installed.
int process_signal_fd();

// The next pending signal, without waiting.
process_signal take_process_signal();

// Waits up to `timeout_ms` (-1: no limit) until a signal is pending, without taking it.
// True when one is.
bool wait_for_process_signal(int timeout_ms);

}  // namespace tarvo
