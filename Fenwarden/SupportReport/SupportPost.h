#pragma once

// Sends a problem report: one POST of a JSON object of strings to
// "api/v1/support" under the product site, over a session of its own that
// gives up after 15 s without a connection or data and 30 s in all. The
// answer's body is never read.

#include <memory>

#include "Fenwarden/Core/ProductSite.h"
#include "Fenwarden/SupportReport/SupportForm.h"
#include "Platform/HTTP/HTTPSession.h"

namespace fenwarden {

// The session the application's reports go through.
std::shared_ptr<platform::HTTPSession> supportSession();

// Posts to `base`'s support address through `session`; answers on the main queue.
SupportForm::Poster supportPoster(std::shared_ptr<platform::HTTPSession> session, WebAddress base);

// The form's answer to an exchange's outcome; logs an exchange that ended
// without a response.
SupportForm::Answer supportAnswer(const std::optional<platform::HTTPResponse>& response,
                                  const std::optional<platform::HTTPError>& error);

}  // namespace fenwarden
