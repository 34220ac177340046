#include "Fenwarden/PlatformUI/XDGLoginItem.h"

#include <utility>

namespace fenwarden {

XDGLoginItem::XDGLoginItem(std::filesystem::path autostartFolder, std::filesystem::path program)
    : folder(std::move(autostartFolder)), program(std::move(program)) {}

XDGLoginItem& XDGLoginItem::shared() {
    static auto* item = new XDGLoginItem({}, {});
    return *item;
}

LoginItem::Status XDGLoginItem::status() const { return Status::notRegistered; }

bool XDGLoginItem::registerItem() { return false; }

bool XDGLoginItem::unregisterItem() { return false; }

}  // namespace fenwarden
