/*
 * Checks how a suggested download name becomes a path that is free in the folder, and how a
 * script's message is split between a dialog's title and its text. The download cases run in a
 * real temporary folder: each one cleans the suggestion, picks a free path and creates the file,
 * so later cases meet the names that earlier ones took and their order matters. The dialog cases
 * are pure text.
 */
#include "web/download_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "web/script_dialog_text.h"

namespace larkspire::web {
namespace {

class DownloadFolder : public ::testing::Test {
  protected:
    DownloadFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "larkspire-downloads-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer.
        folder = ::mkdtemp(pattern.data());
    }
    ~DownloadFolder() override { std::filesystem::remove_all(folder); }

    // Downloads one file as the bridge does: a name, then the first free path.
    std::string download(const std::string& suggested) {
        const auto path = uniqueDownloadPath(folder, downloadFileName(suggested));
        std::ofstream(path) << "x";
        return path.filename().string();
    }

    std::filesystem::path folder;
};

TEST_F(DownloadFolder, NamesFollowTheSuggestionAndNeverCollide) {
    struct Step {
        const char* suggested;
        const char* saved;
    };
    // What follows the last slash counts, and a colon in it becomes an underscore. The number goes
    // before the last extension, as in "archive.tar 2.gz". Nothing left after the slash gives the
    // default name, which "dir/" asks for when two are already taken.
    const Step steps[] = {
        {"a/b:c.txt", "b_c.txt"},
        {"", "Larkspire-下载"},
        {"", "Larkspire-下载 2"},
        {".profile", "Larkspire-下载.profile"},
        {".profile", "Larkspire-下载 2.profile"},
        {"data.csv", "data.csv"},
        {"data.csv", "data 2.csv"},
        {"data.csv", "data 3.csv"},
        {"archive.tar.gz", "archive.tar.gz"},
        {"archive.tar.gz", "archive.tar 2.gz"},
        {"报告.pdf", "报告.pdf"},
        {"报告.pdf", "报告 2.pdf"},
        {"README", "README"},
        {"README", "README 2"},
        {"dir/", "Larkspire-下载 3"},
        {"x:y/..", "Larkspire-下载.."},
    };
    for (const Step& step : steps)
        EXPECT_EQ(download(step.suggested), step.saved) << "suggested \"" << step.suggested << "\"";
}

TEST_F(DownloadFolder, DanglingLinkAndFolderCountAsTaken) {
    // A check that follows the link would call this name free, since the target does not exist.
    std::filesystem::create_symlink(folder / "nowhere", folder / "data.csv");
    std::filesystem::create_directory(folder / "data 2.csv");
    EXPECT_EQ(download("data.csv"), "data 3.csv");
    // The link still dangles: nothing was written through it.
    EXPECT_FALSE(std::filesystem::exists(folder / "nowhere"));
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "data.csv"));
}

TEST(ScriptDialogTextTest, GraphemesDecideBetweenTitleAndText) {
    // A family emoji is one grapheme of several code points.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    // The limit is 160 graphemes: 159 letters and the family make 160 and fit the title, while one
    // letter more moves the whole message to the text.
    const std::string at160 = std::string(159, 'a') + family;
    const std::string at161 = std::string(160, 'a') + family;
    EXPECT_EQ(scriptDialogText(at160), (ScriptDialogText{at160, ""}));
    EXPECT_EQ(scriptDialogText(at161), (ScriptDialogText{"Larkspire", at161}));
    std::string han;
    for (int i = 0; i < 160; ++i)
        han += "字";
    EXPECT_EQ(scriptDialogText(han).title, han);
    EXPECT_EQ(scriptDialogText(han + "字").title, "Larkspire");
    EXPECT_EQ(scriptDialogText(""), (ScriptDialogText{"", ""}));
}

}  // namespace
}  // namespace larkspire::web
