// The update's state in a client root, by name: what the transaction, the
// staging and the partial store call their folders and files. The names the
// folder guard needs as well (the state folder, the pending folder, the
// verified record) stay with the client's rules and are listed here only.
//
//   <root>/.kestrova-updater/                   stateFolderName (private)
//          partial/<sha256>                     partialFolderName: partial and complete objects
//          verified-manifest.json               verifiedCatalogName
//   <root>/.Kestrova-Updater-prep-<digits>/     workFolderPrefix: a transaction being prepared
//          plan.json                            planFileName (plan.h): the journal
//          new/<position, six digits>           stagedFolderName, stagedName
//          old/<managed folder>/<file>          backupFolderName: the backups
//   <root>/.Kestrova-Duskmoore-Updater-pending/ pendingFolderName: published, being applied
//   <root>/Kestrova-Updater-Backup-<stamp>/     backupArchivePrefix: committed
//   <root>/Kestrova-Updater-Recovered-<stamp>/  recoveredArchivePrefix: rolled back
//          recovery-note.txt                    recoveryNoteName
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "core/client_rules.h"
#include "text/paths.h"

namespace kestrova {

// Prefix of the private work folder in the client root; random digits follow.
inline constexpr const char* workFolderPrefix = ".Kestrova-Updater-prep-";
// The folders of a transaction: its staged files and its backups.
inline constexpr const char* stagedFolderName = "new";
inline constexpr const char* backupFolderName = "old";
// The archives a closed transaction becomes.
inline constexpr const char* backupArchivePrefix = "Kestrova-Updater-Backup-";
inline constexpr const char* recoveredArchivePrefix = "Kestrova-Updater-Recovered-";
// The note a closed rollback leaves in its archive when some content could
// not be accounted for.
inline constexpr const char* recoveryNoteName = "recovery-note.txt";
// The store of partial objects inside the state folder (and inside the
// launcher's cache folder).
inline constexpr const char* partialFolderName = "partial";

// The staged file's name of the change at `position`: six digits.
inline std::string stagedName(std::size_t position) {
  char name[32];
  std::snprintf(name, sizeof name, "%06zu", position);
  return name;
}

// The staged file of the change at `position`: <work>/new/%06d.
inline std::string stageFile(const std::string& work, std::size_t position) {
  return joinPath(work, stagedFolderName, stagedName(position));
}

}  // namespace kestrova
