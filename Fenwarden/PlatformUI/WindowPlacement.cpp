#include "Fenwarden/PlatformUI/WindowPlacement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>

#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {

namespace {

// Remembers the moves of one window; a child of the window, so it goes with it.
class MoveWatch final : public QObject {
public:
    MoveWatch(QWidget& window, std::string name, WindowPlaces& places)
        : QObject(&window), window(window), name(std::move(name)), places(places) {
        window.installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &window && event->type() == QEvent::Move) {
            const QPoint corner = window.frameGeometry().topLeft();
            places.windowMoved(name, ScreenPoint{double(corner.x()), double(corner.y())});
        }
        return false;
    }

private:
    QWidget& window;
    std::string name;
    WindowPlaces& places;
};

void centre(QWidget& window) {
    const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect frame = window.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window.move(frame.topLeft());
}

}  // namespace

std::vector<ScreenRect> screenFrames() {
    std::vector<ScreenRect> frames;
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect frame = screen->geometry();
        frames.push_back(ScreenRect{double(frame.x()), double(frame.y()), double(frame.width()), double(frame.height())});
    }
    return frames;
}

void restoreWindowPlace(QWidget& window, const std::string& name, WindowPlaces& places,
                        const std::vector<ScreenRect>& screens) {
    if (const auto place = places.storedPlace(name, screens)) {
        window.move(int(place->x), int(place->y));
    } else {
        centre(window);
    }
    // Our own placing is no move of the user's: a hidden window would report
    // it when shown, and a centred one would overwrite the stored place.
    window.setAttribute(Qt::WA_PendingMoveEvent, false);
    new MoveWatch(window, name, places);
}

}  // namespace fenwarden
