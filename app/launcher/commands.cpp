#include "launcher/commands.h"

#include "text/paths.h"
#include "text/unicode.h"
#include "language/context.h"
#include "language/messages.h"

namespace kestrova {

bool progressThrottle::pass(const std::string& phase) {
  const auto now = now_();
  if (phase == lastPhase_ && now - lastTime_ < interval) return false;
  lastTime_ = now;
  lastPhase_ = phase;
  return true;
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
    out.box = text(language, "Не удалось обновить клиент.\n") + errorText(language, result);
  } else {
    out.ready = true;
    out.status = "Клиент готов к запуску";
  }
  return out;
}

std::string siteLanguage(std::string_view language) { return isEnglish(language) ? "en" : "ru"; }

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
