#pragma once

// Turns the image bytes a site serves as its icon into the small square PNG
// picture the site rows show.

#include <optional>

#include "Platform/Data/Bytes.h"

namespace fenwarden {

class SiteIconImages {
public:
    virtual ~SiteIconImages() = default;

    // The image stretched to 64 × 64 pixels as PNG bytes; none for bytes that
    // are no image, a broken one, or one too large to decode safely. Called on
    // worker threads, several at a time.
    virtual std::optional<platform::Bytes> squarePNG(platform::ByteSpan encoded) const = 0;

    // Decoding by the toolkit; made on first use, never freed.
    static const SiteIconImages& standard();
};

}  // namespace fenwarden
