#pragma once

// The problems of the external IP checks, judged on what the route watch
// believes rather than on the last pass's raw results, and the
// notifications of those that call for one: posted once per site and text,
// re-posted when the text changes, withdrawn when the problem goes away.
// Problems without a site share the all-zero id. Main thread only.

#include <map>
#include <string>
#include <vector>

#include "Fenwarden/Core/Site.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ExternalIP/RouteWatch.h"
#include "Platform/Data/UUID.h"

namespace fenwarden {

// The problem list for the sites in their order.
std::vector<UIModel::IPProblem> ipProblems(const std::vector<Site>& sites, const RouteWatch& watch, bool online);

class IPNotices {
public:
    struct Post {
        std::string identifier{};
        std::string title{};
        std::string body{};

        bool operator==(const Post&) const = default;
    };

    struct Changes {
        std::vector<Post> post{};
        std::vector<std::string> withdraw{};

        bool operator==(const Changes&) const = default;
    };

    // What to post and withdraw so that the notifying problems of `problems`
    // are the ones shown; remembers them as posted.
    Changes update(const std::vector<UIModel::IPProblem>& problems);
    // The identifiers of everything posted; forgets it.
    std::vector<std::string> withdrawAll();

    // By site, or the all-zero id: the text last posted.
    const std::map<platform::UUID, std::string>& notified() const { return posted; }

private:
    std::map<platform::UUID, std::string> posted{};
};

}  // namespace fenwarden
