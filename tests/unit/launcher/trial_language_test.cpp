// The throw-away third language of the trial build (KESTROVA_TRIAL_LANGUAGE,
// preset native-trial): what adding a language takes is its entry in
// `languages`, its catalogue column and its button, and everything else
// follows. The shipped build has no third language and runs none of this.
#include <gtest/gtest.h>

#include "language/languages.h"
#include "language/messages.h"
#include "launcher/language_choice.h"
#include "launcher/window_model.h"

namespace kestrova {
namespace {

#ifdef KESTROVA_TRIAL_LANGUAGE

TEST(TrialLanguage, TextsErrorsButtonAndGameFolderFollowTheTable) {
  ASSERT_EQ(languageCount, 3u);
  EXPECT_EQ(languageColumn("xx"), 2u);
  EXPECT_FALSE(isRussian("xx"));
  EXPECT_EQ(languageOfSystemId(0x07FE), "xx");
  EXPECT_EQ(languageOfLocale("xx_XX.UTF-8"), "xx");

  EXPECT_EQ(text("xx", "Играть"), "\u00abPlay\u00bb");
  EXPECT_EQ(ui::buttonLabel(ui::idCheck, "xx", true), "\u00abCancel\u00bb");
  // An error made once reads in each language it is shown in.
  const error e = localizedError("сначала выполните проверку патча: %w", localizedError("неверный файл: %s", "a"));
  EXPECT_EQ(errorText("xx", e), "\u00abverify the patch first: \u00abinvalid file: a\u00bb\u00bb");
  EXPECT_EQ(errorText("en", e), "verify the patch first: invalid file: a");
  EXPECT_EQ(errorText("ru", e), e.message());

  // Its button selects it, is drawn active for it, and waits for a run.
  EXPECT_EQ(ui::buttonLanguage(ui::idTrial), "xx");
  ASSERT_NE(ui::findButton(ui::idTrial), nullptr);
  EXPECT_EQ(ui::buttonColoursFor(ui::idTrial, "xx", 0), ui::buttonColoursFor(ui::idEnglish, "en", 0));
  EXPECT_NE(ui::buttonColoursFor(ui::idTrial, "en", 0), ui::buttonColoursFor(ui::idTrial, "xx", 0));
  EXPECT_FALSE(ui::buttonEnabled(ui::idTrial, {.running = true, .hasClient = true}));
  EXPECT_TRUE(ui::buttonEnabled(ui::idTrial, {.hasClient = true}));

  // Not Russian: it starts the European game.
  EXPECT_EQ(gameSystemFolder("xx"), "System-eu");
}

#else

TEST(TrialLanguage, NoneShips) {
  for (const languageSpec& l : languages) EXPECT_TRUE(l.code == "ru" || l.code == "en") << l.code;
  EXPECT_TRUE(ui::buttonLanguage(117).empty());
}

#endif

}  // namespace
}  // namespace kestrova
