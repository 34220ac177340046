/*
 * Gives tests a throwaway tree of application folders and a PATH folder, and points the program
 * name lookup at it. SetUp creates the folders and resets the lookup to them; a test then fills
 * them through entry() and program().
 */
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "Fenwarden/Core/AppNames.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden::testing {

// Desktop entries in two application folders of their own (the user's
// first), a PATH folder, and program names looked up there alone.
class ProgramNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& folder : {userApps(), systemApps(), bin()}) std::filesystem::create_directories(folder);
        AppNames::resetForTest({{userApps(), systemApps()}, {bin()}, language});
    }
    // The folders go away with root, so the lookup must not keep pointing at them.
    void TearDown() override { AppNames::resetForTest({}); }

    std::filesystem::path userApps() const { return root.path() / "home/applications"; }
    std::filesystem::path systemApps() const { return root.path() / "share/applications"; }
    std::filesystem::path bin() const { return root.path() / "bin"; }

    static void write(const std::filesystem::path& file, std::string_view text) {
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream closes at the end of the statement, so the text is complete on disk
        // before anyone reads it.
        std::ofstream(file, std::ios::binary) << text;
    }
    std::filesystem::path entry(const std::filesystem::path& folder, std::string_view id, std::string_view body) const {
        const auto file = folder / (std::string(id) + ".desktop");
        // The group header comes first, so the body needs only further key lines such as Name=.
        write(file, std::string("[Desktop Entry]\nType=Application\n") + std::string(body));
        return file;
    }
    std::filesystem::path program(std::string_view name) const {
        const auto file = bin() / name;
        write(file, "#!/bin/sh\n");
        ::chmod(file.c_str(), 0755);
        return file;
    }

    // Read once in SetUp, so a derived fixture has to change it before that, for example in its
    // constructor.
    std::string language = "en";
    testsupport::TemporaryFolder root{"program-names"};
};

}  // namespace fenwarden::testing
