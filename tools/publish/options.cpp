/*
 * Turns a command line into a call of one command and its exit code, and writes the help texts
 * from the same declarations. runTool answers the tool's own options and "help", looks the command
 * up in the table, has parseCommandLine check the remaining arguments against its commandSpec, and
 * only then calls its run function. Both the parser and helpText take their options from
 * allOptions, so an option declared once is accepted and documented alike. Misspelt options and
 * commands both go to nearest for a suggestion. A line that does not parse ends with exitUsage and
 * never reaches run.
 */
#include "options.h"

#include <algorithm>
#include <cstdlib>

#include "console.h"
#include "language/languages.h"
#include "report.h"
#include "launcher/release.h"

namespace kestrova::tool {

const optionSpec langOption{.name = "--lang",
                            .valueName = "ru|en",
                            .help = "language of the launcher's texts (default: the first of LC_ALL, LC_MESSAGES and "
                                    "LANG that is set; Russian when it starts with \"ru\", otherwise English)",
                            .choices = {"ru", "en"}};
const optionSpec helpOption{.name = "--help", .help = "show this help and exit (also: kestrova help COMMAND)"};

namespace {

const std::vector<std::string> noValues;

// Words of `text` laid out in lines of at most `width` columns, each line
// after the first indented by `indent` spaces. Blank lines in the text are
// kept as paragraph breaks.
std::string wrap(std::string_view text, std::size_t indent, std::size_t firstColumn, std::size_t width = 79) {
  // Walks the text word by word, keeping in `column` where the line in progress ends. firstColumn
  // is how far the caller's line already reaches before the text, so the first line breaks at the
  // same margin as the others.
  std::string out;
  std::size_t column = firstColumn;
  bool lineEmpty = true;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == '\n') {
      // One line feed is a space; two make a paragraph.
      if (at + 1 < text.size() && text[at + 1] == '\n') {
        out += "\n\n" + std::string(indent, ' ');
        column = indent;
        lineEmpty = true;
        at += 2;
        continue;
      }
      ++at;
      continue;
    }
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
    const std::string_view word = text.substr(at, end - at);
    // Columns count characters, not bytes (help texts may hold Cyrillic).
    const auto columns = static_cast<std::size_t>(
        std::count_if(word.begin(), word.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    // The 1 is the space before the word: with the line at column 74, a word of four columns ends
    // at 79 and stays, one of five would reach 80 and moves down. A word longer than a whole line
    // is not split, as an empty line takes it anyway.
    if (!lineEmpty && column + 1 + columns > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      lineEmpty = true;
    }
    if (!lineEmpty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += columns;
    lineEmpty = false;
    at = end;
  }
  return out;
}

std::string optionLabel(const optionSpec& o) {
  std::string label = o.name == "--help"        ? "-h, --help"
                      : !o.shortName.empty() ? std::string(o.shortName) + ", " + std::string(o.name)
                                             : std::string(o.name);
  if (!o.valueName.empty()) label += " " + std::string(o.valueName);
  return label;
}

std::string exitMeaning(int code) {
  switch (code) {
    case exitOk: return "success";
    case exitFailure: return "failure; the message on standard error says why";
    case exitUsage:
      return "wrong usage, found before anything is requested or written: an unknown option, a missing or extra "
             "operand, a value its option cannot take (a key, address or file that is not what it names; a sealed "
             "key with no terminal to ask for its passphrase on)";
    case exitOfflineReady:
      return "the server could not be reached (the cause is printed), but the folder matches its last verified "
             "catalog: the game can start offline";
    case exitCancelled: return "cancelled with Ctrl+C (or SIGTERM); an update that had begun to apply was rolled back";
    // A new exit code needs a case above and, for the tool's own help, a place in the list in
    // toolHelpText; without the case its line in the help has no text.
    default: return "";
  }
}

std::string usageLines(const commandSpec& c) {
  std::string out;
  bool first = true;
  for (std::string_view line : c.synopsis) {
    out += first ? "usage: kestrova " : "   or: kestrova ";
    out += std::string(c.name) + " " + std::string(line) + "\n";
    first = false;
  }
  return out;
}

// The pointers lead into c.options and the two shared constants, so they hold only while the spec
// is alive and its options unchanged. Their order is also the order of the help text.
std::vector<const optionSpec*> allOptions(const commandSpec& c) {
  std::vector<const optionSpec*> out;
  out.reserve(c.options.size() + 2);
  for (const optionSpec& o : c.options) out.push_back(&o);
  out.push_back(&langOption);
  out.push_back(&helpOption);
  return out;
}

// The language of the environment: the first of LC_ALL, LC_MESSAGES and
// LANG that is set and not empty.
std::string environmentLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    // The first variable that is set decides alone: with LC_ALL=C, a Russian LANG is not looked
    // at. An empty variable counts as unset.
    if (v != nullptr && *v != '\0') return std::string(languageOfLocale(v));
  }
  return "en";
}

}  // namespace

bool parsedArgs::has(std::string_view option) const { return options_.find(option) != options_.end(); }

std::string parsedArgs::value(std::string_view option, std::string fallback) const {
  auto found = options_.find(option);
  // A switch is stored with an empty list, so it gives the fallback here although has() is true.
  if (found == options_.end() || found->second.empty()) return fallback;
  return found->second.back();
}

const std::vector<std::string>& parsedArgs::values(std::string_view option) const {
  auto found = options_.find(option);
  return found == options_.end() ? noValues : found->second;
}

// Finds the candidate with the smallest distance; on a tie the earlier one stays. With no
// candidates the distance is still npos, which exceeds the allowance, and the result is empty.
std::string nearest(std::string_view word, const std::vector<std::string_view>& candidates) {
  std::string best;
  std::size_t bestDistance = std::string::npos;
  for (std::string_view c : candidates) {
    // Levenshtein distance, one row at a time.
    std::vector<std::size_t> row(c.size() + 1);
    for (std::size_t j = 0; j <= c.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= word.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= c.size(); ++j) {
        const std::size_t above = row[j];
        // Here row[j] still holds the previous row, row[j - 1] already this one, and `diagonal`
        // the previous row's value to the left, which has been overwritten. The three terms are a
        // character dropped from `word`, one added, and one replaced or kept.
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (word[i - 1] == c[j - 1] ? 0 : 1)});
        diagonal = above;
      }
    }
    std::size_t d = row[c.size()];
    // A word that starts a candidate is one keystroke from it whatever its length.
    // A word that starts a candidate, or that a candidate starts, is one
    // keystroke from it whatever the lengths ("--verb", "--pubkey").
    if (word.size() >= 5 && c.size() >= 5 && (c.starts_with(word) || word.starts_with(c))) {
      // The floor of five characters keeps a short beginning such as "--p" from counting as one
      // keystroke away from every option it starts. The minimum leaves an exact match at 0.
      d = std::min<std::size_t>(d, 1);
    }
    if (d < bestDistance) {
      bestDistance = d;
      best = std::string(c);
    }
  }
  // Two edits always pass, and longer words may be a third of their length off: "sgin" is two from
  // "sign" and near enough, while a word of twelve characters may differ by four.
  const std::size_t allowed = std::max<std::size_t>(2, word.size() / 3);
  return bestDistance <= allowed ? best : std::string();
}

// parsedArgs names this struct as its friend, so parsing is the one place outside the class that
// fills its private members.
struct parser {
  static parseOutcome parse(const commandSpec& command, const std::vector<std::string>& args) {
    parseOutcome out;
    out.args.command_ = &command;
    out.args.language_ = environmentLanguage();
    const std::vector<const optionSpec*> options = allOptions(command);
    auto usage = [&](std::string problem) {
      out.what = parseOutcome::kind::usage;
      out.problem = std::move(problem);
      return out;
    };
    bool onlyOperands = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (onlyOperands || a == "-" || !a.starts_with("-")) {
        out.args.operands_.push_back(a);
        continue;
      }
      if (a == "--") {
        onlyOperands = true;
        continue;
      }
      if (a == "-h") {
        // Parsing stops here, so help wins over whatever follows it on the line; an error before
        // it has already been returned.
        out.what = parseOutcome::kind::help;
        return out;
      }
      // A switch's one-letter form stands for its long name.
      auto letter = std::find_if(options.begin(), options.end(),
                                 [&](const optionSpec* o) { return !o->shortName.empty() && o->shortName == a; });
      // From here on a short form goes by its long name, so options_ has one key for both
      // spellings.
      std::string name = letter != options.end() ? std::string((*letter)->name) : a;
      std::string given;
      bool inline_ = false;
      if (const std::size_t eq = name.find('='); eq != std::string::npos) {
        given = name.substr(eq + 1);
        name.resize(eq);
        inline_ = true;
      }
      auto spec = std::find_if(options.begin(), options.end(), [&](const optionSpec* o) { return o->name == name; });
      if (spec == options.end()) {
        std::vector<std::string_view> names;
        names.reserve(options.size());
        for (const optionSpec* o : options) names.push_back(o->name);
        const std::string suggestion = nearest(name, names);
        return usage("unknown option " + name + (suggestion.empty() ? "" : "; did you mean " + suggestion + "?"));
      }
      const optionSpec& o = **spec;
      if (o.name == "--help") {
        out.what = parseOutcome::kind::help;
        return out;
      }
      if (o.valueName.empty()) {
        if (inline_) return usage(name + " takes no value");
        // The entry without values is what makes has() true for a switch.
        out.args.options_[name].clear();
        continue;
      }
      if (!inline_) {
        // An argument beginning with two dashes is taken for the next option, not for a value, so
        // "--lang --json" reports the missing value. Such a value has to be given as
        // --option=VALUE; one with a single dash, such as "-", is taken here.
        if (i + 1 >= args.size() || args[i + 1].starts_with("--")) {
          return usage(name + " needs a value (" + std::string(o.valueName) + ")");
        }
        given = args[++i];
      }
      // Catches "--option=" as well as an empty argument, so a stored value is never empty.
      if (given.empty()) return usage(name + " needs a value (" + std::string(o.valueName) + ")");
      if (!o.choices.empty() && std::find(o.choices.begin(), o.choices.end(), given) == o.choices.end()) {
        std::string allowed;
        for (std::size_t k = 0; k < o.choices.size(); ++k) {
          allowed += (k == 0 ? "" : k + 1 == o.choices.size() ? " or " : ", ") + std::string(o.choices[k]);
        }
        return usage(name + " takes " + allowed + ", not \"" + given + "\"");
      }
      std::vector<std::string>& slot = out.args.options_[name];
      // A plain option given twice keeps its last value; a repeatable one collects them in order.
      if (!o.repeatable) slot.clear();
      slot.push_back(given);
    }
    if (out.args.has("--lang")) out.args.language_ = out.args.value("--lang");
    // Checked only when the whole line is read, so a request for help is answered even when a
    // required option is missing.
    for (const optionSpec* o : options) {
      if (o->required && !out.args.has(o->name)) return usage(std::string(o->name) + " is required");
    }
    const std::size_t n = out.args.operands_.size();
    if (n < command.minOperands) return usage("missing operand");
    if (n > command.maxOperands) {
      return usage("unexpected operand \"" + out.args.operands_[command.maxOperands] + "\"");
    }
    return out;
  }
};

parseOutcome parseCommandLine(const commandSpec& command, const std::vector<std::string>& args) {
  return parser::parse(command, args);
}

const commandSpec* findCommand(std::string_view name) {
  for (const commandSpec& c : commandTable()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string helpText(const commandSpec& c, bool inManual) {
  std::string out = usageLines(c) + "\n";
  // In the manual each command is a section of its own, and its options a
  // part of that section rather than the page's OPTIONS.
  out += wrap(c.description, 0, 0) + (inManual ? "\n\nOptions of kestrova " + std::string(c.name) + ":\n" : "\n\nOptions:\n");
  for (const optionSpec* o : allOptions(c)) {
    std::string label = "  " + optionLabel(*o);
    std::string help(o->help);
    if (o->repeatable) help += " (may be given more than once)";
    // Two spaces at least between an option and its help: help2man and
    // readers take one space for part of the option.
    if (label.size() > 24) {
      // The help starts at column 26 in both cases: a label of 24 columns is followed by two
      // spaces, one of 25 gets a line to itself.
      out += label + "\n" + std::string(26, ' ');
    } else {
      out += label + std::string(26 - label.size(), ' ');
    }
    out += wrap(help, 26, 26) + "\n";
  }
  out += "\n" + wrap("Options take their value as --option VALUE or --option=VALUE; -- ends the options.", 0, 0) + "\n";
  out += "\nExit status:\n";
  for (int code : c.exitCodes) {
    std::string label = "  " + std::to_string(code);
    // The field is seven wide and the subtraction unsigned, so the label must not exceed it: "
    // 130" has five characters and leaves two spaces.
    out += label + std::string(7 - label.size(), ' ') + wrap(exitMeaning(code), 7, 7) + "\n";
  }
  return out;
}

std::string toolHelpText(bool everything) {
  std::string out = "usage: kestrova COMMAND [OPTIONS] [OPERANDS]\n";
  out += "   or: kestrova help COMMAND | kestrova COMMAND --help | kestrova -V | kestrova --version\n\n";
  out += wrap(
             "The operators' tool of the Kestrova Duskmoore launcher: signing keys, signed patch catalogs with "
             "their content store, launcher releases, and checks of published trees and game folders exactly as "
             "the launcher makes them.",
             0, 0) +
         "\n\nCommands:\n";
  for (const commandSpec& c : commandTable()) {
    std::string label = "  " + std::string(c.name);
    // A command name may have at most ten characters, since the label with its two leading spaces
    // must fit in twelve; the unsigned subtraction would otherwise wrap to a huge count.
    out += label + std::string(12 - label.size(), ' ') + wrap(c.summary, 12, 12) + "\n";
  }
  out += "\nOptions:\n";
  out += "  -h, --help              show this help and exit\n";
  out += "  -V, --version           show the version and the commit it was built from, and exit\n";
  out += "\nExit status:\n";
  for (int code : {exitOk, exitFailure, exitUsage, exitOfflineReady, exitCancelled}) {
    std::string label = "  " + std::to_string(code);
    out += label + std::string(7 - label.size(), ' ') + wrap(exitMeaning(code), 7, 7) + "\n";
  }
  out += "\n" + wrap("Each command's options: kestrova COMMAND --help.", 0, 0) + "\n";
  if (everything) {
    for (const commandSpec& c : commandTable()) {
      out += "\n*kestrova " + std::string(c.name) + "*\n";
      out += helpText(c, true);
    }
  }
  return out;
}

int runTool(const std::vector<std::string>& args) {
  if (args.empty()) {
    printText(stderr, toolHelpText(false));
    return exitUsage;
  }
  const std::string& first = args[0];
  if (first == "--help" || first == "-h") {
    printText(stdout, toolHelpText(false));
    return exitOk;
  }
  if (first == "--help-all") {
    printText(stdout, toolHelpText(true));
    return exitOk;
  }
  if (first == "--version" || first == "-V") {
    printText(stdout, versionText());
    return exitOk;
  }
  std::vector<std::string_view> names;
  names.reserve(commandTable().size() + 1);
  for (const commandSpec& c : commandTable()) names.push_back(c.name);
  names.emplace_back("help");
  auto unknown = [&](const std::string& name) {
    const std::string suggestion = nearest(name, names);
    printText(stderr, "kestrova: unknown command \"" + name + "\"" +
                          (suggestion.empty() ? "" : "; did you mean " + suggestion + "?") +
                          "\nTry 'kestrova --help' for the list of commands.\n");
    return exitUsage;
  };
  if (first == "help") {
    if (args.size() == 1) {
      printText(stdout, toolHelpText(false));
      return exitOk;
    }
    const commandSpec* c = findCommand(args[1]);
    if (c == nullptr || args.size() > 2) return unknown(args.size() > 2 ? args[2] : args[1]);
    printText(stdout, helpText(*c));
    return exitOk;
  }
  if (first.starts_with("-")) {
    printText(stderr, "kestrova: unknown option " + first + "; the command comes first\nTry 'kestrova --help'.\n");
    return exitUsage;
  }
  const commandSpec* c = findCommand(first);
  if (c == nullptr) return unknown(first);
  parseOutcome parsed = parseCommandLine(*c, std::vector<std::string>(args.begin() + 1, args.end()));
  switch (parsed.what) {
    case parseOutcome::kind::help: printText(stdout, helpText(*c)); return exitOk;
    case parseOutcome::kind::usage: return usageError(*c, parsed.problem);
    case parseOutcome::kind::run: break;
  }
  // Started before run, so the report is active while the command works. A command that does not
  // declare --json cannot get here with it, since the parser refuses unknown options.
  if (parsed.args.has("--json")) runReport::current().begin(c->name);
  const int code = c->run(parsed.args);
  // The report includes the exit code, which is why it is printed only after run has returned;
  // wrong usage gets no report line.
  if (runReport::current().active() && code != exitUsage) printLine(stdout, runReport::current().str(code));
  return code;
}

int usageError(const commandSpec& c, const std::string& problem) {
  printText(stderr, "kestrova " + std::string(c.name) + ": " + problem + "\n" + usageLines(c) + "Try 'kestrova " +
                        std::string(c.name) + " --help'.\n");
  return exitUsage;
}

}  // namespace kestrova::tool
