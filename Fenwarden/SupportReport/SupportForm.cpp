/*
 * Takes a problem report from typed text to its outcome. submit and allowAndSend both lead to
 * send, which checks consent, text and address, sets the sending phase and hands the fields to the
 * poster; the answer returns through apply, which clears the form or picks a failure. The phase is
 * the state they share: while it is sending, submit and allowAndSend do nothing. Callbacks hold
 * the form weakly, so it has to be owned by a shared_ptr, as make arranges.
 */
#include "Fenwarden/SupportReport/SupportForm.h"

#include <utility>

#include "Fenwarden/Core/Languages.h"
#include "Fenwarden/SupportReport/EmailCheck.h"
#include "Fenwarden/SupportReport/TechnicalReport.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Text/Text.h"

namespace fenwarden {

namespace {

constexpr size_t messageLimit = 10'000;  // Unicode scalars

std::string trimmed(std::string_view text) { return std::string(platform::text::trimWhitespace(text)); }

std::string firstScalars(std::string text, size_t count) {
    // Cheap for the common case: a text of no more bytes has no more scalars.
    if (text.size() <= count) return text;
    // More bytes than the limit need not mean more scalars: 10,000 Cyrillic letters take 20,000
    // bytes and are kept whole. Cutting the decoded scalars can't split one in the middle of its
    // bytes.
    const auto scalars = platform::text::toScalars(text);
    if (scalars.size() <= count) return text;
    return platform::text::fromScalars(std::u32string_view(scalars).substr(0, count));
}

}  // namespace

std::shared_ptr<SupportForm> SupportForm::make(Poster poster, WebAddress base, std::function<std::string()> language) {
    // The constructor is private, which std::make_shared couldn't reach.
    return std::shared_ptr<SupportForm>(new SupportForm(std::move(poster), std::move(base), std::move(language)));
}

SupportForm::SupportForm(Poster poster, WebAddress base, std::function<std::string()> language)
    : poster(std::move(poster)), base(std::move(base)), language(std::move(language)) {}

std::string SupportForm::defaultLanguage() { return chosenLanguage().value_or(systemLanguage()); }

void SupportForm::setMessage(std::string text) { messageText = firstScalars(std::move(text), messageLimit); }

void SupportForm::setEmail(std::string text) {
    if (text == emailText.get()) return;
    emailText = std::move(text);
    emailInvalid = false;
}

bool SupportForm::canSend() const {
    // The address isn't looked at here; send finds a malformed one and sets `emailInvalid`.
    return phase.get().step != Phase::Step::sending && consent && !platform::text::trimWhitespace(message()).empty();
}

void SupportForm::submit() {
    if (phase.get().step == Phase::Step::sending) return;
    send();
}

void SupportForm::send() {
    const std::string address = trimmed(email());
    if (!consent || platform::text::trimWhitespace(message()).empty()) return;
    if (!address.empty() && !isValidEmail(address)) {
        // allowAndSend may already have set the sending phase; left in place, it would make submit
        // refuse from then on.
        phase = Phase{};
        emailInvalid = true;
        return;
    }
    phase = Phase{Phase::Step::sending};
    std::weak_ptr<SupportForm> weak = weak_from_this();
    poster(fields(), [weak](Answer answer) {
        if (auto form = weak.lock()) form->apply(answer);
    });
}

SupportForm::Fields SupportForm::fields() const {
    Fields fields{
        {"message", trimmed(message())},
        {"app", appVersionLine()},
        {"system", systemVersionLine()},
        {"language", language()},
        {"consent", consentPage()},
    };
    // An empty address and an unwanted report are left out of the fields, not sent as empty texts.
    if (const auto address = trimmed(email()); !address.empty()) fields["email"] = address;
    if (attachReport) fields["report"] = report(false);
    return fields;
}

void SupportForm::apply(const Answer& answer) {
    switch (answer.kind) {
    case Answer::Kind::accepted:
        setMessage({});
        setEmail({});
        consent = false;
        phase = Phase{Phase::Step::sent};
        return;
    case Answer::Kind::status:
        phase = Phase::failed(answer.code == 429 ? Failure::busy : Failure::server);
        return;
    case Answer::Kind::noAnswer:
        // The block check comes before the offline flag, so a blocked connection is reported as
        // blocked even when no network path was found.
        if (serverBlocked()) {
            phase = Phase::failed(Failure::blocked);
        } else {
            phase = Phase::failed(answer.offline ? Failure::offline : Failure::server);
        }
        return;
    }
}

void SupportForm::back() {
    if (phase.get().step == Phase::Step::failed) phase = Phase{};
}

void SupportForm::allowAndSend() {
    if (phase.get().step == Phase::Step::sending) return;
    // Set before permission is asked, so a second press in the meantime is ignored. The callback
    // then calls send, because submit would return on this very phase.
    phase = Phase{Phase::Step::sending};
    std::weak_ptr<SupportForm> weak = weak_from_this();
    allowServer([weak] {
        if (auto form = weak.lock()) form->send();
    });
}

void SupportForm::show() {
    // Reopening drops an old outcome but keeps an exchange under way.
    if (phase.get().step != Phase::Step::sending) phase = Phase{};
    if (!window && windowMaker) window = windowMaker(*this);
    if (window) window->show();
}

void SupportForm::close() {
    showingReport = false;
    if (window) window->close();
}

void SupportForm::copyReport() { copyText(report(true)); }

std::string SupportForm::consentPage() const {
    const std::string code = platform::text::lowercased(language());
    // Russian has the page at the root; another code comes first, as in "en/consent".
    return base.appending(code == "ru" ? "consent" : code + "/consent");
}

SupportForm::ConsentSentence SupportForm::consentLabel() {
    return splitConsent(platform::localized("I give [consent to the processing of personal data]"));
}

SupportForm::ConsentSentence SupportForm::splitConsent(std::string_view sentence) {
    const size_t open = sentence.find('[');
    const size_t close = open == std::string_view::npos ? open : sentence.find(']', open + 1);
    if (close == std::string_view::npos) return {std::string(sentence), std::nullopt, {}};
    return {std::string(sentence.substr(0, open)), std::string(sentence.substr(open + 1, close - open - 1)),
            std::string(sentence.substr(close + 1))};
}

std::string SupportForm::failureText(Failure failure) {
    switch (failure) {
    case Failure::offline:
        return platform::localized("No connection to the Fenwarden server.");
    case Failure::blocked:
        return platform::localized(
            "The connection to the Fenwarden server is possible only through the secure connection.");
    case Failure::server:
        return platform::localized("The Fenwarden server isn't responding.");
    case Failure::busy:
        return platform::localized("The Fenwarden server is temporarily not accepting messages.");
    }
    return {};
}

}  // namespace fenwarden
