// Localized messages and errors. Russian is the source language: each text
// doubles as its own catalogue key, and the English form is looked up.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "language/error.h"
#include "language/format.h"

namespace kestrova {

// The prebuilt errors, recognised by identity through wrapping.
extern const error errNotClientRoot;
extern const error errOfflineReady;
extern const error errServerUnavailable;

// Whether a language code selects English: only the exact text "en".
inline bool isEnglish(std::string_view language) { return language == "en"; }

// The English entry for `russian` when `language` is "en" and the catalogue
// has it; otherwise `russian` unchanged.
std::string text(std::string_view language, std::string_view russian);

// A user-facing error: the Russian error (which wraps every %w argument) and
// its finished English text. A kind of error that callers must recognise
// derives from it and is made from the localized error it stands for.
class updaterError : public errorValue {
 public:
  updaterError(error original, std::string english)
      : original_(std::move(original)), english_(std::move(english)) {}
  std::string message() const override { return original_.message(); }
  error unwrap() const override { return original_; }
  const std::string& english() const { return english_; }

 private:
  error original_;
  std::string english_;
};

error localizedErrorOf(std::string_view russianFormat, std::initializer_list<formatArg> args);

// Makes an updaterError from a Russian format and its arguments.
template <class... A>
error localizedError(std::string_view russianFormat, A&&... args) {
  return localizedErrorOf(russianFormat, {formatArg(std::forward<A>(args))...});
}

// The text of `err` in `language`; empty for no error.
std::string errorText(std::string_view language, const error& err);

}  // namespace kestrova
