// kestrova check --pub HEX_OR_FILE [--lang ru|en] [--profile compat|standard] FILE
//
// Verifies an envelope the way the launcher does. A catalog payload is also
// decoded and validated. Prints one line on standard output and exits 0, or
// prints the error text in the chosen language on standard error and exits
// 1; usage errors exit 2.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "core/catalog.h"
#include "core/envelope.h"
#include "core/json.h"
#include "text/unicode.h"
#include "keyfile.h"
#include "language/format.h"
#include "language/messages.h"

namespace kestrova::tool {
namespace {

constexpr const char* usage = "check --pub HEX_OR_FILE [--lang ru|en] [--profile compat|standard] FILE";

// The operator's language: the first of LC_ALL, LC_MESSAGES and LANG that is set.
std::string environmentLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::string_view(v).starts_with("ru") ? "ru" : "en";
  }
  return "en";
}

// A catalog is an object with a "files" member, or with a "family" member
// that is not the launcher release record's family (names matched the way
// the reader matches them).
bool looksLikeCatalog(std::string_view payload) {
  result<json::value> v = json::parse(payload);
  if (v.err || v.value.type() != json::value::kind::object) return false;
  bool catalogFamily = false;
  for (const auto& member : v.value.members()) {
    if (equalFold(member.first, "files")) return true;
    if (equalFold(member.first, "family")) {
      const json::value& family = member.second;
      catalogFamily = !(family.type() == json::value::kind::string &&
                        family.stringValue() == "kestrova-updater-windows-amd64-v1");
    }
  }
  return catalogFamily;
}

void printLine(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
}

int check(const std::vector<std::string>& args) {
  std::string pub;
  std::string language = environmentLanguage();
  std::optional<bool> compatibility;
  std::vector<std::string> files;
  auto bad = [] {
    std::fprintf(stderr, "usage: kestrova %s\n", usage);
    return exitUsage;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    const bool option = name.starts_with("--");
    if (option) {
      const std::size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return bad();
      }
    }
    if (!option) {
      files.push_back(name);
    } else if (name == "--pub") {
      pub = value;
    } else if (name == "--lang") {
      if (value != "ru" && value != "en") return bad();
      language = value;
    } else if (name == "--profile") {
      if (value != "compat" && value != "standard") return bad();
      compatibility = value == "compat";
    } else {
      return bad();
    }
  }
  if (pub.empty() || files.size() != 1) return bad();

  auto fail = [&](const error& e) {
    printLine(stderr, errorText(language, e));
    return exitFailure;
  };
  result<std::string> keyText = readPublicKeyArg(pub);
  if (keyText.err) return fail(keyText.err);
  // One byte past the limit is enough for the size check to refuse it.
  result<std::string> envelope = readFileUpTo(files[0], envelopeLimit);
  if (envelope.err) return fail(wrapError(files[0] + ": " + envelope.err.message(), envelope.err));

  result<std::string> payload = verifyEnvelope(envelope.value, keyText.value);
  if (payload.err) return fail(payload.err);
  if (!looksLikeCatalog(payload.value)) {
    printLine(stdout, formatf("ok payload bytes=%d", static_cast<long long>(payload.value.size())));
    return exitOk;
  }

  const bool compat = compatibility ? *compatibility : compatibilityProfile(options{});
  result<updateManifest> catalog = decodeForProfile(envelope.value, compat, keyText.value);
  if (catalog.err) return fail(catalog.err);
  long long total = 0;
  for (const updateFile& f : catalog.value.Files) total += f.Size;
  printLine(stdout, formatf("ok catalog release=%q files=%d bytes=%d profile=%s", catalog.value.Release,
                            static_cast<long long>(catalog.value.Files.size()), total,
                            compat ? "compat" : "standard"));
  return exitOk;
}

}  // namespace

KESTROVA_COMMAND("check", usage, check);

}  // namespace kestrova::tool
