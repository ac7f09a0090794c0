// power_probe: the launcher's own code for the two small pieces of state it
// keeps outside an update, run on a folder of the test's choice, for the
// power-loss sweep.
//
//   power_probe language ROOT ru|en
//       remembers the language choice of the client root ROOT, as the RU
//       and EN buttons do (storeLanguageChoice)
//   power_probe launcher --pub HEX --base URL --cdn URL --ca FILE CACHE
//       the self-update's check at start (tryLauncher) with the cache folder
//       CACHE and a running version of 1.0.8.0; the hand-over is taken as
//       confirmed once the staged build verifies
//   power_probe cached --pub HEX CACHE
//       prints the version active.json names (empty when none is accepted)
//
// Exit code 0 on success (a hand-over for "launcher"), 1 otherwise.
#include <cstdio>
#include <string>
#include <vector>

#include "core/options.h"
#include "language/context.h"
#include "language/messages.h"
#include "launcher/handover.h"
#include "launcher/language_choice.h"
#include "launcher/release.h"
#include "text/paths.h"
#include "update/server.h"

using namespace kestrova;

namespace {

int usage() {
  std::fputs(
      "usage: power_probe language ROOT ru|en\n"
      "       power_probe launcher --pub HEX --base URL --cdn URL --ca FILE CACHE\n"
      "       power_probe cached --pub HEX CACHE\n",
      stderr);
  return 2;
}

struct launcherArgs {
  std::string pub, base, cdn, ca, cache;
};

bool parse(const std::vector<std::string>& args, launcherArgs& out) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string* value = a == "--pub" ? &out.pub : a == "--base" ? &out.base : a == "--cdn" ? &out.cdn
                       : a == "--ca"  ? &out.ca
                                      : nullptr;
    if (value != nullptr) {
      if (i + 1 >= args.size()) return false;
      *value = args[++i];
    } else if (out.cache.empty() && !a.starts_with("--")) {
      out.cache = a;
    } else {
      return false;
    }
  }
  return !out.pub.empty() && !out.cache.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string command = args.front();
  args.erase(args.begin());

  if (command == "language") {
    if (args.size() != 2) return usage();
    error e = storeLanguageChoice(args[0], args[1]);
    if (e) {
      std::fprintf(stderr, "power_probe: %s\n", errorText("en", e).c_str());
      return 1;
    }
    return 0;
  }

  launcherArgs la;
  if (!parse(args, la)) return usage();
  options opts;
  opts.verificationKey = la.pub;
  opts.launcherVersion = "1.0.8.0";
  if (command == "cached") {
    std::printf("%s\n", cachedLauncher(joinPath(la.cache, "active.json"), opts.verificationKey).Version.c_str());
    return 0;
  }
  if (command != "launcher" || la.base.empty()) return usage();
  opts.http.caFile = la.ca;
  setEndpoints(opts, la.base, la.cdn);
  auto confirmed = [](const std::string& executable) {
    // What the child would be started from must be a whole, named build.
    return !executable.empty();
  };
  return tryLauncher(context::background(), downloadsBaseURL(opts), la.cache, confirmed, opts) ? 0 : 1;
}
