#pragma once

// Turns each step of the updater into a phase of the update window's model,
// shows the window, and hands the user's answers back to the updater through
// the model's callbacks. It refuses a check while the filter would block the
// application's own server, and then offers "Allow and Check". Main thread
// only.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QPointer>

#include "Fenwarden/Updates/UpdateFramework.h"
#include "Fenwarden/Updates/UpdateState.h"

namespace fenwarden {

class UpdateWindow;

class UpdateDriver final : public UserDriver, public UpdaterDelegate {
public:
    // `feed` is the address the updater is given; `currentVersion` the
    // installed version's text.
    UpdateDriver(std::string feed, std::string currentVersion);
    ~UpdateDriver() override;
    UpdateDriver(const UpdateDriver&) = delete;
    UpdateDriver& operator=(const UpdateDriver&) = delete;

    UpdateState state;
    std::function<bool()> serverBlocked = [] { return false; };
    // Runs its completion once the filter lets the application's server through.
    std::function<void(std::function<void()>)> allowServer = [](std::function<void()> completion) { completion(); };
    std::function<void()> checkAgain = [] {};

    // The refusal of a check while the server is blocked.
    static UpdateError refusal();
    // The title and text of the `failed` phase, localized.
    static std::pair<std::string, std::string> failureTexts(const UpdateError& error);
    // Whether the error, or one it wraps, says the machine is offline.
    static bool isOfflineError(const UpdateError& error);
    // The notes' text without markup tags, trimmed.
    static std::string releaseNotes(const platform::Bytes& data);

    // The open window, if any.
    UpdateWindow* window() const { return openWindow.get(); }
    // Makes the window when none is open (centred), and brings it to the front.
    void showWindow();
    // Clears the callbacks, forgets the window and closes it.
    void closeWindow();
    // The user closed the window: answers by the phase, then closes.
    void windowWillClose();

    // UpdaterDelegate
    std::string feedAddress() override { return feed; }
    std::optional<UpdateError> mayPerformUpdateCheck() override;

    // UserDriver
    void showUpdatePermissionRequest(std::function<void(bool, bool)> reply) override;
    void showUserInitiatedUpdateCheck(Cancellation cancellation) override;
    void showUpdateFound(const FoundUpdate& update, ChoiceReply reply) override;
    void showUpdateReleaseNotes(const platform::Bytes& notes) override;
    void showUpdateReleaseNotesFailedToDownload() override {}
    void showUpdateNotFound(const UpdateError& error, Acknowledgement acknowledgement) override;
    void showUpdaterError(const UpdateError& error, Acknowledgement acknowledgement) override;
    void showDownloadInitiated(Cancellation cancellation) override;
    void showDownloadDidReceiveExpectedContentLength(uint64_t length) override;
    void showDownloadDidReceiveDataOfLength(uint64_t length) override;
    void showDownloadDidStartExtractingUpdate() override;
    void showExtractionReceivedProgress(double) override {}
    void showReadyToInstallAndRelaunch(ChoiceReply reply) override;
    void showInstallingUpdate(bool applicationTerminated, std::function<void()> retry) override;
    void showUpdateInstalledAndRelaunched(bool relaunched, Acknowledgement acknowledgement) override;
    void showUpdateInFocus() override;
    void dismissUpdateInstallation() override { closeWindow(); }

private:
    // Runs `answer`, then closes the window.
    std::function<void()> thenClose(std::function<void()> answer);

    const std::string feed;
    std::unique_ptr<UpdateWindow, void (*)(UpdateWindow*)> openWindow;
    // Closed windows that Qt deletes on its next turn. Their views read
    // `state`, so any still there when the driver ends go with it.
    std::vector<QPointer<UpdateWindow>> closedWindows;
};

}  // namespace fenwarden
