// The command line of the kestrova tool: one table of commands, each with
// its options declared once, and one parser for all of them. The same
// declarations produce each command's --help text (and so the manual page).
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::tool {

// Exit codes shared by every command.
inline constexpr int exitOk = 0;
inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;
inline constexpr int exitOfflineReady = 3;
inline constexpr int exitCancelled = 130;

struct optionSpec {
  std::string_view name;       // "--pub"
  std::string_view valueName;  // "KEY"; empty for a switch
  std::string_view help;       // what it does, for --help
  bool repeatable = false;     // may be given more than once
  std::vector<std::string_view> choices = {};  // the only values allowed, when not empty
  bool required = false;
  std::string_view shortName = {};  // "-q": a switch's one-letter form
};

class parsedArgs;

struct commandSpec {
  std::string_view name;
  std::string_view summary;   // one line for "kestrova help"
  std::vector<std::string_view> synopsis;  // usage lines after "kestrova NAME "
  std::string_view description;            // paragraphs separated by blank lines
  std::vector<optionSpec> options;
  std::size_t minOperands = 0;
  std::size_t maxOperands = 0;
  std::vector<int> exitCodes;  // which of the shared codes this command uses
  int (*run)(const parsedArgs&) = nullptr;
};

// The values of one command line, after parsing against a commandSpec.
class parsedArgs {
 public:
  bool has(std::string_view option) const;
  // The last value given, or `fallback`.
  std::string value(std::string_view option, std::string fallback = {}) const;
  const std::vector<std::string>& values(std::string_view option) const;
  const std::vector<std::string>& operands() const { return operands_; }
  // The language of launcher texts: --lang, else LC_ALL, LC_MESSAGES, LANG.
  const std::string& language() const { return language_; }
  const commandSpec& command() const { return *command_; }

 private:
  friend struct parser;
  const commandSpec* command_ = nullptr;
  std::map<std::string, std::vector<std::string>, std::less<>> options_;
  std::vector<std::string> operands_;
  std::string language_;
};

// The options every command takes.
extern const optionSpec langOption;
extern const optionSpec helpOption;

// What parsing a command line came to.
struct parseOutcome {
  enum class kind { run, help, usage } what = kind::run;
  parsedArgs args;
  std::string problem;  // for kind::usage
};
parseOutcome parseCommandLine(const commandSpec& command, const std::vector<std::string>& args);

// The nearest of `candidates` to `word` by edit distance, or empty when none
// is near enough to be a likely typing error.
std::string nearest(std::string_view word, const std::vector<std::string_view>& candidates);

// The explicit table of commands, in the order "kestrova help" lists them.
const std::vector<commandSpec>& commandTable();
const commandSpec* findCommand(std::string_view name);

// The help of one command: usage, description, options, exit status.
std::string helpText(const commandSpec& command, bool inManual = false);
// The help of the tool as a whole; with `everything`, each command's in full.
std::string toolHelpText(bool everything);
std::string versionText();

// Prints the problem and the command's usage on standard error; returns exitUsage.
int usageError(const commandSpec& command, const std::string& problem);

// Runs one whole command line (without the program name) and returns the
// exit code.
int runTool(const std::vector<std::string>& args);

}  // namespace kestrova::tool
