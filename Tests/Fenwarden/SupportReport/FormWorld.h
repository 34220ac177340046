/*
 * Builds a real support form whose surroundings are plain fields that a test can change. Sending
 * only stores the report's fields and its callback; answer() runs that callback later, so a test
 * can look at the form in between. The form's functions read language and blocking through `this`
 * when asked, so a world must stay where it was built.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/SupportReport/SupportForm.h"

namespace fenwarden::testing {

inline const WebAddress formBase{"https", "fenwarden.test", "https://fenwarden.test/"};

// A form whose reports wait in `sent` until the test answers them.
struct FormWorld {
    using Answer = SupportForm::Answer;

    struct Sent {
        SupportForm::Fields fields;
        std::function<void(Answer)> done;
    };

    FormWorld() {
        form->report = [](bool pretty) { return std::string(pretty ? "{\n  \"a\" : 1\n}" : "{\"a\":1}"); };
        form->serverBlocked = [this] { return blocked; };
    }

    // A form ready to send.
    void fill(std::string message = "It stopped working") {
        form->setMessage(std::move(message));
        form->consent = true;
    }
    void answer(Answer answer) {
        ASSERT_FALSE(sent.empty());
        // The callback is moved out before it runs, since it could send again and reallocate
        // `sent`. The entry itself stays, so `sent.size()` still counts the sends.
        auto done = std::move(sent.back().done);
        done(answer);
    }

    std::vector<Sent> sent;
    std::string language = "en";
    bool blocked = false;
    std::shared_ptr<SupportForm> form = SupportForm::make(
        [this](SupportForm::Fields fields, std::function<void(Answer)> done) {
            sent.push_back({std::move(fields), std::move(done)});
        },
        formBase, [this] { return language; });
};

}  // namespace fenwarden::testing
