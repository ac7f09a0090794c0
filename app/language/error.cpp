/*
 * Builds immutable error values behind shared pointers and answers questions about their chains.
 * The factory chosen fixes a value's shape: no cause, one cause or a list of causes, and walk
 * reads that shape to know how to descend. The queries all go through walk, so they see through
 * mixed wrapping and stop at the first match in depth-first order.
 */
#include "language/error.h"

namespace kestrova {
namespace {

class plainError final : public errorValue {
 public:
  explicit plainError(std::string message) : message_(std::move(message)) {}
  std::string message() const override { return message_; }

 private:
  std::string message_;
};

class wrappedError final : public errorValue {
 public:
  wrappedError(std::string message, error cause) : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string message() const override { return message_; }
  error unwrap() const override { return cause_; }

 private:
  std::string message_;
  error cause_;
};

class listError final : public errorValue {
 public:
  listError(std::string message, std::vector<error> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}
  std::string message() const override { return message_; }
  bool isList() const override { return true; }
  std::vector<error> unwrapList() const override { return causes_; }

 private:
  std::string message_;
  std::vector<error> causes_;
};

}  // namespace

std::string error::message() const { return value_ ? value_->message() : std::string(); }

error newError(std::string message) { return error(std::make_shared<plainError>(std::move(message))); }

error wrapError(std::string message, error cause) {
  return error(std::make_shared<wrappedError>(std::move(message), std::move(cause)));
}

error wrapErrors(std::string message, std::vector<error> causes) {
  return error(std::make_shared<listError>(std::move(message), std::move(causes)));
}

// Even a single failure comes back inside a new list-wrapper: join({a, {}}) is not equal to a,
// though is() still finds a in it.
error join(std::vector<error> errors) {
  std::vector<error> failures;
  std::string text;
  for (error& e : errors) {
    if (!e) continue;
    if (!failures.empty()) text += '\n';
    // Read before the move below, which leaves e empty and without a text.
    text += e.message();
    failures.push_back(std::move(e));
  }
  if (failures.empty()) return {};
  return wrapErrors(std::move(text), std::move(failures));
}

error systemError(long code, std::string text) {
  return error(std::make_shared<systemErrorValue>(code, std::move(text)));
}

bool is(const error& err, const error& target) {
  // walk never visits an empty error, so an empty target needs its own answer: it matches success.
  if (!target) return !err;
  return walk(err, [&](const error& e) { return e == target; });
}

bool hasSystemCode(const error& err, long code) {
  return walk(err, [&](const error& e) {
    auto* s = dynamic_cast<const systemErrorValue*>(e.get());
    return s != nullptr && s->code() == code;
  });
}

// A system error numbered 0 also yields 0; hasSystemCode(err, 0) tells that apart from a chain
// without one.
long systemCode(const error& err) {
  const systemErrorValue* s = as<systemErrorValue>(err);
  return s ? s->code() : 0;
}

error withFilePath(error cause, std::string path) {
  if (!cause) return cause;
  return error(std::make_shared<pathErrorValue>(std::move(cause), std::move(path)));
}

std::string errorPath(const error& err) {
  const pathErrorValue* p = as<pathErrorValue>(err);
  return p != nullptr ? p->path() : std::string();
}

}  // namespace kestrova
