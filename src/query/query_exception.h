// The exceptions of the query engine: a condition that does not compile, and what a value or
// an object cannot do while a condition is evaluated on it. Plain values; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace tarvo {

class QueryServerException {
 public:
  virtual ~QueryServerException() = default;
  // Writes the message into buffer (cut to fit, always terminated). REQUIRES: size > 0.
  virtual void get_message(char* buffer, std::size_t size) const = 0;
  std::string message() const;
};

// "Compile error at position %d": position is a byte offset into the query text.
class CompileException : public QueryServerException {
 public:
  explicit CompileException(int position) : position(position) {}
  void get_message(char* buffer, std::size_t size) const override;
  const int position;
};

// "Failed to convert '%s' to %s".
class ConversionException : public QueryServerException {
 public:
  ConversionException(std::string text, const char* type_name)
      : text(std::move(text)), type_name(type_name) {}
  void get_message(char* buffer, std::size_t size) const override;
  const std::string text;
  const char* const type_name;
};

// "Operation %s is not supported"; also raised for an integer division by zero or
// overflow ("IntValue::div"), so that the object simply does not match.
class InvalidOperationException : public QueryServerException {
 public:
  explicit InvalidOperationException(const char* operation) : operation(operation) {}
  void get_message(char* buffer, std::size_t size) const override;
  const char* const operation;
};

// "Query exceeds its %s limit": memory of one evaluation, depth of paths and nested
// structures while an object is bound.
class QueryLimitException : public QueryServerException {
 public:
  explicit QueryLimitException(const char* what) : what(what) {}
  void get_message(char* buffer, std::size_t size) const override;
  const char* const what;
};

// "Object of class %u does not fit its size of %u bytes": a field read while binding would
// go past the object's end, or its class is malformed.
class ObjectFormatException : public QueryServerException {
 public:
  ObjectFormatException(unsigned cpid, unsigned size) : cpid(cpid), size(size) {}
  void get_message(char* buffer, std::size_t size) const override;
  const unsigned cpid;
  const unsigned size;
};

}  // namespace tarvo
