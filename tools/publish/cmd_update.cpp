// kestrova update: one update run of a client folder against a given server
// and key, with the progress the launcher would show, on a terminal.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "keyfile.h"
#include "core/envelope.h"
#include "core/folder.h"
#include "platform/http.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "text/unicode.h"
#include "language/messages.h"
#include "terminal.h"
#include "update/run.h"
#include "update/server.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kestrova::tool {
namespace {

constexpr int exitOfflineReady = 3;
constexpr int exitCancelled = 130;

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

struct updateOptions {
  std::string publicKey;
  std::string base;
  std::string cdn;
  std::string language = "ru";
  std::string caFile;
  std::string game;
};

int usage(const char* problem) {
  std::fprintf(stderr, "kestrova update: %s\n", problem);
  std::fprintf(stderr,
               "usage: kestrova update --pub HEX_OR_FILE --base URL [--cdn URL] [--lang ru|en] [--ca FILE] "
               "GAME_ROOT\n");
  return exitUsage;
}

std::string withSlash(std::string url) {
  if (!url.empty() && url.back() != '/') url += '/';
  return url;
}

// The client executable for a root folder or an L2.exe path.
result<std::string> executableFor(const std::string& given) {
  auto absolute = platform::fullPath(given);
  if (absolute.err) return {{}, absolute.err};
  std::string path = absolute.value;
  if (equalFold(baseName(path), "L2.exe")) return {path, {}};
  if (error e = validateRoot(path)) return {{}, e};
  return {joinPath(path, "System-ru", "L2.exe"), {}};
}

// A bar of `width` cells filled in proportion to done / total.
std::string bar(std::int64_t done, std::int64_t total, int width = 24) {
  const int filled = total > 0 ? static_cast<int>(std::min<std::int64_t>(done, total) * width / total) : 0;
  return "[" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(width - filled), '-') + "]";
}

std::string progressDetail(const updateProgress& p) {
  if (p.Phase == "scan") return bar(p.Checked, p.Total) + formatf(" %d/%d  %s", p.Checked, p.Total, p.Path);
  if (p.Phase == "download") {
    const double elapsed = std::chrono::duration<double>(std::chrono::system_clock::now() - p.Started).count();
    const double speed = elapsed > 0 ? static_cast<double>(p.Received) / elapsed : 0;
    return bar(p.Received, p.Bytes) + "  " + p.Path + "  " + byteText(p.Received) + " / " + byteText(p.Bytes) +
           "  " + byteText(static_cast<std::int64_t>(speed)) + "/s";
  }
  if (p.Phase == "apply") return bar(p.Updated, p.Pending) + formatf(" %d/%d  %s", p.Updated, p.Pending, p.Path);
  return p.Path;
}

int parse(const std::vector<std::string>& args, updateOptions& o) {
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) -> bool {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    if (a == "--pub") {
      if (!value(o.publicKey)) return usage("--pub needs a key or a file");
    } else if (a == "--base") {
      if (!value(o.base)) return usage("--base needs a URL");
    } else if (a == "--cdn") {
      if (!value(o.cdn)) return usage("--cdn needs a URL");
    } else if (a == "--lang") {
      if (!value(o.language) || (o.language != "ru" && o.language != "en")) return usage("--lang is ru or en");
    } else if (a == "--ca") {
      if (!value(o.caFile)) return usage("--ca needs a file");
    } else if (a.starts_with("--")) {
      return usage(("unknown option " + a).c_str());
    } else {
      positional.push_back(a);
    }
  }
  if (o.publicKey.empty()) return usage("--pub is required");
  if (o.base.empty()) return usage("--base is required");
  if (positional.size() != 1) return usage("GAME_ROOT is required");
  o.game = positional[0];
  return exitOk;
}

int update(const std::vector<std::string>& args) {
  updateOptions o;
  if (int rc = parse(args, o); rc != exitOk) return rc;
  const std::string& lang = o.language;

  auto key = readPublicKeyArg(o.publicKey);
  if (key.err) {
    std::fprintf(stderr, "kestrova update: %s\n", errorText("en", key.err).c_str());
    return exitUsage;
  }
  options opts;
  opts.verificationKey = key.value;
  if (!o.caFile.empty()) setHttpCaFile(o.caFile);

  // --base is the website (the catalog lies below downloads/duskmoore-update/),
  // or that update folder itself.
  constexpr std::string_view updateFolder = "downloads/duskmoore-update/";
  std::string site = withSlash(o.base);
  if (site.ends_with(updateFolder)) site.resize(site.size() - updateFolder.size());
  setEndpoints(opts, site, o.cdn);
  const std::string updateBase = site + std::string(updateFolder);

  auto exe = executableFor(o.game);
  if (exe.err) {
    std::printf("%s%s\n", text(lang, "Не удалось обновить клиент.\n").c_str(), errorText(lang, exe.err).c_str());
    return exitFailure;
  }

  catchInterrupt();
  auto run = withCancel(context::background());
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    while (!finished) {
      if (interrupted) {
        run.cancel();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  progressLine line(stderr);
  error result = updateClient(run.ctx, updateBase, exe.value, opts,
                              [&](const updateProgress& p) { line.show(p.Phase, progressDetail(p)); });
  finished = true;
  watcher.join();
  line.finish();

  if (!result) {
    std::printf("%s\n", text(lang, "Клиент готов к запуску").c_str());
    return exitOk;
  }
  if (isContextError(result)) {
    std::printf("%s\n", text(lang, "Обновление отменено").c_str());
    return exitCancelled;
  }
  if (is(result, errOfflineReady)) {
    std::printf("%s. %s\n", text(lang, "Локальный патч проверен").c_str(),
                text(lang, "Нет связи с сервером. Целостность патча проверена; актуальность в сети не подтверждена.")
                    .c_str());
    return exitOfflineReady;
  }
  std::printf("%s%s\n", text(lang, "Не удалось обновить клиент.\n").c_str(), errorText(lang, result).c_str());
  return exitFailure;
}

}  // namespace

KESTROVA_COMMAND("update", "update --pub HEX_OR_FILE --base URL [--cdn URL] [--lang ru|en] [--ca FILE] GAME_ROOT",
                 update);

}  // namespace kestrova::tool
