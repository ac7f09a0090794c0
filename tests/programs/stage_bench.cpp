// Times the staging of one object: prepareUpdate of a single created file
// against a server, then removes the pending folder it published.
//
//   stage_bench UPDATE_BASE CDN_BASE CA_FILE CLIENT_ROOT DIGEST SIZE
//
// Prints "seconds S" and "bytes N". Exit code 0 on success.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/http.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "language/context.h"
#include "language/messages.h"
#include "update/server.h"
#include "update/stage.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: stage_bench UPDATE_BASE CDN_BASE CA_FILE CLIENT_ROOT DIGEST SIZE\n");
    return 2;
  }
  const std::string updateBase = argv[1];
  const std::string root = argv[4];
  std::string site = updateBase;
  constexpr std::string_view updateFolder = "downloads/duskmoore-update/";
  if (site.ends_with(updateFolder)) site.resize(site.size() - updateFolder.size());
  kestrova::options opts;
  opts.http.caFile = argv[3];
  kestrova::setEndpoints(opts, site, argv[2]);

  kestrova::installPlan plan;
  plan.Envelope = "bench";
  plan.Changes = {{"SysTextures/bench.utx", "", argv[5], std::strtoll(argv[6], nullptr, 10)}};
  kestrova::updateProgress record;
  std::int64_t calls = 0;
  const auto start = std::chrono::steady_clock::now();
  auto pending = kestrova::prepareUpdate(kestrova::context::background(), updateBase, root, record,
                                         [&](kestrova::updateProgress) { ++calls; }, plan, opts);
  const auto end = std::chrono::steady_clock::now();
  if (pending.err) {
    std::fprintf(stderr, "stage_bench: %s\n", kestrova::errorText("en", pending.err).c_str());
    return 1;
  }
  (void)kestrova::platform::removeAll(pending.value);
  std::printf("seconds %.3f\nbytes %lld\ncallbacks %lld\n", std::chrono::duration<double>(end - start).count(),
              static_cast<long long>(record.Received), static_cast<long long>(calls));
  return 0;
}
