/*
 * Turns the reason for a refused list into localized text; only an HTTP failure puts a number into
 * its message.
 */
#include "Fenwarden/Core/DownloadFailure.h"

#include "Platform/Localization/Localization.h"

namespace fenwarden {

std::string DownloadFailure::message() const {
    switch (kind) {
    case Case::http:
        return platform::localizedFormat(platform::localized("The server returned error %lld."), status);
    case Case::notText:
        return platform::localized("The file isn't a text list.");
    case Case::empty:
        return platform::localized("The list contains no addresses.");
    case Case::tooBig:
        return platform::localized("The file is larger than 8 MB.");
    }
    // Reached only when `kind` holds a value outside the enumeration.
    return {};
}

}  // namespace fenwarden
