// The commands behind the buttons and the background work they start: the
// update run with its progress and its end, the game start, the folder
// dialog, the web pages and the game-language choice.
#include "windows/commands_windows.h"

#include "windows/window_windows.h"

#include <shellapi.h>
#include <shlobj.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "core/client_rules.h"
#include "core/folder.h"
#include "core/verify.h"
#include "text/paths.h"
#include "language/messages.h"
#include "launcher/commands.h"
#include "launcher/game_launch.h"
#include "launcher/language_choice.h"
#include "links/settings.h"
#include "windows/com_windows.h"
#include "update/run.h"
#include "update/server.h"
#include "platform/windows/wide.h"
#include "windows/start_windows.h"

namespace kestrova {
namespace {

constexpr unsigned boxError = MB_ICONERROR;
constexpr unsigned boxWarning = MB_ICONWARNING;
// File-system folders only, the resizable dialog, no new-folder button.
constexpr UINT browseFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE | BIF_NONEWFOLDERBUTTON;

HWND button(const launcherWindow& w, int id) {
  auto it = w.buttons.find(id);
  return it == w.buttons.end() ? nullptr : it->second;
}

// The update run on its own thread. It gets the client and the window as
// values and reaches the record only through the locked fields.
void runUpdate(launcherWindow* record, context ctx, std::string executable, HWND window) {
  progressThrottle throttle([&](updateProgress snapshot) {
    {
      std::lock_guard lock(record->progressLock);
      record->next = std::move(snapshot);
    }
    PostMessageW(window, progressMessage, 0, 0);
  });
  const error outcome = updateClient(ctx, updateBaseURL(options{}), executable, options{},
                                     [&](updateProgress snapshot) { throttle.offer(std::move(snapshot)); });
  // The run's last figures reach the window before its end does.
  throttle.flush();
  {
    std::lock_guard lock(record->progressLock);
    record->result = outcome;
  }
  PostMessageW(window, updateDoneMessage, 0, 0);
}

}  // namespace

std::optional<std::string> browseForFolder(launcherWindow& window) {
  wchar_t display[MAX_PATH] = {};
  const ui::wideText title = ui::wide(text(window.language, "Выбери папку с полной базой Duskmoore"));
  BROWSEINFOW info{};
  info.hwndOwner = window.hwnd;
  info.pidlRoot = nullptr;
  info.pszDisplayName = display;
  info.lpszTitle = title.get();
  info.ulFlags = browseFlags;
  PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info);
  if (chosen == nullptr) return std::nullopt;
  const win::taskMemory<PIDLIST_ABSOLUTE> owned(chosen);
  if (!SHGetPathFromIDListW(chosen, display)) return std::nullopt;
  return narrow(display);
}


void launcherWindow::command(int id) {
  if (id == commandEnter || id == commandEscape) {
    // Enter or Escape, from the dialog keyboard handling of the message loop.
    HWND focus = GetFocus();
    int focused = 0;
    if (focus != nullptr && GetParent(focus) == hwnd && IsWindowEnabled(focus)) focused = GetDlgCtrlID(focus);
    if (const int pressed = keyboardCommand(id, focused, running)) command(pressed);
    return;
  }
  switch (id) {
    case ui::idSelectFolder:
      selectFolder();
      break;
    case ui::idSite:
      openSite(siteAddress(websiteBaseURL(options{}), language));
      break;
    case ui::idHelp:
      openSite(helpAddress(websiteBaseURL(options{}), language));
      break;
    case ui::idCheck:
      if (running) {
        cancel();  // the run reports its end through WM_APP+2
      } else if (!client.empty()) {
        startUpdate();
      }
      break;
    case ui::idPlay:
      play();
      break;
    case ui::idDownloadClient:
      openSite(settings::clientPage);
      break;
    default:
      if (const std::string_view chosen = ui::buttonLanguage(id); !chosen.empty() && !running && !playing) {
        setLanguage(std::string(chosen));
      }
      break;
  }
}

void launcherWindow::openSite(const std::string& address) {
  const auto done = reinterpret_cast<INT_PTR>(
      ShellExecuteW(hwnd, L"open", ui::wide(address).get(), nullptr, nullptr, SW_SHOWNORMAL));
  if (done <= 32) show(text(language, "Открой в браузере\n") + address, boxError);
}

void launcherWindow::startUpdate() {
  cancelableContext run = withCancel(context::background());
  cancel = run.cancel;
  ready = false;
  running = true;
  status.clear();
  offlineWarning.clear();
  progress = updateProgress{};
  progress.Phase = "manifest";
  syncButtons();
  SetTimer(hwnd, repaintTimer, 500, nullptr);
  try {
    task = std::thread(runUpdate, this, run.ctx, client, hwnd);
  } catch (const std::system_error& e) {
    // No thread, no run: end it the way a run ends, with the failure shown.
    {
      std::lock_guard lock(progressLock);
      result = newError(e.what());
    }
    PostMessageW(hwnd, updateDoneMessage, 0, 0);
  }
}

void launcherWindow::finishUpdate() {
  KillTimer(hwnd, repaintTimer);
  cancel();
  // The task posted its end as its last step; it is gone or about to be.
  if (task.joinable()) task.join();
  running = false;
  if (closing) {
    DestroyWindow(hwnd);
    return;
  }
  error outcome;
  {
    std::lock_guard lock(progressLock);
    outcome = result;
  }
  const updateOutcome shown = finishOutcome(language, outcome);
  ready = shown.ready;
  status = shown.status;
  offlineWarning = shown.offlineWarning;
  if (!shown.box.empty()) {
    // The window keeps working under the box: its buttons must already say
    // that the run is over (a "Cancel" there would start a new run).
    syncButtons();
    show(shown.box, boxError);
  }
  syncButtons();
  if (ready) SetFocus(button(*this, ui::idPlay));
}

void launcherWindow::play() {
  if (!ready || running || playing) return;
  if (const error err = prepareClient(client, options{})) {
    ready = false;
    status = "Перед запуском нужна проверка клиента";
    syncButtons();
    show(failureText(language, "Не удалось подтвердить целостность патча.\n", err) +
             text(language, "\n\nНажми «Проверить и обновить»."),
         boxError);
    return;
  }
  // `result` alone would name the record's field here.
  kestrova::result<waitOperation> started = startGame(hwnd, client);
  if (started.err) {
    if (hasSystemCode(started.err, ERROR_CANCELLED)) {
      // The player declined the elevation prompt: nothing to log or show.
      status = "Запуск отменён";
      InvalidateRect(hwnd, nullptr, FALSE);
      return;
    }
    logGameStart(client, failureText(language, "Не удалось создать процесс l2.exe: ", started.err));
    show(failureText(language, "Не удалось запустить игру.\n", started.err), boxError);
    return;
  }
  status = "Клиент готов к запуску";
  playing = true;
  syncButtons();
  const auto launched = std::chrono::steady_clock::now();
  logGameStart(client, text(language, "Процесс l2.exe запущен"));
  if (startGameWatcher(std::move(started.value), launched, language, client, {&progressLock, &gameNotice, hwnd})) {
    // Nobody would report the exit: do not keep the buttons locked for it.
    playing = false;
    syncButtons();
  }
  ShowWindow(hwnd, SW_MINIMIZE);
}

void launcherWindow::selectFolder() {
  const std::optional<std::string> picked = pickFolder(*this);
  if (!picked) return;
  const std::string found = findClient(chosenRoot(*picked));
  if (found.empty()) {
    show(text(language,
              "В этой папке не найдена полная база Duskmoore.\nВыбери корень распакованной игры. Ссылку на базу "
              "можно найти на сайте Kestrova."),
         boxWarning);
    return;
  }
  client = found;
  if (!pendingLanguage.empty()) {
    const std::string choice = pendingLanguage;
    pendingLanguage.clear();
    setLanguage(choice);
  } else {
    loadLanguage();
  }
  ready = false;
  status.clear();
  offlineWarning.clear();
  progress = updateProgress{};
  syncButtons();
  startUpdate();
}

void launcherWindow::loadLanguage() {
  const std::string root = clientRootOf(client);
  if (auto stored = loadLanguageChoice(root)) language = *stored;
  client = languageClient(root, language);
}

void launcherWindow::setLanguage(const std::string& choice) {
  language = choice;
  if (client.empty()) {
    pendingLanguage = choice;
  } else if (const std::string root = clientRootOf(client); findClient(root).empty()) {
    // The folder is no longer a full client: nothing is written, Play waits
    // for a new folder.
    ready = false;
    status = "Выбери папку с полной базой Duskmoore";
  } else {
    client = languageClient(root, choice);
    const error err = storeLanguageChoice(root, choice);
    for (const ui::languageButton& b : ui::languageButtons) InvalidateRect(button(*this, b.id), nullptr, FALSE);
    if (err) {
      // The window, still working under the box, speaks the new language already.
      syncButtons();
      show(failureText(choice, "Язык выбран, но не удалось сохранить его для следующего запуска.\n", err), boxWarning);
    }
  }
  syncButtons();
}

}  // namespace kestrova
