#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <QStandardPaths>

namespace fenwarden {
namespace {

// Qt's file dialogs write QtProject.conf into the configuration folder: the
// run's own, not the home of the account running the tests.
TEST(ScratchHome, WhatQtWritesForTheUserStaysInTheRunsOwnHome) {
    const passwd* account = getpwuid(getuid());
    ASSERT_NE(account, nullptr);
    const std::filesystem::path temporary = std::filesystem::temp_directory_path();
    for (const auto location : {QStandardPaths::GenericConfigLocation, QStandardPaths::GenericDataLocation,
                                QStandardPaths::GenericCacheLocation, QStandardPaths::HomeLocation}) {
        const std::filesystem::path written = QStandardPaths::writableLocation(location).toStdString();
        const auto inside = written.lexically_relative(temporary);
        EXPECT_FALSE(inside.empty() || inside.begin()->string() == "..") << written;
        EXPECT_NE(written, std::filesystem::path(account->pw_dir)) << written;
    }
}

}  // namespace
}  // namespace fenwarden
