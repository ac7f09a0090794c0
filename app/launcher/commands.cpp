#include "launcher/commands.h"

#include "text/paths.h"
#include "text/unicode.h"
#include "language/context.h"
#include "language/messages.h"
#include "launcher/window_model.h"

namespace kestrova {

void progressThrottle::offer(updateProgress snapshot) {
  const auto now = now_();
  // Held snapshots leave lastTime_ alone, so they cannot postpone the next delivery: with offers
  // at 0, 30 and 65 ms in one phase, the first and third are delivered and the second is dropped.
  if (snapshot.Phase == lastPhase_ && now - lastTime_ < interval) {
    held_ = std::move(snapshot);
    return;
  }
  // A newer snapshot of the same phase supersedes the one held back; the
  // last one of an ended phase goes first.
  if (held_ && held_->Phase != snapshot.Phase) deliver_(std::move(*held_));
  held_.reset();
  lastTime_ = now;
  lastPhase_ = snapshot.Phase;
  deliver_(std::move(snapshot));
}

void progressThrottle::flush() {
  if (!held_) return;
  updateProgress last = std::move(*held_);
  // A moved-from optional still counts as filled; without the reset a second flush would deliver
  // again.
  held_.reset();
  deliver_(std::move(last));
}

int keyboardCommand(int command, int focused, bool running) {
  if (command == commandEnter) return ui::findButton(focused) != nullptr ? focused : 0;
  if (command == commandEscape && running) return ui::idCheck;
  return 0;
}

updateOutcome finishOutcome(std::string_view language, const error& result) {
  updateOutcome out;
  if (is(result, errCanceled)) {
    out.status = "Обновление отменено";
  } else if (is(result, errOfflineReady)) {
    out.ready = true;
    out.status = "Локальный патч проверен";
    out.offlineWarning = "Нет связи с сервером. Целостность патча проверена; актуальность в сети не подтверждена.";
  } else if (result) {
    out.status = "Ошибка обновления";
    out.box = failureText(language, "Не удалось обновить клиент.\n", result);
  } else {
    out.ready = true;
    out.status = "Клиент готов к запуску";
  }
  return out;
}

std::string siteLanguage(std::string_view language) { return isRussian(language) ? "ru" : "en"; }

std::string siteAddress(const std::string& websiteBase, std::string_view language) {
  return websiteBase + siteLanguage(language) + "/";
}

std::string helpAddress(const std::string& websiteBase, std::string_view language) {
  return siteAddress(websiteBase, language) + "play.php";
}

std::string chosenRoot(const std::string& path) {
  const std::string last = baseName(path);
  if (equalFold(last, "System-ru") || equalFold(last, "System-eu")) return parentDir(path);
  return path;
}

}  // namespace kestrova
