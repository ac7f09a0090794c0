/*
 * Stores signed catalogs as six-digit numbered files in the site's history folder and reads them
 * back as possible delta bases. Reading starts with the served catalog, goes through the numbered
 * files from the highest down and stops once enough have decoded. Keeping compares the new
 * envelope with the highest numbered file, writes it under the next number unless they are equal,
 * then deletes the lowest ones. The numbers alone carry the order; file times play no part.
 */
#include "history.h"

#include <algorithm>

#include "core/envelope.h"
#include "keyfile.h"
#include "language/messages.h"
#include "platform/platform.h"
#include "served.h"
#include "text/paths.h"

namespace kestrova::tool {
namespace {

// history/NNNNNN.json, numbered in the order they were published.
constexpr std::size_t numberDigits = 6;

std::string historyDir(const std::string& site) { return joinPath(site, "history"); }

bool numberedName(const std::string& name) {
  if (name.size() != numberDigits + 5 || !name.ends_with(".json")) return false;
  return std::all_of(name.begin(), name.begin() + numberDigits, [](char c) { return c >= '0' && c <= '9'; });
}

// The kept catalogs' names, oldest first.
result<std::vector<std::string>> numberedFiles(const std::string& dir) {
  auto names = platform::listDir(dir);
  if (names.err) {
    if (platform::isNotFound(names.err)) return {{}, {}};
    return names;
  }
  std::vector<std::string> out;
  for (const std::string& n : names.value) {
    if (numberedName(n)) out.push_back(n);
  }
  // Text order is number order because the digits are zero-padded to one width: 000009 sorts
  // before 000010.
  std::sort(out.begin(), out.end());
  return {std::move(out), {}};
}

}  // namespace

result<std::vector<keptRelease>> keptReleases(const std::string& site, std::size_t count, const std::string& keyText,
                                              const std::string& language, std::vector<std::string>& notes) {
  std::vector<keptRelease> out;
  if (count == 0) return {std::move(out), {}};
  const std::string served = joinPath(joinPath(site, "downloads", "duskmoore-update"), "client-manifest.json");
  std::vector<std::string> files;
  {
    auto st = platform::lstatEntry(served);
    if (!st.err) files.push_back(served);
    else if (!platform::isNotFound(st.err)) return {{}, st.err};
  }
  auto numbered = numberedFiles(historyDir(site));
  if (numbered.err) return {{}, numbered.err};
  for (auto it = numbered.value.rbegin(); it != numbered.value.rend(); ++it) {
    files.push_back(joinPath(historyDir(site), *it));
  }

  std::vector<std::string> seen;
  for (const std::string& file : files) {
    if (out.size() == count) break;
    result<std::string> envelope = readFileUpTo(file, envelopeLimit);
    // A file that cannot be read fails the whole call, while one that reads but does not decode
    // only adds a note below.
    if (envelope.err) return {{}, envelope.err};
    // The served catalog is normally the newest kept one as well.
    if (std::find(seen.begin(), seen.end(), envelope.value) != seen.end()) continue;
    seen.push_back(envelope.value);
    result<updateManifest> catalog = decodeForProfile(envelope.value, false, keyText);
    if (catalog.err) {
      notes.push_back(file + " is left out of the deltas: " + errorText(language, catalog.err));
      continue;
    }
    out.push_back({file, std::move(catalog.value)});
  }
  return {std::move(out), {}};
}

error keepRelease(const std::string& site, const std::string& envelope, std::size_t count) {
  const std::string dir = historyDir(site);
  if (error e = platform::makeDirAllSynced(dir, 0755)) return e;
  auto numbered = numberedFiles(dir);
  if (numbered.err) return numbered.err;
  std::vector<std::string> names = numbered.value;

  bool same = false;
  if (!names.empty()) {
    result<std::string> newest = readFileUpTo(joinPath(dir, names.back()), envelopeLimit);
    if (newest.err) return newest.err;
    same = newest.value == envelope;
  }
  if (!same && count > 0) {
    unsigned long next = 1;
    // Counts on from the highest name, not from how many files remain: with 000004 to 000006 kept,
    // the next is 000007.
    if (!names.empty()) next = std::stoul(names.back().substr(0, numberDigits)) + 1;
    std::string name = std::to_string(next);
    name.insert(0, numberDigits > name.size() ? numberDigits - name.size() : 0, '0');
    name += ".json";
    stringReader bytes(envelope);
    if (error e = publishFile(joinPath(dir, name), bytes)) return e;
    names.push_back(name);
  }
  // Deletion comes after the new file is written, so an error on the way leaves too many releases
  // rather than too few. A count of 0 empties the history.
  while (names.size() > count) {
    if (error e = platform::removeFile(joinPath(dir, names.front())); e && !platform::isNotFound(e)) return e;
    names.erase(names.begin());
  }
  return platform::syncDir(dir);
}

}  // namespace kestrova::tool
