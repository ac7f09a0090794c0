// The kestrova tool's commands: each command file defines one commandSpec
// (its options, help and run function); commands.cpp lists them.
#pragma once

#include "options.h"

namespace kestrova::tool {

commandSpec keygenCommand();
commandSpec rekeyCommand();
commandSpec signCommand();
commandSpec publishCommand();
commandSpec releaseCommand();
commandSpec checkCommand();
commandSpec verifyCommand();
commandSpec updateCommand();

// Options several commands share.
extern const optionSpec pubOption;
extern const optionSpec keyOption;
extern const optionSpec passphraseFileOption;
extern const optionSpec quietOption;

}  // namespace kestrova::tool
