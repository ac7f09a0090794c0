/*
 * Signs a Windows executable by running osslsigncode and checks the result the same way.
 * authenticodeSign obtains the password, has the program write into a privateFolder, passes that
 * output to authenticodeVerify and reads the bytes back once they verify. The folder object lives
 * until the function returns, so its destructor cleans up on failures too. On Windows both
 * functions just return an error.
 */
#include "authenticode.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "text/paths.h"
#include "platform/platform.h"
#include "core/secret.h"
#include "keyfile.h"
#include "program.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kestrova::tool {
namespace {

#ifndef _WIN32
// A path that osslsigncode cannot take for an option.
std::string pathArgument(const std::string& path) {
  // "-x.exe" becomes "./-x.exe", which names the same file but no longer starts with a dash.
  if (!path.empty() && path[0] == '-') return "./" + path;
  return path;
}

// The last lines of a program's output, for an error message.
std::string tail(std::string_view text) {
  // The views point into `text`, so nothing is copied until the chosen lines are joined.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t cut = text.find('\n');
    std::string_view line = text.substr(0, cut);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    // Output that does not end in a newline has a last line without a cut; it is already stored,
    // and there is nothing left to remove.
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  std::string out;
  // Of 6 lines the loop starts at index 2 and prints four. The size is tested before subtracting
  // because an unsigned 3 - 4 would wrap to a huge index.
  for (std::size_t i = lines.size() > 4 ? lines.size() - 4 : 0; i < lines.size(); ++i) {
    out += "  ";
    out += lines[i];
    if (i + 1 < lines.size()) out += '\n';
  }
  return out;
}

// A folder only this user can enter, removed with its files on the way out.
class privateFolder {
 public:
  // mkdtemp replaces the X's inside `pattern` itself, so the name is stored only after it
  // succeeds. On failure path_ stays empty, which users must test and the destructor takes as
  // nothing to remove. An unset or relative TMPDIR gives way to /tmp.
  privateFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/kestrova-sign-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // A copy would remove the folder while the other object still uses it.
  privateFolder(const privateFolder&) = delete;
  privateFolder& operator=(const privateFolder&) = delete;
  ~privateFolder() {
    if (path_.empty()) return;
    // rmdir refuses a folder with files in it, so they go first. Errors are ignored since a
    // destructor has nobody to report them to.
    auto names = platform::listDir(path_);
    if (!names.err) {
      for (const std::string& name : names.value) (void)platform::removeFile(joinPath(path_, name));
    }
    (void)::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
#endif

}  // namespace

result<std::string> authenticodeSign(const authenticodeOptions& options, const std::string& exePath,
                                     std::size_t limit) {
#ifdef _WIN32
  (void)options;
  (void)exePath;
  (void)limit;
  return {{}, newError("Authenticode signing runs osslsigncode: use the Linux build of kestrova")};
#else
  const std::string& url = options.timestampURL;
  // Checked before the password, so a mistyped address does not cost the user a prompt.
  if (!url.empty() && !url.starts_with("http://") && !url.starts_with("https://")) {
    return {{}, newError("--timestamp needs an http:// or https:// address: " + url)};
  }
  secretBytes password;
  if (!options.password.file.empty()) {
    result<secretBytes> fromFile = readPassphraseFile(options.password.file, true);
    if (fromFile.err) return {{}, fromFile.err};
    password = std::move(fromFile.value);
  } else if (!canAskPassphrase()) {
    // noTerminalError stays wrapped inside, so a caller can still recognise the cause behind the
    // longer text.
    return {{}, wrapError("no terminal to ask for the password of " + options.pkcs12 +
                              " on: give --authenticode-password-file FILE",
                          noTerminalError())};
  } else {
    result<secretBytes> typed = askPassphrase("password of " + options.pkcs12 + ": ", true);
    if (typed.err) return {{}, typed.err};
    password = std::move(typed.value);
  }

  privateFolder folder;
  if (folder.path().empty()) return {{}, newError("cannot make a private temporary folder")};
  const std::string signedPath = joinPath(folder.path(), "signed.exe");

  // -readpass names descriptor 3, which keeps the password out of the argument list, where other
  // processes could see it.
  std::vector<std::string> sign = {"osslsigncode", "sign", "-pkcs12", pathArgument(options.pkcs12),
                                   "-readpass", "/dev/fd/3", "-h", "sha256"};
  if (!url.empty()) {
    sign.emplace_back("-ts");
    sign.push_back(url);
  }
  sign.insert(sign.end(), {"-in", pathArgument(exePath), "-out", signedPath});
  // This view points into `password`, so the buffer must stay untouched until runProgram returns;
  // it is cleared right after, ahead of the error checks, so that no early return skips it.
  const std::string_view secret = password.view();
  result<programResult> signing = runProgram(sign, folder.path(), &secret);
  password.clear();
  if (signing.err) return {{}, wrapError("osslsigncode: " + signing.err.message(), signing.err)};
  // signing.err means the run itself failed; a non-zero exit code means osslsigncode ran and
  // refused, and its own last lines explain why.
  if (signing.value.exitCode != 0) {
    return {{}, newError("osslsigncode could not sign " + exePath + ":\n" + tail(signing.value.output))};
  }

  // Verification comes before the read, so bytes whose signature fails the check are not handed to
  // the caller.
  if (error e = authenticodeVerify(options, signedPath, folder.path())) return {{}, e};
  // The folder is this user's alone, so these are the bytes just verified.
  return readFileUpTo(signedPath, limit);
#endif
}

error authenticodeVerify(const authenticodeOptions& options, const std::string& exePath, const std::string& workFolder) {
#ifdef _WIN32
  (void)options;
  (void)exePath;
  (void)workFolder;
  return newError("Authenticode signing runs osslsigncode: use the Linux build of kestrova");
#else
  std::vector<std::string> verify = {"osslsigncode", "verify"};
  // Without a CA file no -CAfile is passed, and osslsigncode falls back on its own default list.
  if (!options.caFile.empty()) {
    verify.emplace_back("-CAfile");
    verify.push_back(pathArgument(options.caFile));
  }
  verify.insert(verify.end(), {"-in", pathArgument(exePath)});
  result<programResult> checked = runProgram(verify, workFolder);
  if (checked.err) return wrapError("osslsigncode: " + checked.err.message(), checked.err);
  if (checked.value.exitCode != 0) {
    // A certificate from the operators' own CA is not in the system's list.
    const std::string hint = options.caFile.empty()
                                 ? "\n(a certificate from a private CA verifies with --authenticode-ca FILE, the CA's "
                                   "certificate in PEM)"
                                 : "";
    return newError("the signed build does not verify:\n" + tail(checked.value.output) + hint);
  }
  return {};
#endif
}

}  // namespace kestrova::tool
