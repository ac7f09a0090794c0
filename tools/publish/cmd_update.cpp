// kestrova update: one update run of a client folder against a given server
// and key, exactly as the launcher makes it, with its progress.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "arguments.h"
#include "client.h"
#include "command.h"
#include "console.h"
#include "core/envelope.h"
#include "core/client_rules.h"
#include "platform/http.h"
#include "core/json_record.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "keyfile.h"
#include "report.h"
#include "language/format.h"
#include "language/messages.h"
#include "links/settings.h"
#include "update/run.h"
#include "update/server.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kestrova::tool {
namespace {

std::atomic<bool> interrupted{false};

#ifdef _WIN32
BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  interrupted = true;
  return TRUE;
}
#else
extern "C" void onInterrupt(int) { interrupted = true; }
#endif

// Ctrl+C only asks the run to stop: a run that has begun to apply rolls back
// before it returns, so the process must not end on the signal itself.
void catchInterrupt() {
#ifdef _WIN32
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
}

std::string withSlash(std::string url) {
  if (!url.empty() && url.back() != '/') url += '/';
  return url;
}

// A bar of `width` cells filled in proportion to done / total, and the
// percentage.
std::string bar(std::int64_t done, std::int64_t total, int width = 24) {
  const std::int64_t shown = std::clamp<std::int64_t>(done, 0, std::max<std::int64_t>(total, 0));
  const int filled = total > 0 ? static_cast<int>(shown * width / total) : 0;
  const int percent = total > 0 ? static_cast<int>(shown * 100 / total) : 0;
  return "[" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(width - filled), '-') + "]" + formatf(" %d%%", percent);
}

std::string progressDetail(const updateProgress& p) {
  if (p.Phase == "scan") return bar(p.Checked, p.Total) + formatf("  %d/%d  %s", p.Checked, p.Total, p.Path);
  if (p.Phase == "download") {
    const double elapsed = std::chrono::duration<double>(std::chrono::system_clock::now() - p.Started).count();
    const double speed = elapsed > 0 ? static_cast<double>(p.Received) / elapsed : 0;
    std::string left = "--";
    if (speed > 0 && p.Bytes >= p.Received) {
      left = durationText(std::chrono::seconds(static_cast<long long>(static_cast<double>(p.Bytes - p.Received) / speed)));
    }
    return bar(p.Received, p.Bytes) + "  " + byteText(p.Received) + " / " + byteText(p.Bytes) + "  " +
           byteText(static_cast<std::int64_t>(speed)) + "/s  " + left + " left  " + p.Path;
  }
  if (p.Phase == "apply") return bar(p.Updated, p.Pending) + formatf("  %d/%d  %s", p.Updated, p.Pending, p.Path);
  return p.Path;
}

// One progress record as a JSON object on one line; "started" is the
// download's start in milliseconds since 1970 (0 before it began).
std::string progressJSON(const updateProgress& p) {
  const long long started =
      std::chrono::duration_cast<std::chrono::milliseconds>(p.Started.time_since_epoch()).count();
  return json::objectWriter()
      .integer("schema", reportSchema)
      .text("phase", p.Phase)
      .text("path", p.Path)
      .integer("checked", p.Checked)
      .integer("total", p.Total)
      .integer("updated", p.Updated)
      .integer("pending", p.Pending)
      .integer("received", p.Received)
      .integer("bytes", p.Bytes)
      .integer("started", started)
      .str();
}

// What the run changed: each path of an "apply" record, and whether a file
// was there before it was worked on.
struct changeTally {
  std::map<std::string, bool> existedBefore;
  std::int64_t received = 0;

  void note(const std::string& root, const updateProgress& p) {
    if (p.Phase == "download" || p.Phase == "apply" || p.Phase == "finish") received = std::max(received, p.Received);
    if (p.Phase != "apply" || p.Path.empty() || existedBefore.count(p.Path) != 0) return;
    existedBefore[p.Path] = !platform::lstatEntry(full(root, p.Path)).err;
  }

  struct counts {
    int created = 0, replaced = 0, removed = 0;
  };
  // Files the run created, replaced and removed, judged by what is there now.
  counts changed(const std::string& root) const {
    counts c;
    for (const auto& [path, before] : existedBefore) {
      const bool now = !platform::lstatEntry(full(root, path)).err;
      if (!now) {
        ++c.removed;
      } else if (before) {
        ++c.replaced;
      } else {
        ++c.created;
      }
    }
    return c;
  }

  std::string summary(const std::string& root, std::chrono::seconds took) const {
    const counts c = changed(root);
    return formatf("%d created, %d replaced, %d removed, %s downloaded, %s", c.created, c.replaced, c.removed,
                   byteText(received), durationText(took));
  }
};

struct outcome {
  int code;
  std::string name;
};

long wholeSeconds(std::chrono::milliseconds limit) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

int update(const parsedArgs& args) {
  const std::string& lang = args.language();
  const bool json = args.value("--progress") == "json";
  // The line is drawn on a terminal only; its text is made only then (the
  // callback comes with every chunk of a download).
  const bool drawn = !json && args.value("--progress") != "none";

  // Every option is checked before the first request.
  std::string problem;
  options opts;
  opts.verificationKey = publicKeyArg(args, problem);
  if (!problem.empty()) return usageError(args.command(), problem);
  if (args.has("--ca")) {
    opts.http.caFile = args.value("--ca");
    problem = caFileProblem("--ca", opts.http.caFile, lang);
    if (!problem.empty()) return usageError(args.command(), problem);
  }
  if (args.has("--connect-limit")) {
    // Whole seconds, within the overall limit of a request.
    const std::string text = args.value("--connect-limit");
    long seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    const long most = wholeSeconds(requestLimit);
    if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > most) {
      return usageError(args.command(), "--connect-limit takes whole seconds from 1 to " + std::to_string(most) +
                                            ", not \"" + text + "\"");
    }
    opts.http.limits.connect = std::chrono::seconds(seconds);
  }

  // --base is the website (the catalog lies below downloads/duskmoore-update/),
  // or that update folder itself.
  constexpr std::string_view updateFolder = "downloads/duskmoore-update/";
  std::string site = withSlash(args.value("--base"));
  problem = httpsProblem("--base", args.value("--base"), lang);
  if (!problem.empty()) return usageError(args.command(), problem);
  if (site.ends_with(updateFolder)) site.resize(site.size() - updateFolder.size());
  // "none": objects come from the origin alone (a CDN that is the origin's
  // own downloads folder is no mirror).
  const std::string cdn = args.value("--cdn");
  if (!cdn.empty() && cdn != "none") {
    problem = httpsProblem("--cdn", cdn, lang);
    if (!problem.empty()) return usageError(args.command(), problem);
  }
  setEndpoints(opts, site, cdn == "none" ? site + "downloads/" : cdn);
  const std::string updateBase = site + std::string(updateFolder);

  auto exe = clientExecutable(args.operands()[0]);
  if (exe.err) return fail(args, args.operands()[0], exe.err);
  const std::string root = clientRootOf(exe.value);

  catchInterrupt();
  auto run = withCancel(context::background());
  // Ctrl+C only sets a flag (nothing else is safe in a signal handler); the
  // watcher looks at it every 20 ms and is woken at once when the run ends.
  std::mutex watch;
  std::condition_variable runEnded;
  bool finished = false;
  std::thread watcher([&] {
    std::unique_lock lock(watch);
    while (!finished) {
      if (interrupted) {
        run.cancel();
        return;
      }
      runEnded.wait_for(lock, std::chrono::milliseconds(20));
    }
  });

  changeTally tally;
  const auto started = std::chrono::steady_clock::now();
  error result;
  {
    progressLine line(stderr);
    result = updateClient(run.ctx, updateBase, exe.value, opts, [&](const updateProgress& p) {
      tally.note(root, p);
      if (json) {
        printLine(stdout, progressJSON(p));
      } else if (drawn && line.enabled()) {
        line.show(p.Phase, progressDetail(p));
      }
    });
  }
  {
    std::lock_guard lock(watch);
    finished = true;
  }
  runEnded.notify_all();
  watcher.join();
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);

  outcome o{exitOk, "ready"};
  std::string status;
  if (!result) {
    status = text(lang, "Клиент готов к запуску") + ": " + tally.summary(root, took);
  } else if (isContextError(result)) {
    o = {exitCancelled, "cancelled"};
    status = text(lang, "Обновление отменено");
  } else if (is(result, errOfflineReady)) {
    o = {exitOfflineReady, "offline"};
    status = text(lang, "Локальный патч проверен") + ". " +
             text(lang, "Нет связи с сервером. Целостность патча проверена; актуальность в сети не подтверждена.");
  } else {
    o = {exitFailure, "failed"};
    status = failureText(lang, "Не удалось обновить клиент.\n", result);
  }
  const std::string cause = result && o.code != exitCancelled ? errorText(lang, result) : std::string();
  if (o.code == exitOk && interrupted) {
    // Ctrl+C that came once the update was committed: it was finished.
    printLine(stderr, text(lang, "Прерывание пришло после фиксации обновления: оно завершено и проверено."));
  }
  if (o.code == exitCancelled) {
    if (const auto* rolledBack = as<rolledBackError>(result); rolledBack != nullptr) {
      // The apply had begun: say what the folder is now, and where the
      // previous files and the downloads went.
      printLine(stderr, formatf(text(lang, rolledBack->restored()
                                               ? "Папка клиента такая же, как до обновления. Архив транзакции: %s"
                                               : "Папка клиента возвращена к прежнему состоянию не полностью. Архив транзакции: %s"),
                                rolledBack->archive()));
      if (!rolledBack->restored()) printLine(stderr, errorText(lang, result));
      printLine(stderr, text(lang, "Скачанные файлы сохранены для следующего запуска."));
    }
  }
  if (json) {
    // Only a finished run changed files; after a failure the counts are 0.
    const changeTally::counts c = o.code == exitOk ? tally.changed(root) : changeTally::counts{};
    printLine(stdout, json::objectWriter()
                          .integer("schema", reportSchema)
                          .text("result", o.name)
                          .integer("exit", o.code)
                          .text("message", status)
                          .text("cause", cause)
                          .integer("created", c.created)
                          .integer("replaced", c.replaced)
                          .integer("removed", c.removed)
                          .integer("received", tally.received)
                          .integer("seconds", took.count())
                          .str());
    return o.code;
  }
  if (o.code == exitFailure) {
    if (is(result, errNotClientRoot)) return failFolder(args, root, text(lang, "Не удалось обновить клиент.\n"), result);
    return fail(args, status);
  }
  printLine(stdout, status);

  // The offline outcome is not a failure, but its cause is what the
  // operator has to act on.
  if (o.code == exitOfflineReady) fail(args, cause);
  return o.code;
}

const std::string& cdnHelp() {
  static const std::string help = std::string("the CDN that content objects and launcher builds are asked from first, "
                                              "before the origin; default: the built-in https://") +
                                  settings::cdnHost + "/; none: ask the origin only";
  return help;
}

const std::string& connectLimitHelp() {
  static const std::string help = "the time each connection and its TLS handshake may take, 1 to " +
                                  std::to_string(wholeSeconds(requestLimit)) + " seconds. Default: the launcher's " +
                                  std::to_string(wholeSeconds(httpTimeLimits{}.connect)) +
                                  "; more for a machine too slow or busy for that, such as one running the tool "
                                  "under valgrind";
  return help;
}

}  // namespace

commandSpec updateCommand() {
  return {.name = "update",
          .summary = "one update run of a game folder, exactly as the launcher makes it",
          .synopsis = {"--pub KEY --base URL [--cdn URL|none] [--ca FILE] [--connect-limit SECONDS] "
                       "[--progress json|none] GAME_ROOT"},
          .description =
              "Runs one update of GAME_ROOT (the client folder, or its L2.exe; a relative path is taken from the "
              "current folder) as the launcher's \"Check and update\" does: recovery of an interrupted update, the "
              "signed catalog from URL checked against KEY, the scan, download (CDN first, then the origin), apply "
              "with backups, and the verified catalog. Ctrl+C cancels; an update that had begun to apply is rolled "
              "back before the command ends.\n\n"
              "On a terminal a progress bar with percentage and time remaining is drawn on standard error; at the "
              "end a summary (files created, replaced, removed, bytes downloaded, time) goes to standard output. "
              "When the server cannot be reached but the folder matches its last verified catalog, the offline "
              "outcome is printed with its cause (exit 3).",
          .options = {pubOption,
                      {.name = "--base",
                       .valueName = "URL",
                       .help = "the website (https://SITE/), or its downloads/duskmoore-update/ folder",
                       .required = true},
                      {.name = "--cdn", .valueName = "URL", .help = cdnHelp()},
                      {.name = "--ca",
                       .valueName = "FILE",
                       .help = "trust the CA certificates in FILE (PEM) instead of the system's"},
                      {.name = "--connect-limit",
                       .valueName = "SECONDS",
                       .help = connectLimitHelp()},
                      {.name = "--progress",
                       .valueName = "FORMAT",
                       .help = "json: one JSON object per progress record on standard output (schema, phase, "
                               "path, checked, total, updated, pending, received, bytes, started in ms since 1970), "
                               "and a last object with schema, result, exit, message, cause and the numbers created, "
                               "replaced, removed, received and seconds; schema is 1 and changes only when a member "
                               "changes meaning or goes away. none: no progress at all. Default: a bar on standard "
                               "error when it is a terminal",
                       .choices = {"json", "none"}}},
          .minOperands = 1,
          .maxOperands = 1,
          .exitCodes = {exitOk, exitFailure, exitUsage, exitOfflineReady, exitCancelled},
          .run = update};
}

}  // namespace kestrova::tool
