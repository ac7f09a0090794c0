// The message catalogue: every text is written in Russian, which is also its
// key, and stands beside its English form.
#include "language/messages.h"

namespace kestrova {
namespace {

// The lookup by Russian text is byte for byte, so blanks, line breaks and punctuation belong to
// the key: "Скачано " keeps its closing blank, and "Получаем подписанный каталог патча…" ends in
// one ellipsis character, not three full stops. A caller must spell the key just as its row does.
// Where a text has placeholders, both columns hold the same ones in the same order, since one
// argument list serves either language: exitMessage passes the exit code and then the duration,
// for "0x%08X" and "%s". Being constexpr, the table is ready before the start-up code below reads
// it.
constexpr translationPair translationTable[] = {
    {"Tallowind - проверка патча и запуск игры", "Tallowind - update and play"},
    {"/с", "/s"},
    {"ПРОВЕРЕНО", "CHECKED"},
    {"ОБНОВЛЕНО", "UPDATED"},
    {"СКОРОСТЬ", "SPEED"},
    {"ПАПКА ИГРЫ", "GAME FOLDER"},
    {"Выбери папку с полной базой Duskmoore", "Select the folder containing the full Duskmoore client"},
    {"Duskmoore  ·  Windows x64  ·  Язык игры:", "Duskmoore  ·  Windows x64  ·  Language:"},
    {"Все файлы актуальны. Можно играть.", "All files are up to date. Ready to play."},
    {"Скачано ", "Downloaded "},
    {". Можно играть.", ". Ready to play."},
    {"Нажми «Проверить и обновить», чтобы повторить.", "Select Check for updates to try again."},
    {"Подключение к Kestrova", "Connecting to Kestrova"},
    {"Получаем подписанный каталог патча…", "Fetching the signed patch catalog…"},
    {"Проверяем файлы RU и EN", "Checking RU and EN files"},
    {"Загружаем обновление", "Downloading the update"},
    {"Завершаем обновление", "Finishing the update"},
    {"Проверяем готовность патча Duskmoore RU и EN…", "Verifying the RU and EN patch…"},
    {"Устанавливаем патч", "Installing the patch"},
    {"Применяем подготовленный комплект RU и EN…", "Applying the RU and EN files…"},
    {"Обновляем патч Duskmoore RU и EN", "Updating the Duskmoore RU and EN patch"},
    {"Выбери папку игры", "Select your game folder"},
    {"Нужна распакованная база Duskmoore. Ссылка на загрузку - на сайте Kestrova.",
     "Extract the full Duskmoore client first. Use Download client to get it."},
    {"Готов к проверке", "Ready to check for updates"},
    {"Нажми «Проверить и обновить», чтобы подготовить клиент к запуску.",
     "Select Check for updates to prepare the game."},
    {"Отменить", "Cancel"},
    {"%.2f ГБ", "%.2f GB"},
    {"%.1f МБ", "%.1f MB"},
    {"%d КБ", "%d KB"},
    {"Скачать клиент", "Download client"},
    {"Сайт", "Website"},
    {"Помощь", "Help"},
    {"Выбрать папку", "Select folder"},
    {"Проверить и обновить", "Check for updates"},
    {"Играть", "Play"},
    {"Перед запуском нужна проверка клиента", "Verify your game files before playing"},
    {"Не удалось подтвердить целостность патча.\n", "Could not verify the patch.\n"},
    {"\n\nНажми «Проверить и обновить».", "\n\nSelect Check for updates."},
    {"Запуск отменён", "Launch canceled"},
    {"Не удалось создать процесс l2.exe: ", "Could not start l2.exe: "},
    {"Не удалось запустить игру.\n", "Could not start the game.\n"},
    {"Клиент готов к запуску", "Ready to play"},
    {"Процесс l2.exe запущен", "Started l2.exe"},
    {"l2.exe завершился с кодом 0x%08X через %s", "l2.exe exited with code 0x%08X after %s"},
    {"Не удалось получить код l2.exe: ", "Could not read the l2.exe exit code: "},
    {"\n\nЖурнал: ", "\n\nLog: "},
    {"Открой в браузере\n", "Open this address in your browser\n"},
    {"В этой папке не найдена полная база Duskmoore.\nВыбери корень распакованной игры. Ссылку на базу можно найти на сайте Kestrova.",
     "The full Duskmoore client was not found here.\nSelect the folder where you extracted the game. Use Download client to get the full client."},
    {"Обновление отменено", "Update canceled"},
    {"Локальный патч проверен", "Local patch verified"},
    {"Нет связи с сервером. Целостность патча проверена; актуальность в сети не подтверждена.",
     "Offline. Installed files passed verification. The latest online version could not be checked."},
    {"Ошибка обновления", "Update failed"},
    {"Не удалось обновить клиент.\n", "Could not update the client.\n"},
    {"файл настроек языка не является обычным файлом", "the language setting is not a regular file"},
    {"Язык выбран, но не удалось сохранить его для следующего запуска.\n",
     "Your language was selected but could not be saved for next time.\n"},
    {"Не удалось открыть апдейтер.\n", "Could not open the updater.\n"},
    {"Апдейтер Kestrova уже открыт.", "The Kestrova updater is already open."},
    {"Не удалось определить расположение апдейтера.", "Could not locate the updater."},
    {"Не удалось открыть окно апдейтера.\n", "Could not open the updater window.\n"},
    {"выберите корень распакованного Vorhaven Duskmoore с System-ru и System-eu; полная база устанавливается отдельно",
     "select the extracted Vorhaven Duskmoore folder containing System-ru and System-eu. Download the full client separately"},
    {"сервер обновлений недоступен; предыдущий проверенный патч готов, актуальность не подтверждена",
     "update server unavailable. The previously verified patch is ready to play offline"},
    {"сервер обновлений недоступен", "update server unavailable"},
    {"неподдерживаемый каталог Duskmoore; обновите апдейтер с сайта",
     "unsupported Duskmoore catalog. Download the latest updater from the website"},
    {"неверная запись каталога: %q", "invalid catalog entry: %q"},
    {"недопустимая политика файла: %s", "unsupported file policy: %s"},
    {"слишком большой патч", "patch exceeds the size limit"},
    {"неполный каталог: %s%s", "incomplete catalog: %s%s"},
    {"неверный устаревший путь: %s", "invalid obsolete file path: %s"},
    {"каталог слишком большой", "catalog exceeds the size limit"},
    {"формат каталога: %w", "invalid catalog format: %w"},
    {"повреждён ключ апдейтера", "invalid updater verification key"},
    {"подпись каталога не прошла проверку", "catalog signature verification failed"},
    {"ссылки и reparse points не поддерживаются: %s", "links and reparse points are unsupported: %s"},
    {"обнаружена незавершённая установка прежнего патча; сначала повторно запустите прежний установщик для восстановления",
     "a previous patch installation was interrupted. Run the previous installer to restore it first"},
    {"%w\nНе найден базовый файл %s", "%w\nMissing base client file: %s"},
    {"ожидался обычный файл: %s", "expected a regular file: %s"},
    {"неверный файл: %s", "invalid file: %s"},
    {"нужна проверка и обновление: %s", "check for updates to repair %s"},
    {"остался прежний файл: %s", "obsolete file still present: %s"},
    {"обнаружено незавершённое обновление; нажмите «Проверить и обновить»",
     "an update was interrupted. Select Check for updates to recover"},
    {"сначала выполните проверку патча: %w", "verify the patch first: %w"},
    {"неверный SHA-256: %s", "SHA-256 mismatch: %s"},
    {"неизвестная версия прежнего файла %s; сохраните его вне клиента перед повтором",
     "unrecognized version of obsolete file %s. Back it up outside the client folder before retrying"},
    {"размер скачанного файла не совпал", "downloaded file size mismatch"},
    {"сначала восстановите незавершённое обновление", "recover the interrupted update first"},
    {"неверный журнал обновления", "invalid update journal"},
    {"неверная запись журнала восстановления", "invalid recovery journal entry"},
    {"журнал не соответствует подписанному каталогу", "journal does not match the signed catalog"},
    {"неверная запись удаления", "invalid removal entry"},
    {"контрольная сумма резерва не совпала", "backup checksum mismatch"},
    {"файл изменён другой программой, сохранён без замены",
     "another program modified the file. The file was preserved"},
    {"исходный файл отсутствует и резерв не найден", "original file and backup are both missing"},
    {"появился неизвестный файл, сохранён без замены",
     "an unrecognized file appeared. The file was preserved"},
    {"файл появился вне транзакции, сохранён без удаления",
     "a file appeared outside the update. The file was preserved"},
    {"файл изменился во время обновления: %s", "file changed during the update: %s"},
    {"восстановление требует внимания: %w", "recovery needs attention: %w"},
    {"%w\nВосстановление: %v\nРезерв: %s", "%w\nRecovery: %v\nBackup: %s"},
    {"%w\nПрежние файлы восстановлены.", "%w\nPrevious files restored."},
    {"патч установлен, но запись результата не удалась: %w",
     "patch installed, but could not save the result: %w"},
    {"выберите папку клиента на локальном диске", "select a client folder on a local drive"},
    {"папка клиента должна быть на локальном диске", "the client folder must be on a local drive"},
    {"уже выполняется обновление этой папки клиента", "another update is running for this client folder"},
    {"недостаточно места: нужно свободно минимум %d МБ", "not enough space. At least %d MB must be free"},
    {"закройте игру и проверьте доступ к файлу %s: %w", "close the game and check access to %s: %w"},
    {"закройте игру перед обновлением", "close the game before updating"},
    {"Windows не вернула дескриптор l2.exe", "Windows did not return a handle for l2.exe"},
};

// Turns the rows into the lookup map, called once to initialise `translations` below. An
// unordered_map keeps no row order, so code that needs the entries in the order written goes
// through translationPairs() instead. The two views hold the same texts as long as no Russian key
// occurs twice in the table.
std::unordered_map<std::string, std::string> makeTranslations() {
  std::unordered_map<std::string, std::string> m;
  // emplace leaves an existing key alone: if two rows shared a Russian text, the English of the
  // upper row would stay and the lower one would be dropped without an error. Each emplace builds
  // two std::string objects from the row's pointers, so the map owns its copies and neither
  // pointer may be null. A row written with only one text would still compile, but its `english`
  // would be null, which std::string must not be built from.
  for (const translationPair& p : translationTable) m.emplace(p.russian, p.english);
  // The local map is moved out or built in place, so returning it by value does not copy the
  // entries.
  return m;
}

}  // namespace

// Made at start-up in this order: the catalogue, then the prebuilt errors
// (whose English texts come from it).
const std::unordered_map<std::string, std::string> translations = makeTranslations();
// The literal must stay identical to the key of its row in the table, down to the semicolon and
// the letter case. Rewording the Russian in one place only leaves the map without an entry for
// this text, and so without its English form; change both together. finishOutcome has no branch of
// its own for this error, so a run that ends with it is shown as a failed update and the game is
// not marked ready.
const error errNotClientRoot = localizedError(
    "выберите корень распакованного Vorhaven Duskmoore с System-ru и System-eu; полная база устанавливается отдельно");
// Unlike the other two errors here, this one marks a run that still ends playable. finishOutcome
// tests for it before its general failure branch and then sets `ready`, a status and an offline
// warning, with no error box. Returning it therefore asserts that the installed patch has been
// verified; where that has not happened, errServerUnavailable is the one to use. Its literal, too,
// has to match its table row exactly.
const error errOfflineReady =
    localizedError("сервер обновлений недоступен; предыдущий проверенный патч готов, актуальность не подтверждена");
// The same outage with nothing ready to play: finishOutcome takes its general failure branch,
// leaves `ready` false and puts this text in the error box. The wording is also the beginning of
// errOfflineReady's text, yet the two are separate keys, because the map compares whole strings
// and not prefixes.
const error errServerUnavailable = localizedError("сервер обновлений недоступен");

// The span points straight at the table and copies nothing. The table has static storage, so the
// span and the pointers in its rows stay valid for the whole run, and a caller may keep them. The
// length follows the number of rows by itself; adding a row needs no change here.
std::span<const translationPair> translationPairs() { return translationTable; }

}  // namespace kestrova
