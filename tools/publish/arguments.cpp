/*
 * Checks option values and words what is wrong with them. The functions that return a problem give
 * an empty string for an acceptable value and otherwise a message led by the option's name;
 * publicKeyArg returns the key itself and hands its message out through `problem`. failKey serves
 * a later moment, when reading the signing key has failed, and lets isKeyUsageError choose between
 * usageError and fail. No state is kept between calls.
 */
#include "arguments.h"

#include "console.h"
#include "keyfile.h"
#include "language/messages.h"
#include "options.h"
#include "passphrase.h"
#include "platform/http.h"
#include "platform/platform.h"

namespace kestrova::tool {
namespace {

// A CA bundle of the operators is a few hundred KiB at most; the whole
// system bundle is about 200 KiB.
constexpr std::size_t caFileLimit = 16 * 1024 * 1024;

bool startsWithFolded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// `problem` is left as it was on success, so the caller must pass it in empty and test it
// afterwards.
std::string publicKeyArg(const parsedArgs& args, std::string& problem) {
  result<std::string> key = readPublicKeyArg(args.value("--pub"));
  if (key.err) {
    problem = "--pub: " + errorText(args.language(), key.err);
    return {};
  }
  return key.value;
}

std::string httpsProblem(std::string_view option, const std::string& url, const std::string& language) {
  if (!startsWithFolded(url, "https://")) {
    return std::string(option) + " takes an https:// address (launchers speak nothing else), not \"" + url + "\"";
  }
  // The scheme alone proves little; parsing catches an address that starts well but cannot be
  // requested.
  result<requestTarget> target = parseRequestURL(url);
  if (target.err) return std::string(option) + ": " + errorText(language, target.err);
  return {};
}

std::string caFileProblem(std::string_view option, const std::string& path, const std::string& language) {
  result<std::string> bytes = readFileUpTo(path, caFileLimit);
  if (bytes.err) return std::string(option) + ": " + path + ": " + errorText(language, bytes.err);
  // Looks for the opening marker of a PEM block anywhere in the file; the certificate itself is
  // not decoded here.
  if (bytes.value.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return std::string(option) + ": " + path +
           " holds no CA certificate in PEM form (a \"-----BEGIN CERTIFICATE-----\" block)";
  }
  return {};
}

std::string readableFileProblem(std::string_view option, const std::string& path, const std::string& language) {
  // The content does not matter, so a limit of 0 keeps the read minimal while still showing
  // whether the file can be read.
  result<std::string> head = readFileUpTo(path, 0);
  if (head.err) return std::string(option) + ": " + path + ": " + errorText(language, head.err);
  return {};
}

bool isKeyUsageError(const error& err) {
  return is(err, noTerminalError()) || is(err, notPrivateKeyError()) || platform::isNotFound(err);
}

int failKey(const parsedArgs& args, std::string_view what, const error& err) {
  if (!isKeyUsageError(err)) return fail(args, what, err);
  const std::string text = errorText(args.language(), err);
  // An empty `what` must not leave a stray ": " before the error text.
  return usageError(args.command(), what.empty() ? text : std::string(what) + ": " + text);
}

}  // namespace kestrova::tool
