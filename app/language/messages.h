// Localized messages and errors. Russian is the source language: each text
// doubles as its own catalogue key, and its form in each other language is
// looked up when the text is shown.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "language/error.h"
#include "language/format.h"
#include "language/languages.h"

namespace kestrova {

// The prebuilt errors, recognised by identity through wrapping.
extern const error errNotClientRoot;
extern const error errOfflineReady;
extern const error errServerUnavailable;

// The entry for `russian` in the column of `language` when the catalogue
// has one; otherwise `russian` unchanged.
std::string text(std::string_view language, std::string_view russian);

// A user-facing error. It keeps the Russian error (which wraps every %w
// argument) and what its other texts are made from: the catalogue key and
// the arguments, rendered in a language when it is shown. A kind of error
// that callers must recognise derives from it and is made from the
// localized error it stands for.
class updaterError : public errorValue {
 public:
  updaterError(error original, std::string key, std::vector<formatArg> args)
      : original_(std::move(original)), key_(std::move(key)), args_(std::move(args)) {}
  std::string message() const override { return original_.message(); }
  error unwrap() const override { return original_; }
  // The text in a language other than Russian: the key's entry filled in
  // with the arguments, every error among them in that language as well.
  std::string render(std::string_view language) const;

 private:
  error original_;
  std::string key_;
  std::vector<formatArg> args_;
};

error localizedErrorOf(std::string_view russianFormat, std::initializer_list<formatArg> args);

// Makes an updaterError from a Russian format and its arguments.
template <class... A>
error localizedError(std::string_view russianFormat, A&&... args) {
  return localizedErrorOf(russianFormat, {formatArg(std::forward<A>(args))...});
}

// The text of `err` in `language`; empty for no error.
std::string errorText(std::string_view language, const error& err);

// A text that reports an error: the prefix (a catalogue key ending in a line
// feed or in ": ") and the error, both in `language`.
std::string failureText(std::string_view language, std::string_view prefix, const error& err);

}  // namespace kestrova
