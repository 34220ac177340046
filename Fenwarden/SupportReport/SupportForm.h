#pragma once

// The model of the "Report a Problem" window: what the user typed, when a
// report may be sent, the reply address check, the sending of one report to
// the product site and the phase its outcome leaves the window in. The
// technical report, the own-server block check and the permission for the
// product's server come from the bridge as three functions. One instance
// lives as long as the process. Main thread only; the exchange itself runs
// on the worker pool and its answer comes back on the main queue.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Fenwarden/Core/ProductSite.h"
#include "Platform/Observation/ObservableObject.h"
#include "Platform/Observation/Published.h"

namespace fenwarden {

class SupportForm final : public platform::ObservableObject, public std::enable_shared_from_this<SupportForm> {
public:
    enum class Failure {
        offline,  // no network path to the server
        blocked,  // the filter keeps the application from the server
        server,   // the server answered anything but success, or nothing
        busy,     // the server refuses messages for the time being
    };

    struct Phase {
        enum class Step { editing, sending, sent, failed };
        Step step = Step::editing;
        Failure failure = Failure::server;  // only read when failed

        static Phase failed(Failure failure) { return {Step::failed, failure}; }
        bool operator==(const Phase& other) const {
            return step == other.step && (step != Step::failed || failure == other.failure);
        }
    };

    // The outcome of one exchange.
    struct Answer {
        enum class Kind { accepted, status, noAnswer };
        Kind kind = Kind::noAnswer;
        long code = 0;         // status: the HTTP status, 0 when not HTTP
        bool offline = false;  // noAnswer: no network path exists

        static Answer accepted() { return {Kind::accepted}; }
        static Answer status(long code) { return {Kind::status, code}; }
        static Answer noAnswer(bool offline) { return {Kind::noAnswer, 0, offline}; }
        bool operator==(const Answer&) const = default;
    };

    // The consent sentence: its bracketed part, when it has one, links the
    // consent page; the brackets themselves are not shown.
    struct ConsentSentence {
        std::string before;
        std::optional<std::string> link;
        std::string after;
        bool operator==(const ConsentSentence&) const = default;
    };

    // Member name to text: the body of one report.
    using Fields = std::map<std::string, std::string>;
    // Sends one report; `done` runs on the main queue with its answer.
    using Poster = std::function<void(Fields fields, std::function<void(Answer)> done)>;

    // Where the form is shown; the application's views make it.
    class Window {
    public:
        virtual ~Window() = default;
        virtual void show() = 0;
        virtual void close() = 0;
    };
    using WindowMaker = std::function<std::unique_ptr<Window>(SupportForm&)>;

    // The application's form: it posts to the product site over its own
    // session and is shown in the views' window.
    static SupportForm& shared();
    static std::shared_ptr<SupportForm> make(Poster poster, WebAddress base,
                                             std::function<std::string()> language = defaultLanguage);
    // The language chosen for the application, else the system's.
    static std::string defaultLanguage();

    const std::string& message() const { return messageText.get(); }
    // Keeps at most the first 10,000 Unicode scalars.
    void setMessage(std::string text);
    const std::string& email() const { return emailText.get(); }
    // A different address clears `emailInvalid`.
    void setEmail(std::string text);

    platform::Published<bool> attachReport{*this, false};
    platform::Published<bool> consent{*this, false};
    platform::Published<Phase> phase{*this, Phase{}};
    // The last send was refused for a malformed address.
    platform::Published<bool> emailInvalid{*this, false};
    // The technical report's sheet is open.
    platform::Published<bool> showingReport{*this, false};

    // Installed by the bridge at start.
    std::function<std::string(bool pretty)> report = [](bool) { return std::string("{}"); };
    std::function<bool()> serverBlocked = [] { return false; };
    std::function<void(std::function<void()>)> allowServer = [](std::function<void()> then) { then(); };
    // Installed by the application's views; `show` makes the window once.
    WindowMaker windowMaker;
    // Puts plain text on the clipboard.
    std::function<void(const std::string&)> copyText = [](const std::string&) {};

    bool canSend() const;
    // Send, Retry and Return in the address field.
    void submit();
    // Checks the form and starts the exchange, whatever the phase.
    void send();
    void back();
    void allowAndSend();
    void show();
    void close();
    void copyReport();
    bool hasWindow() const { return window != nullptr; }

    // The page the consent sentence links, in the report's language.
    std::string consentPage() const;
    // The localized consent sentence, split at its first "[" and the first
    // "]" after it; the whole text stays plain without such a pair.
    static ConsentSentence consentLabel();
    static ConsentSentence splitConsent(std::string_view sentence);
    // The report's members, from the form as it stands.
    Fields fields() const;
    static std::string failureText(Failure failure);

private:
    SupportForm(Poster poster, WebAddress base, std::function<std::string()> language);
    void apply(const Answer& answer);

    Poster poster;
    WebAddress base;
    std::function<std::string()> language;
    platform::Published<std::string> messageText{*this, std::string()};
    platform::Published<std::string> emailText{*this, std::string()};
    std::unique_ptr<Window> window;
};

}  // namespace fenwarden
