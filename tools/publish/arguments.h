// Option values that cannot be what their option takes are usage errors
// (exit 2), found before anything is read, signed or requested: a
// verification key that is no key, an address that is not https, a CA file
// that is missing or holds no certificate, a key file that is missing or is
// no private key, a sealed key with no terminal and no passphrase file.
#pragma once

#include <string>
#include <string_view>

#include "language/error.h"

namespace kestrova::tool {

class parsedArgs;

// The verification key of --pub, checked as launchers check it; `problem`
// holds the usage error's text when it is not one.
std::string publicKeyArg(const parsedArgs& args, std::string& problem);

// The problem with an https address given as `option` ("--base"); empty
// when launchers would send a request to it.
std::string httpsProblem(std::string_view option, const std::string& url, const std::string& language);

// The problem with a CA file given as `option` ("--ca"): missing,
// unreadable, or without a PEM certificate; empty when it holds one.
std::string caFileProblem(std::string_view option, const std::string& path, const std::string& language);

// The problem with a file given as `option` that must be there to be read:
// missing, unreadable or a folder; empty when it can be read.
std::string readableFileProblem(std::string_view option, const std::string& path, const std::string& language);

// Whether reading a private key (or its passphrase) failed for a reason
// the command line can fix: the file missing or not a private key file,
// the passphrase file missing, or a sealed key with no way to ask for its
// passphrase.
bool isKeyUsageError(const error& err);

// Reports a failure to read the signing key: a usage error (exit 2) when
// isKeyUsageError says so, otherwise a failure (exit 1).
int failKey(const parsedArgs& args, std::string_view what, const error& err);

}  // namespace kestrova::tool
