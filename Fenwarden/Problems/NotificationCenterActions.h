#pragma once

// The notification actions over a notification centre: it registers the
// categories "program", "shared" and "sign-in" with their buttons, answers
// the centre's responses, and turns a click on a notification or one of its
// buttons into one of the callbacks the bridge installs. It knows nothing of
// the models. Main thread only: the centre hands responses over on the main
// queue, and every callback runs there.

#include "Fenwarden/Core/BridgeServices.h"
#include "Fenwarden/PlatformUI/NotificationCenter.h"

namespace fenwarden {

class NotificationCenterActions final : public NotificationActions {
public:
    explicit NotificationCenterActions(NotificationCenter& center);
    // Stops answering the centre.
    ~NotificationCenterActions() override;
    NotificationCenterActions(const NotificationCenterActions&) = delete;
    NotificationCenterActions& operator=(const NotificationCenterActions&) = delete;

    void setCallbacks(Callbacks callbacks) override;
    // Replaces the centre's categories and becomes its responder.
    void registerCategories() override;

    // Runs the callback the response asks for, if any.
    void respond(const NotificationResponse& response) const;

private:
    NotificationCenter& center;
    Callbacks callbacks;
    bool registered = false;
};

}  // namespace fenwarden
