/*
 * Stores the interface texts as rows, Russian first and English second, and finds a row by its
 * Russian text. Lookups enter through catalogueRowOf, whose first call builds a hash index over
 * the rows that catalogueRows supplies; later calls only search it. The index holds views of the
 * keys and pointers to the rows, not copies, so the rows must stay in place while the program
 * runs. catalogueRows gives out the constant table itself or, in the trial build, a completed
 * copy, and the lookup is the same for both.
 */
#include "language/translations.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace kestrova {
namespace {

// The first column is also the key, so it must equal the caller's string byte for byte, line feeds
// and trailing spaces included; if just one side changes, text() finds no row and returns the
// Russian. Arguments are filled in by position, so a translation must keep the key's order of
// verbs: the rename row has %s, %s, %w in both columns. Causes are gathered from the key alone: an
// error under %w there is wrapped, one under %v is merely printed, whatever the translation uses.
constexpr catalogueRow catalogueTable[] = {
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
    {"сервер не ответил вовремя", "the server did not answer in time"},
    {"имя сервера не найдено", "the server name could not be resolved"},
    {"не удалось подключиться к серверу", "could not connect to the server"},
    {"соединение с сервером прервано", "the connection to the server was reset"},
    {"ошибка защищённого соединения или сертификата сервера", "secure channel or server certificate failure"},
    {"адрес запроса %s содержит пробел или управляющий символ",
     "the request address %s contains a space or a control character"},
    {"в адресе запроса %s не указан протокол", "the request address %s names no protocol"},
    {"адрес запроса %s: поддерживается только https, а не %s", "the request address %s: only https is supported, not %s"},
    {"в адресе запроса %s не указан сервер", "the request address %s names no server"},
    {"адрес запроса %s не может содержать имя пользователя", "the request address %s may not contain a user name"},
    {"в адресе запроса %s неверный адрес IPv6", "the request address %s has an invalid IPv6 address"},
    {"в адресе запроса %s неверный порт", "the request address %s has an invalid port"},
    {"в адресе запроса %s недопустимое имя сервера", "the request address %s has an invalid server name"},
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
    {"ссылка удалена: %s", "link removed: %s"},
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
    {"не удалось распаковать объект: %s", "could not decode the object: %s"},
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
    {"не удалось сохранить резервную копию %s: %w",
     "could not back up %s: %w"},
    {"не удалось установить файл %s: %w",
     "could not put %s in place: %w"},
    {"не удалось восстановить файл %s: %w",
     "could not restore %s: %w"},
    {"не удалось удалить файл %s: %w",
     "could not remove %s: %w"},
    {"не удалось записать файл %s: %w",
     "could not write %s: %w"},
    {"не удалось создать папку %s: %w",
     "could not create the folder %s: %w"},
    {"не удалось переименовать %s в %s: %w",
     "could not rename %s to %s: %w"},
    {"не удалось прочитать журнал %s: %w",
     "could not read the journal %s: %w"},
    {"Не всё удалось вернуть к состоянию до обновления. Файлы ниже оставлены как есть; прежние версии, если они сохранились, лежат в папке old рядом с этой запиской.",
     "Not everything could be returned to its state before the update. The files below were left as they are; their previous versions, where they were kept, are in the old folder beside this note."},
    {"%w\nПрежние файлы восстановлены, кроме оставленных как есть:\n%v\nЗаписка: %s",
     "%w\nPrevious files restored, except those left as they are:\n%v\nNote: %s"},
    {"%w\nАрхивы прежних обновлений в папке клиента занимают %d МБ: %s",
     "%w\nArchives of earlier updates in the client folder take %d MB: %s"},
    {"патч установлен, но запись результата не удалась: %w",
     "patch installed, but could not save the result: %w"},
    {"выберите папку клиента на локальном диске", "select a client folder on a local drive"},
    {"папка клиента должна быть на локальном диске", "the client folder must be on a local drive"},
    {"уже выполняется обновление этой папки клиента", "another update is running for this client folder"},
    {"недостаточно места: нужно свободно минимум %d МБ", "not enough space. At least %d MB must be free"},
    {"закройте игру и проверьте доступ к файлу %s: %w", "close the game and check access to %s: %w"},
    {"закройте игру перед обновлением", "close the game before updating"},
    {"Windows не вернула дескриптор l2.exe", "Windows did not return a handle for l2.exe"},
    {"Прерывание пришло после фиксации обновления: оно завершено и проверено.",
     "The interrupt came after the update was committed: it was finished and verified."},
    {"Папка клиента такая же, как до обновления. Архив транзакции: %s",
     "The client folder is as it was before the update. The transaction's archive: %s"},
    {"Папка клиента возвращена к прежнему состоянию не полностью. Архив транзакции: %s",
     "The client folder was not wholly returned to its state before the update. The transaction's archive: %s"},
    {"Скачанные файлы сохранены для следующего запуска.", "The downloaded files are kept for the next run."},
    {"журнал обновления подписан ключом, которому эта версия не доверяет: по нему ничего не восстановлено, файлы "
     "исправляются по текущему каталогу",
     "the update's journal is signed with a key this version does not trust: nothing was restored from it, the files "
     "are repaired from the current catalog"},
};

}  // namespace

#ifndef KESTROVA_TRIAL_LANGUAGE

// With two languages the rows are already complete, so a span over the table is enough and nothing
// is copied. The table is initialised at compile time, which makes the span usable from
// initialisers that run before main.
std::span<const catalogueRow> catalogueRows() { return catalogueTable; }

#else

// The trial build's third column, which the table leaves empty: each English
// text between guillemets, its verbs kept, made once before first use.
std::span<const catalogueRow> catalogueRows() {
  // Owns the characters that the rows below point to, so it must live as long as they do. The
  // order of the two statics matters: rows reads this one while it is built, and statics are
  // destroyed in reverse order, so the texts also outlast the rows at exit.
  static const std::vector<std::string> trialTexts = [] {
    std::vector<std::string> out;
    // Each row needs an English text here, because a std::string cannot be made from a null
    // pointer. The marks go around the whole format, so "%d KB" becomes «%d KB» and still takes
    // one integer. One text is added per row in table order, which the pairing by index below
    // depends on.
    for (const catalogueRow& row : catalogueTable) out.push_back("\u00ab" + std::string(row[1]) + "\u00bb");
    return out;
  }();
  static const std::vector<catalogueRow> rows = [] {
    // A copy, because the table is constant and its third column has to be written.
    std::vector<catalogueRow> out(std::begin(catalogueTable), std::end(catalogueTable));
    // The pointers are taken only after trialTexts has stopped growing. A short text such as «/s»
    // may be stored inside the string object itself, so a later reallocation would move it and
    // leave the pointer dangling. Were column 2 left null, text() would fall back to the Russian
    // key.
    for (std::size_t i = 0; i < out.size(); ++i) out[i][2] = trialTexts[i].c_str();
    return out;
  }();
  // The span refers to the static vector, which is const and never resized, so catalogueRowOf can
  // keep the row addresses it takes from it.
  return rows;
}

#endif

// Null is an ordinary result that callers must test for; text() then returns the string it was
// given. winhttpFailure works this way: its key "%v (WinHTTP %d)" has no row and serves both
// languages as it stands, while the Russian text passed as its argument is looked up on its own.
const catalogueRow* catalogueRowOf(std::string_view key) {
  // Made on first use, so that errors built while the program starts (in
  // any file) find the catalogue complete.
  static const std::unordered_map<std::string_view, const catalogueRow*> index = [] {
    // This initialiser runs once even if several threads make the first call together; the others
    // wait for it. Afterwards the map is const, so concurrent lookups need no lock.
    std::unordered_map<std::string_view, const catalogueRow*> m;
    // Goes through catalogueRows() and not the table, so that in the trial build the index points
    // to rows whose third column is filled. The loop variable must be a reference: &row is then
    // the address of the stored row and not of a local copy. emplace keeps an existing entry, so
    // if a key occurs twice the earlier row wins.
    for (const catalogueRow& row : catalogueRows()) m.emplace(row[0], &row);
    return m;
  }();
  // The match is exact, without trimming or case folding: "Играть" finds the row with "Play", but
  // the same word with a trailing space finds nothing. The key is only read during the search and
  // need not outlive the call.
  auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace kestrova
