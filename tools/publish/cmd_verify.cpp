// kestrova verify --pub HEX_OR_FILE --catalog FILE [--lang ru|en] GAME_ROOT
//
// Checks a client folder against a signed catalog exactly as the launcher
// does before "Play": the folder must be a client root, and every catalog
// file must hold the catalog's content. On a terminal one progress line per
// file goes to standard output. The result is printed last, in the chosen
// language (default from LC_ALL, LC_MESSAGES, LANG): on standard output with
// exit 0 when the folder matches, on standard error with exit 1 otherwise;
// usage errors exit 2.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "command.h"
#include "core/catalog.h"
#include "core/envelope.h"
#include "core/folder.h"
#include "keyfile.h"
#include "language/format.h"
#include "language/messages.h"

namespace kestrova::tool {
namespace {

constexpr const char* usage = "verify --pub HEX_OR_FILE --catalog FILE [--lang ru|en] GAME_ROOT";

std::string environmentLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::string_view(v).starts_with("ru") ? "ru" : "en";
  }
  return "en";
}

bool stdoutIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdout)) != 0;
#else
  return ::isatty(STDOUT_FILENO) != 0;
#endif
}

void printLine(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

int verify(const std::vector<std::string>& args) {
  std::string pub;
  std::string catalogFile;
  std::string language = environmentLanguage();
  std::vector<std::string> roots;
  auto bad = [] {
    std::fprintf(stderr, "usage: kestrova %s\n", usage);
    return exitUsage;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    if (!name.starts_with("--")) {
      roots.push_back(name);
      continue;
    }
    std::string value;
    if (std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return bad();
    }
    if (name == "--pub") {
      pub = value;
    } else if (name == "--catalog") {
      catalogFile = value;
    } else if (name == "--lang" && (value == "ru" || value == "en")) {
      language = value;
    } else {
      return bad();
    }
  }
  if (pub.empty() || catalogFile.empty() || roots.size() != 1) return bad();
  const std::string& root = roots[0];

  auto fail = [&](const error& e) {
    printLine(stderr, errorText(language, e));
    return exitFailure;
  };
  result<std::string> keyText = readPublicKeyArg(pub);
  if (keyText.err) return fail(keyText.err);
  result<std::string> envelope = readFileUpTo(catalogFile, envelopeLimit);
  if (envelope.err) return fail(wrapError(catalogFile + ": " + envelope.err.message(), envelope.err));
  result<updateManifest> catalog =
      decodeForProfile(envelope.value, compatibilityProfile(options{}), keyText.value);
  if (catalog.err) return fail(catalog.err);

  if (error e = validateRoot(root)) return fail(e);

  std::function<void(const std::string&)> progress;
  std::size_t count = catalog.value.Files.size() + catalog.value.Obsolete.size();
  std::size_t done = 0;
  if (stdoutIsTerminal()) {
    progress = [&](const std::string& path) {
      ++done;
      printLine(stdout, formatf("[%d/%d] %s", static_cast<unsigned long long>(done),
                                static_cast<unsigned long long>(count), path));
    };
  }
  if (error e = verifyInstalled(context::background(), root, catalog.value, progress)) return fail(e);
  printLine(stdout, text(language, "Все файлы актуальны. Можно играть."));
  return exitOk;
}

}  // namespace

KESTROVA_COMMAND("verify", usage, verify);

}  // namespace kestrova::tool
