// The window's command logic that needs no window: the progress throttle of
// the update task, what the end of an update run shows, the web addresses
// behind the link buttons and the folder a dialog choice stands for.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/progress.h"
#include "language/error.h"

namespace kestrova {

// Passes at most one progress snapshot per 65 ms and phase on to the window;
// the first snapshot of a new phase always goes through at once. A snapshot
// held back is not lost for good: the latest one of a phase is passed on
// just before the first of the next phase, and by `flush` at the end of the
// run, so the panel ends a phase on its final counts. One per update run;
// used only on that run's task.
class progressThrottle {
 public:
  using clockFunc = std::function<std::chrono::steady_clock::time_point()>;
  using deliverFunc = std::function<void(updateProgress)>;
  static constexpr std::chrono::milliseconds interval{65};

  explicit progressThrottle(deliverFunc deliver,
                            clockFunc now = [] { return std::chrono::steady_clock::now(); })
      : deliver_(std::move(deliver)), now_(std::move(now)) {}

  // One snapshot of the run: passed on now, or held back.
  void offer(updateProgress snapshot);
  // Passes on the snapshot held back, if any (the run has ended).
  void flush();

 private:
  deliverFunc deliver_;
  clockFunc now_;
  std::string lastPhase_;
  std::chrono::steady_clock::time_point lastTime_{};
  std::optional<updateProgress> held_;
};

// Enter and Escape reach the window from the dialog keyboard handling as
// the commands IDOK (1) and IDCANCEL (2), since no owner-drawn button is a
// default button. Enter presses the focused button (`focused`: its id, 0
// when no enabled button has the focus); Escape is Cancel, and only while a
// run can be cancelled. The button id to act on, or 0 for nothing.
inline constexpr int commandEnter = 1;
inline constexpr int commandEscape = 2;
int keyboardCommand(int command, int focused, bool running);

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
