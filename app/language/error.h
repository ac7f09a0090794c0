// Errors are values. An empty `error` means success; a failed one carries a
// message, its wrapped causes (none, one, or a list) and its identity, which
// sentinels are compared by.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrova {

class errorValue;

class error {
 public:
  error() = default;
  explicit error(std::shared_ptr<const errorValue> value) : value_(std::move(value)) {}

  // True when this is a failure.
  explicit operator bool() const { return value_ != nullptr; }
  // The error's own text; empty for success.
  std::string message() const;
  const errorValue* get() const { return value_.get(); }
  // Identity: the same error object.
  friend bool operator==(const error& a, const error& b) { return a.value_ == b.value_; }

 private:
  std::shared_ptr<const errorValue> value_;
};

// The behaviour behind an error. Implementations are immutable.
class errorValue {
 public:
  virtual ~errorValue() = default;
  virtual std::string message() const = 0;
  // The single wrapped cause, if any.
  virtual error unwrap() const { return {}; }
  // True for list-wrappers (joined errors, formats with several %w).
  virtual bool isList() const { return false; }
  virtual std::vector<error> unwrapList() const { return {}; }
};

// A plain error with a fixed message.
error newError(std::string message);
// An error with its own message that wraps one cause.
error wrapError(std::string message, error cause);
// An error with its own message that wraps several causes (a list-wrapper).
error wrapErrors(std::string message, std::vector<error> causes);
// Joins the failures among `errors` (empties are dropped): none gives success,
// otherwise a list-wrapper whose text is their texts, one per line.
error join(std::vector<error> errors);

// An operating-system error: the number (Windows error code or errno) and the
// system's own text.
class systemErrorValue final : public errorValue {
 public:
  systemErrorValue(long code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string message() const override { return text_; }
  long code() const { return code_; }

 private:
  long code_;
  std::string text_;
};
error systemError(long code, std::string text);

// The failure of an operation on one file or folder, made where the
// operation failed: the platform's error with the path it concerns. The text
// is the cause's own (the messages that show a path name it themselves); the
// path rides beside it for whoever reports the failure.
class pathErrorValue final : public errorValue {
 public:
  pathErrorValue(error cause, std::string path) : cause_(std::move(cause)), path_(std::move(path)) {}
  std::string message() const override { return cause_.message(); }
  error unwrap() const override { return cause_; }
  const std::string& path() const { return path_; }

 private:
  error cause_;
  std::string path_;
};
// `cause` with the path it concerns; success stays success.
error withFilePath(error cause, std::string path);
// The path of the outermost path error in the chain of `err`; empty when
// none carries one.
std::string errorPath(const error& err);

// Whether `err` is `target` or wraps it, through any depth of single and list
// wrapping.
bool is(const error& err, const error& target);
// The first error value of type T in the chain of `err`, or null.
template <class T>
const T* as(const error& err);
// Whether the chain of `err` holds a system error with this number.
bool hasSystemCode(const error& err, long code);
// The number of the first system error in the chain, or 0.
long systemCode(const error& err);

// Visits err and every error it wraps, depth first, until `visit` returns true.
template <class F>
bool walk(const error& err, F&& visit) {
  if (!err) return false;
  if (visit(err)) return true;
  const errorValue* v = err.get();
  if (v->isList()) {
    for (const error& cause : v->unwrapList()) {
      if (walk(cause, visit)) return true;
    }
    return false;
  }
  return walk(v->unwrap(), visit);
}

template <class T>
const T* as(const error& err) {
  const T* found = nullptr;
  walk(err, [&](const error& e) {
    found = dynamic_cast<const T*>(e.get());
    return found != nullptr;
  });
  return found;
}

// A value together with its error, for operations that yield something.
template <class T>
struct result {
  T value{};
  error err;
};

}  // namespace kestrova
