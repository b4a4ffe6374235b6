// What the client library reports to the application: the exceptions of the typed API, all
// derived from tarvo::Exception (itself a std::runtime_error), and the message sink that
// receives the library's own messages. Exceptions are plain values; the sink may be replaced
// from any thread and is called under the library's message lock, one message at a time.
#pragma once

#if __cplusplus < 202002L
#error "The TARVO client headers need C++20 (-std=c++20 or later)"
#endif

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace tarvo {

// Base of every exception the client library throws.
//
//   Exception
//   |- ConnectionException        a storage's connection could not be used
//   |  |- ConnectFailedException  open: no server answered at the address
//   |  |- LoginRefusedException   open: the server refused the user name or password
//   |  `- ConnectionLostException the server went away or the connection broke
//   |     `- CommitOutcomeUnknownException  ... before it answered a commit, which it may
//   |                                       have carried out (the changes are dropped here)
//   |- CommitRefusedException     the server refused a commit (thrown where no commit()
//   |                             result can say so; typed::transaction::commit returns false)
//   |- ConflictException          another client holds a lock on, or changed, an object
//   |- NullReferenceException     a method called through a null reference
//   |- WrongClassException        a reference names an object of another class
//   |- LoadException              an object could not be loaded (missing, unreadable record)
//   |- DeadlockException          (tarvo/metaobject.h) a cycle of waiting threads
//   `- QueryException             (tarvo/database.h) the server rejected a query
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

class ConnectionException : public Exception {
 public:
  ConnectionException(unsigned sid, const std::string& message) : Exception(message), sid_(sid) {}
  // The storage whose connection failed.
  unsigned sid() const { return sid_; }

 private:
  unsigned sid_;
};

class ConnectFailedException : public ConnectionException {
 public:
  using ConnectionException::ConnectionException;
};

class LoginRefusedException : public ConnectionException {
 public:
  using ConnectionException::ConnectionException;
};

class ConnectionLostException : public ConnectionException {
 public:
  using ConnectionException::ConnectionException;
};

class CommitOutcomeUnknownException : public ConnectionLostException {
 public:
  using ConnectionLostException::ConnectionLostException;
};

class CommitRefusedException : public Exception {
 public:
  using Exception::Exception;
};

class ConflictException : public Exception {
 public:
  using Exception::Exception;
};

class NullReferenceException : public Exception {
 public:
  using Exception::Exception;
};

class WrongClassException : public Exception {
 public:
  using Exception::Exception;
};

class LoadException : public Exception {
 public:
  using Exception::Exception;
};

// Receives one message of the library (a complete line without its final newline).
using message_sink = std::function<void(const std::string& message)>;

// Sends the library's messages to sink; an empty sink restores the default, which writes
// each message and a newline to standard error. The library never writes to standard output
// and never ends the program.
void set_message_sink(message_sink sink);

}  // namespace tarvo
