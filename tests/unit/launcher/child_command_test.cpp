/*
 * Checks that childFolder() yields the folder for exactly one command line: program name, flag,
 * absolute path. Other shapes give nullopt.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "launcher/child_command.h"

namespace kestrova {
namespace {

TEST(LaunchMode, ChildFormIsRecognisedExactly) {
#ifdef _WIN32
  const std::string absolute = "C:\\Игры\\Kestrova";
  // "C:Игры" names a drive but no root, so Windows resolves it against the current folder of that
  // drive. It therefore counts as relative.
  const std::vector<std::string> relative = {"Игры\\Kestrova", "C:Игры", ".", ""};
#else
  const std::string absolute = "/home/игрок/Kestrova";
  const std::vector<std::string> relative = {"игрок/Kestrova", ".", ""};
#endif
  const std::string flag = "--kestrova-launcher-child";
  EXPECT_EQ(childFolder({"Kestrova-Updater.exe", flag, absolute}), absolute);
  for (const std::string& folder : relative) {
    EXPECT_EQ(childFolder({"Kestrova-Updater.exe", flag, folder}), std::nullopt) << folder;
  }
  struct testCase {
    const char* what;
    std::vector<std::string> args;
  };
  // Each row departs from the accepted form in its count, order or spelling, so a looser
  // comparison of the flag or a search through the arguments would fail here.
  const std::vector<testCase> ordinary = {
      {"no arguments", {"Kestrova-Updater.exe"}},
      {"flag alone", {"Kestrova-Updater.exe", flag}},
      {"third argument", {"Kestrova-Updater.exe", flag, absolute, "x"}},
      {"capitals", {"Kestrova-Updater.exe", "--KESTROVA-LAUNCHER-CHILD", absolute}},
      {"flag with a trailing space", {"Kestrova-Updater.exe", flag + " ", absolute}},
      {"flag second", {"Kestrova-Updater.exe", absolute, flag}},
  };
  for (const testCase& c : ordinary) EXPECT_EQ(childFolder(c.args), std::nullopt) << c.what;
}

}  // namespace
}  // namespace kestrova
