/*
 * Gathers what a command finds and renders it as one JSON object. Summary members are stored as
 * closures that replay into a writer when str() runs, so they appear in the order they were added.
 * failAt and warn choose between this report and plain text, depending on whether begin() was
 * called before them.
 */
#include "report.h"

#include "console.h"
#include "options.h"

namespace kestrova::tool {

const optionSpec jsonOption{.name = "--json",
                            .help = "write the summary and every problem as one JSON object on standard output "
                                    "(schema 1: schema, command, exit, result, the summary's members, problems with "
                                    "message and path) instead of text; usage errors stay text on standard error"};

// Built on first use and shared by all callers in the process.
runReport& runReport::current() {
  static runReport report;
  return report;
}

void runReport::begin(std::string_view command) {
  active_ = true;
  command_ = std::string(command);
}

void runReport::problem(std::string message, std::string path) {
  problems_.push_back({std::move(message), std::move(path)});
}

void runReport::warning(std::string message) { warnings_.push_back(std::move(message)); }

runReport& runReport::text(std::string_view key, std::string_view value) {
  // Key and value are copied, because the views may no longer be valid when str() runs.
  fields_.emplace_back([k = std::string(key), v = std::string(value)](json::objectWriter& w) { w.text(k, v); });
  return *this;
}

runReport& runReport::integer(std::string_view key, std::int64_t value) {
  fields_.emplace_back([k = std::string(key), value](json::objectWriter& w) { w.integer(k, value); });
  return *this;
}

runReport& runReport::record(std::string_view key, const json::objectWriter& inner) {
  // Holds `inner` as it is now; members added to it afterwards do not show up.
  fields_.emplace_back([k = std::string(key), inner](json::objectWriter& w) { w.record(k, inner); });
  return *this;
}

std::string runReport::str(int exitCode) const {
  json::objectWriter out;
  out.integer("schema", reportSchema)
      .text("command", command_)
      .integer("exit", exitCode)
      .text("result", exitCode == exitOk ? "ok" : "failed");
  for (const auto& field : fields_) field(out);
  // "warnings" is left out when there are none, while "problems" is written even as an empty list.
  if (!warnings_.empty()) {
    out.list("warnings", warnings_, [](json::objectWriter& w, const std::string& text) { w.text("message", text); });
  }
  out.list("problems", problems_, [](json::objectWriter& w, const problemEntry& p) {
    w.text("message", p.message);
    if (!p.path.empty()) w.text("path", p.path);
  });
  return out.str();
}

int failAt(const parsedArgs& args, std::string_view message, std::string_view path) {
  if (!runReport::current().active()) return fail(args, message);
  runReport::current().problem(std::string(message), std::string(path));
  return exitFailure;
}

// Does not touch the exit code, from which alone "result" is derived: a command with warnings that
// ends with exitOk still reports "ok".
void warn(const parsedArgs& args, std::string_view message) {
  if (runReport::current().active()) {
    runReport::current().warning(std::string(message));
    return;
  }
  printLine(stderr, "kestrova " + std::string(args.command().name) + ": warning: " + std::string(message));
}

}  // namespace kestrova::tool
