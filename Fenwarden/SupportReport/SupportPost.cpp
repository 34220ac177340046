/*
 * Turns the form's fields into an HTTP exchange and its outcome back into the form's answer.
 * supportPoster returns a function that keeps the session and the finished address; each call
 * sends the fields as JSON and passes the result through supportAnswer to `done` on the main
 * queue.
 */
#include "Fenwarden/SupportReport/SupportPost.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "Fenwarden/Core/AppInfo.h"
#include "Platform/Data/JSON.h"
#include "Platform/Logging/Logger.h"

namespace fenwarden {

namespace {

const platform::Logger& logger() {
    static const platform::Logger log("tech.tavrin.fenwarden", "app");
    return log;
}

std::string jsonBody(const SupportForm::Fields& fields) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, value] : fields) object[name] = value;
    return platform::compactJSON(object);
}

}  // namespace

std::shared_ptr<platform::HTTPSession> supportSession() {
    platform::HTTPSession::Configuration configuration;
    configuration.connectTimeout = 15;
    configuration.idleTimeout = 15;
    configuration.resourceTimeout = 30;
    // Made on the first call and shared by later ones, so the configuration filled in above counts
    // only that first time.
    static const auto session = platform::HTTPSession::ephemeral(configuration);
    return session;
}

SupportForm::Poster supportPoster(std::shared_ptr<platform::HTTPSession> session, WebAddress base) {
    return [session = std::move(session), address = base.appending("api/v1/support")](
               SupportForm::Fields fields, std::function<void(SupportForm::Answer)> done) {
        platform::HTTPRequest request{
            .url = address,
            .headers = {{"Content-Type", "application/json"}, {"User-Agent", "Fenwarden/" + appVersion()}},
        };
        session->post(std::move(request), jsonBody(fields), platform::DispatchQueue::main(),
                      [done = std::move(done)](std::optional<platform::HTTPResponse> response,
                                               std::optional<platform::HTTPError> error) {
                          done(supportAnswer(response, error));
                      });
    };
}

SupportForm::Answer supportAnswer(const std::optional<platform::HTTPResponse>& response,
                                  const std::optional<platform::HTTPError>& error) {
    if (response) {
        // Only 200 is success; even a 204 becomes a status answer, which the form shows as a
        // server failure.
        return response->status == 200 ? SupportForm::Answer::accepted() : SupportForm::Answer::status(response->status);
    }
    if (error && error->code != 0) logger().log("support: no answer, %ld", error->code);
    // Without an error object the answer counts as not offline.
    return SupportForm::Answer::noAnswer(error && error->offline());
}

}  // namespace fenwarden
