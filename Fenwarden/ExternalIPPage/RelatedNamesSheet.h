#pragma once

// The related names sheet's logic: further host names of a watched site, to
// which blocking on mismatch applies too. Each addition and removal is
// stored at once through `names`. Main thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Observation/ObservableObject.h"
#include "Platform/Observation/Published.h"

namespace fenwarden {

class RelatedNamesSheet final : public platform::ObservableObject {
public:
    // Reads and writes the site's names; both look the site up each time.
    struct Names {
        std::function<std::vector<std::string>()> read;
        std::function<void(const std::vector<std::string>&)> write;
    };

    RelatedNamesSheet(std::string host, Names names, std::function<void()> done);

    const std::string host;
    platform::Published<std::string> newName{*this, {}};
    platform::Published<std::optional<std::string>> problem{*this, std::nullopt};

    std::string title() const;
    std::vector<std::string> names() const;
    // Any change of the typed text clears the problem.
    void typeName(const std::string& text);
    void add();
    void remove(const std::string& name);
    void done();

private:
    Names binding;
    std::function<void()> finish;
};

}  // namespace fenwarden
