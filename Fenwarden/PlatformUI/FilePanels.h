#pragma once

// The panels in which the user chooses files: where to save an exported
// list, a text file of addresses to import, and programs to block. Each runs
// modally and answers what the user chose. Main thread only.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QFileDialog;

namespace fenwarden {

class FilePanels {
public:
    virtual ~FilePanels() = default;

    // Where to save a plain-text file, suggesting `suggestedName`; none when
    // the user cancels.
    virtual std::optional<std::filesystem::path> saveText(const std::string& suggestedName) = 0;
    // One text file to read; `message` tells what is accepted.
    virtual std::optional<std::filesystem::path> openText(const std::string& message) = 0;
    // Programs or their desktop entries, several at once, starting in the
    // system's application folder; empty when the user cancels.
    virtual std::vector<std::filesystem::path> openPrograms() = 0;
    // Where to save a settings file, suggesting `suggestedName`, with
    // `message` saying what the file holds; none when the user cancels. The
    // desktop grants no scoped access to a chosen file: the application reads
    // and writes it with the user's own rights.
    virtual std::optional<std::filesystem::path> saveSettings(const std::string& suggestedName,
                                                              const std::string& message) = 0;
    // One settings file to read; `message` is the panel's title.
    virtual std::optional<std::filesystem::path> openSettings(const std::string& message) = 0;
};

// Qt's file dialogs: the desktop portal's where the platform offers one,
// else Qt's own. The message of an open panel is its title. The settings
// file's save panel is always Qt's own, which shows its message above the
// folders: the desktop's dialogs carry no message, and a sentence would not
// fit their titles.
class QtFilePanels final : public FilePanels {
public:
    std::optional<std::filesystem::path> saveText(const std::string& suggestedName) override;
    std::optional<std::filesystem::path> openText(const std::string& message) override;
    std::vector<std::filesystem::path> openPrograms() override;
    std::optional<std::filesystem::path> saveSettings(const std::string& suggestedName,
                                                      const std::string& message) override;
    std::optional<std::filesystem::path> openSettings(const std::string& message) override;

    // The dialogs as the panels show them, not yet shown.
    static std::unique_ptr<QFileDialog> saveTextDialog(const std::string& suggestedName);
    static std::unique_ptr<QFileDialog> openTextDialog(const std::string& message);
    static std::unique_ptr<QFileDialog> openProgramsDialog();
    static std::unique_ptr<QFileDialog> saveSettingsDialog(const std::string& suggestedName,
                                                           const std::string& message);
    static std::unique_ptr<QFileDialog> openSettingsDialog(const std::string& message);

    static constexpr const char* programsFolder = "/usr/share/applications";
};

}  // namespace fenwarden
