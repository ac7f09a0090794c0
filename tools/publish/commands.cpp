/*
 * Holds the options that several commands share and gathers the commands' specs into one table.
 * The table is filled by calling each command's function, and such a function may read the shared
 * options, as verifyCommand does with pubOption and quietOption, so these must be initialized
 * before commandTable is first called.
 */
#include "command.h"

namespace kestrova::tool {

const optionSpec pubOption{.name = "--pub",
                           .valueName = "KEY",
                           .help = "the verification key: its 64 hexadecimal digits, or a file holding them (what "
                                   "keygen printed); never the private key file",
                           .required = true};
const optionSpec quietOption{.name = "--quiet",
                             .help = "no progress line, and nothing on standard output when all is well; problems "
                                     "still go to standard error, and the exit status says how it ended",
                             .shortName = "-q"};
const optionSpec keyOption{.name = "--key",
                           .valueName = "FILE",
                           .help = "the private signing key file (sealed keys ask for their passphrase)",
                           .required = true};
const optionSpec passphraseFileOption{
    .name = "--passphrase-file",
    .valueName = "FILE",
    .help = "read the key's passphrase from FILE (without one final line feed) instead of the terminal"};

const std::vector<commandSpec>& commandTable() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and later calls build nothing.
  static const std::vector<commandSpec> table = {keygenCommand(),  rekeyCommand(), signCommand(),
                                                 publishCommand(), releaseCommand(), checkCommand(),
                                                 verifyCommand(),  updateCommand()};
  return table;
}

}  // namespace kestrova::tool
