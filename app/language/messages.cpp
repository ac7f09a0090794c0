/*
 * Makes errors that can be shown in more than one language and renders them on demand.
 * localizedErrorOf fills in the Russian text at once and keeps the format and arguments beside it.
 * errorText later returns that finished text for Russian, or has render look up the translated
 * format and fill it in again. The two call each other, so an error passed as an argument is
 * translated as well.
 */
#include "language/messages.h"

#include <vector>

#include "language/translations.h"

namespace kestrova {

const error errNotClientRoot = localizedError(
    "выберите корень распакованного Vorhaven Duskmoore с System-ru и System-eu; полная база устанавливается отдельно");
const error errOfflineReady =
    localizedError("сервер обновлений недоступен; предыдущий проверенный патч готов, актуальность не подтверждена");
const error errServerUnavailable = localizedError("сервер обновлений недоступен");

std::string text(std::string_view language, std::string_view russian) {
  const std::size_t column = languageColumn(language);
  if (column != 0) {
    const catalogueRow* row = catalogueRowOf(russian);
    if (row != nullptr && (*row)[column] != nullptr) return (*row)[column];
  }
  return std::string(russian);
}

error localizedErrorOf(std::string_view russianFormat, std::initializer_list<formatArg> args) {
  std::vector<formatArg> list(args);

  // The Russian error: the format filled in as it is; %w arguments are wrapped.
  std::vector<error> wrapped;
  // argIndex has to stay in step with the verbs: each takes one argument, %% takes none. In "%s:
  // %w" the w is met at argIndex 1, so list[1] becomes the cause.
  for (std::size_t i = 0, argIndex = 0; i + 1 < russianFormat.size(); ++i) {
    if (russianFormat[i] != '%') continue;
    char v = russianFormat[i + 1];
    if (v == '%') {
      ++i;
      continue;
    }
    if (v == 'w' && argIndex < list.size()) {
      if (auto* e = std::get_if<error>(&list[argIndex].value); e && *e) wrapped.push_back(*e);
    }
    ++argIndex;
    // Skip the verb: %08X, %.1f and %.2f are three characters long.
    i += (v == '0' || v == '.') ? 3 : 1;
  }
  std::string russian = formatText(russianFormat, list);
  error original;
  // A text without arguments or percent signs is used as it stands; the other cases differ in how
  // many causes they wrap.
  if (list.empty() && russianFormat.find('%') == std::string_view::npos) {
    original = newError(std::string(russianFormat));
  } else if (wrapped.size() == 1) {
    original = wrapError(russian, wrapped.front());
  } else if (wrapped.size() > 1) {
    original = wrapErrors(russian, wrapped);
  } else {
    original = newError(russian);
  }
  return error(std::make_shared<updaterError>(std::move(original), std::string(russianFormat), std::move(list)));
}

std::string updaterError::render(std::string_view language) const {
  // Errors become their texts in the language, %w prints like %v.
  std::vector<formatArg> shown = args_;
  for (formatArg& a : shown) {
    // An empty error has no text to translate and is left as an error argument.
    if (auto* e = std::get_if<error>(&a.value); e && *e) a = formatArg(errorText(language, *e));
  }
  std::string format = text(language, key_);
  for (std::size_t pos = 0; (pos = format.find("%w", pos)) != std::string::npos;) {
    // "%%w" is a literal percent sign followed by w, not a verb.
    std::size_t percents = 0;
    // An odd count means this percent sign is itself escaped: "%%w" counts one and is left alone,
    // "%%%w" counts two and its last two characters are a verb.
    for (std::size_t k = pos; k > 0 && format[k - 1] == '%'; --k) ++percents;
    if (percents % 2 == 0) format[pos + 1] = 'v';
    pos += 2;
  }
  return formatText(format, shown);
}

std::string errorText(std::string_view language, const error& err) {
  if (!err) return {};
  if (!isRussian(language)) {
    if (auto* u = dynamic_cast<const updaterError*>(err.get())) return u->render(language);
    // Rendered cause by cause, one per line as join lays them out; the list's own message is not
    // used here.
    if (err.get()->isList()) {
      std::string out;
      bool first = true;
      for (const error& e : err.get()->unwrapList()) {
        if (!first) out += '\n';
        out += errorText(language, e);
        first = false;
      }
      return out;
    }
  }
  return err.message();
}

std::string failureText(std::string_view language, std::string_view prefix, const error& err) {
  return text(language, prefix) + errorText(language, err);
}

}  // namespace kestrova
