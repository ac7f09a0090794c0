// The window's command logic that needs no window: the progress throttle of
// the update task, what the end of an update run shows, the web addresses
// behind the link buttons and the folder a dialog choice stands for.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "language/error.h"

namespace kestrova {

// Passes at most one progress snapshot per 65 ms and phase on to the window;
// the first snapshot of a new phase always goes through at once. One per
// update run; used only on that run's task.
class progressThrottle {
 public:
  using clockFunc = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds interval{65};

  explicit progressThrottle(clockFunc now = [] { return std::chrono::steady_clock::now(); })
      : now_(std::move(now)) {}

  // True when the snapshot of `phase` is to be passed on; it then counts as
  // the last one.
  bool pass(const std::string& phase);

 private:
  clockFunc now_;
  std::string lastPhase_;
  std::chrono::steady_clock::time_point lastTime_{};
};

// What the window shows when an update run has ended with `result`.
struct updateOutcome {
  bool ready = false;
  std::string status;          // Russian catalogue key
  std::string offlineWarning;  // Russian catalogue key or empty
  std::string box;             // error box text in the window's language, or empty
};
updateOutcome finishOutcome(std::string_view language, const error& result);

// "ru" or "en": the segment of the website's pages.
std::string siteLanguage(std::string_view language);
// The website in the window's language, and its help page.
std::string siteAddress(const std::string& websiteBase, std::string_view language);
std::string helpAddress(const std::string& websiteBase, std::string_view language);

// The folder a choice in the folder dialog stands for: a System-ru or
// System-eu folder (in any letter case) stands for its parent.
std::string chosenRoot(const std::string& path);

}  // namespace kestrova
