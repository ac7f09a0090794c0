// The settings an operation works with, passed in as one value. A value made
// by default holds this build's own: the built-in updater key, launcher
// version and hosts, the system's default language, the system clock, the
// transport's limits, the pauses between retries, the hashing pool's own
// choice of its size and no fault hook. The operators' tool and the tests
// make their own value; nothing changes a setting behind a caller's back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/hash_pool.h"
#include "platform/http.h"
#include "platform/platform.h"

namespace kestrova {

// How often the origin is asked again after a transient failure (a network
// failure, a body cut short, 5xx, 408, 429), and the pauses before each new
// try: `firstPause`, then twice as long each time, at most `longestPause`.
struct retryPolicy {
  int retries = 4;
  std::chrono::milliseconds firstPause{1000};
  std::chrono::milliseconds longestPause{8000};
  // Tries of one host in a row that ended in a time-out with next to
  // nothing received (no connection, no answer, a body that never came):
  // such a host is silent, not busy, and waiting for it again and again
  // only holds the run.
  int silentTries = 2;
};

// Bounds that keep a slow server from holding a run for the transport's
// overall limit (a trickle just above the speed floor passes every inner
// bound of the transport).
struct downloadBounds {
  // The catalog request as a whole: connection, headers and body.
  std::chrono::milliseconds catalog{30000};
  // A CDN answer for an object must be complete within `cdnStart` plus the
  // bytes it still has to send at `cdnRate` bytes per second (at most the
  // overall limit); past that the object is asked from the origin.
  std::chrono::milliseconds cdnStart{10000};
  std::int64_t cdnRate = 16 * 1024;
};

struct options {
  options();

  // The updater verification key in its text form (64 hexadecimal digits,
  // surrounding white space allowed).
  std::string verificationKey;
  // The system default language id; its primary language chooses the
  // catalog profile.
  std::function<std::uint16_t()> systemLanguage;
  // The running launcher's version text, which a newer release must exceed.
  std::string launcherVersion;
  // The website's and the CDN's base addresses, each ending in "/".
  std::string websiteBase;
  std::string cdnBase;
  // The clock transaction archives are named from.
  std::function<std::chrono::system_clock::time_point()> clock;
  // How requests are made: their limits and, natively, the CA trusted.
  httpSettings http;
  // Retries of a download after a transient failure.
  retryPolicy retries;
  // How long the catalog and a CDN object may take at most.
  downloadBounds bounds;
  // How the passes over a client folder choose their pool of hashing threads.
  hashPoolSettings hashPool;
  // Called at every change of the disk that the update's operations make
  // (updateClient, prepareUpdate, applyUpdate, rollback, recoverPending,
  // stageLauncher), on each of their threads, before it is made; crash tests
  // stop the process there. Empty: none.
  platform::faultHook faults;
  // Called when a download leaves the CDN for the origin, with the CDN
  // address it was asked at and the CDN's failure; on the download's thread,
  // several downloads possibly at once. Empty: none.
  std::function<void(const std::string& mirror, const error& why)> cdnFallback;
};

}  // namespace kestrova
