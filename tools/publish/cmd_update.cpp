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
#include "update/mismatch.h"
#include "update/server.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kestrova::tool {
namespace {

// Runs one client update in the foreground and reports it as a bar, JSON lines or a final summary.
// An interrupt only sets this flag; a watcher thread turns it into a cancelled context, and
// updateClient returns through its normal path. Progress records go through one callback, which
// feeds the change tally first and the chosen display second. When the run has returned, the
// watcher is joined and the error is mapped to an exit code, a name and a message. The flag is
// never reset, so the process is good for one run.
std::atomic<bool> interrupted{false};

#ifdef _WIN32
// Windows calls this on a thread of its own, hence the atomic flag. TRUE stops the default
// handling, which would end the process. FALSE for other events, such as closing the console,
// leaves them to the next handler.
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
  // The empty braces zero sa_flags, so SA_RESTART is not set and a blocking system call may return
  // early with EINTR. SIGTERM is handled like Ctrl+C, so a polite kill gets the same rollback.
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
}

// Later code joins URLs by plain concatenation and compares with a folder name that ends in a
// slash, so the slash must be there. An empty text stays empty and does not become "/".
std::string withSlash(std::string url) {
  if (!url.empty() && url.back() != '/') url += '/';
  return url;
}

// What the line shows of a record: the bar follows the files of the scan
// and the apply, and the bytes of the download.
progressParts progressView(const updateProgress& p) {
  progressParts parts{.phase = p.Phase, .path = p.Path};
  if (p.Phase == "scan" || p.Phase == "apply") {
    parts.measured = true;
    parts.done = p.Phase == "scan" ? p.Checked : p.Updated;
    parts.total = p.Phase == "scan" ? p.Total : p.Pending;
    parts.counts = formatf("%d/%d", static_cast<long long>(parts.done), static_cast<long long>(parts.total));
  } else if (p.Phase == "download") {
    // The speed is that of the bytes this run brought; a resumed prefix
    // came from the disk at once.
    const double elapsed = std::chrono::duration<double>(std::chrono::system_clock::now() - p.Started).count();
    const double speed = elapsed > 0 ? static_cast<double>(p.Received - p.Resumed) / elapsed : 0;
    std::string left = "--";
    if (speed > 0 && p.Bytes >= p.Received) {
      left = durationText(std::chrono::seconds(static_cast<long long>(static_cast<double>(p.Bytes - p.Received) / speed)));
    }
    parts.measured = true;
    parts.done = p.Received;
    parts.total = p.Bytes;
    parts.counts = byteText(p.Received) + " / " + byteText(p.Bytes) + "  " +
                   byteText(static_cast<std::int64_t>(speed)) + "/s  " + left + " left";
  }
  return parts;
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
  std::int64_t resumed = 0;

  void note(const std::string& root, const updateProgress& p) {
    if (p.Phase == "download" || p.Phase == "apply" || p.Phase == "finish") {
      received = std::max(received, p.Received);
      resumed = std::max(resumed, p.Resumed);
    }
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
    // What this run brought; what an earlier one left in the partial
    // store is said apart.
    std::string bytes = byteText(received - resumed) + " downloaded";
    if (resumed > 0) bytes += ", " + byteText(resumed) + " resumed from an earlier run";
    return formatf("%d created, %d replaced, %d removed, %s, %s", c.created, c.replaced, c.removed, bytes,
                   durationText(took));
  }
};

// The CDN's failures of a run, told by the downloads as they leave it for
// the origin (several at once).
struct cdnFailures {
  std::mutex mu;
  std::string mirror;  // the first object's CDN address
  error first;
  int count = 0;

  void note(const std::string& url, const error& why) {
    std::lock_guard lock(mu);
    if (count++ == 0) {
      mirror = url;
      first = why;
    }
  }
};

// "host:port" of an https address, or the address itself.
std::string hostOf(const std::string& url) {
  result<requestTarget> t = parseRequestURL(url);
  if (t.err) return url;
  const bool ipv6 = t.value.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + t.value.host + "]" : t.value.host) + ":" + std::to_string(t.value.port);
}

// Lines that say more than the launcher's text of the outcome: which
// server sent bytes that failed their digest, what the CDN failed with,
// and how a private CA is trusted.
std::vector<std::string> moreAbout(const parsedArgs& args, const error& result, cdnFailures& cdn) {
  const std::string& lang = args.language();
  std::vector<std::string> lines;
  if (const auto* m = as<objectMismatchValue>(result)) {
    lines.push_back(std::string(m->fromCdn() ? "the CDN " : "the origin ") + hostOf(m->url()) + " sent these bytes (" +
                    m->url() + "): SHA-256 expected " + m->expected() + ", received " + m->received());
  }
  std::lock_guard lock(cdn.mu);
  // The offline outcome keeps its cause as text only; a refused
  // certificate is known there by the transport's words for it.
  bool tls = isTlsFailure(result) ||
             (is(result, errOfflineReady) && errorText("en", result).find("certificate") != std::string::npos);
  if (cdn.count > 0) {
    std::string line = "the CDN " + hostOf(cdn.mirror) + " failed, and the origin was asked instead: " +
                       errorText(lang, cdn.first) + " (" + cdn.mirror + ")";
    if (cdn.count > 1) line += formatf("; %d objects left the CDN", static_cast<long long>(cdn.count));
    lines.push_back(line);
    tls = tls || isTlsFailure(cdn.first);
  }
  if (tls && !args.has("--ca")) {
    lines.emplace_back("a server whose certificate comes from a private CA is trusted with --ca FILE (that CA's "
                       "certificate, PEM)");
  }
  return lines;
}

struct outcome {
  int code;
  std::string name;
};

// Fractions are cut off, so 2500 ms gives 2.
long wholeSeconds(std::chrono::milliseconds limit) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

int update(const parsedArgs& args) {
  const std::string& lang = args.language();
  const bool json = args.value("--progress") == "json";
  // The line is drawn on a terminal only; its text is made only then (the
  // callback comes with every chunk of a download).
  const bool quiet = args.has("--quiet");
  const bool drawn = !json && !quiet && args.value("--progress") != "none";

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
  if (exe.err) return fail(args, "", exe.err);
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

  cdnFailures cdnFailed;
  opts.cdnFallback = [&cdnFailed](const std::string& mirror, const error& why) { cdnFailed.note(mirror, why); };
  changeTally tally;
  const auto started = std::chrono::steady_clock::now();
  error result;
  {
    progressLine line(stderr, drawn);
    result = updateClient(run.ctx, updateBase, exe.value, opts, [&](const updateProgress& p) {
      tally.note(root, p);
      if (json) {
        printLine(stdout, progressJSON(p));
      } else if (line.enabled()) {
        line.show(progressView(p));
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
  std::string cause = result && o.code != exitCancelled ? errorText(lang, result) : std::string();
  // The offline outcome's own text is said on standard output; the cause
  // is the failure it wraps.
  if (const std::string offline = errorText(lang, errOfflineReady) + ": ";
      o.code == exitOfflineReady && cause.starts_with(offline)) {
    cause.erase(0, offline.size());
  }
  const std::vector<std::string> more = o.code == exitCancelled ? std::vector<std::string>() : moreAbout(args, result, cdnFailed);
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
                          .integer("received", tally.received - tally.resumed)
                          .integer("resumed", tally.resumed)
                          .integer("seconds", took.count())
                          .str());
    return o.code;
  }
  if (o.code == exitFailure) {
    if (is(result, errNotClientRoot)) return failFolder(args, root, text(lang, "Не удалось обновить клиент.\n"), result);
    fail(args, status);
    for (const std::string& line : more) fail(args, line);
    return exitFailure;
  }
  if (!quiet) printLine(stdout, status);

  // The offline outcome is not a failure, but its cause is what the
  // operator has to act on; so is a CDN that failed.
  if (o.code == exitOfflineReady) fail(args, cause);
  for (const std::string& line : more) fail(args, line);
  return o.code;
}

// The text is built once and lives until the program ends, so a help field that only refers to it
// stays valid.
const std::string& cdnHelp() {
  static const std::string help = std::string("the CDN that content objects and launcher builds are asked from first, "
                                              "before the origin; default: the built-in https://") +
                                  settings::cdnHost + "/; none: ask the origin only";
  return help;
}

// The numbers come from the limits themselves, and the upper one is the same expression that
// update checks against, so help and check cannot drift apart.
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
                       "[--progress json|none] [-q] GAME_ROOT"},
          .description =
              "Runs one update of GAME_ROOT (the client folder, or its L2.exe; a relative path is taken from the "
              "current folder) as the launcher's \"Check and update\" does: recovery of an interrupted update, the "
              "signed catalog from URL checked against KEY, the scan, download (CDN first, then the origin), apply "
              "with backups, and the verified catalog. Ctrl+C cancels; an update that had begun to apply is rolled "
              "back before the command ends.\n\n"
              "On a terminal a progress line with a bar, percentage and time remaining is drawn on standard error, "
              "fitted to the terminal's width (and to its new width when it is resized) and erased at the end; then a "
              "summary (files created, replaced, removed, bytes downloaded, time) goes to standard output. "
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
                      quietOption,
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
