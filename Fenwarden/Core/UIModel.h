#pragma once

// The application's one observable model: the menus, windows and status icon
// read it, the views write the user's choices into it, and the bridge copies
// the filter's and the settings' state in. It holds no logic of its own.
//
// Every published field announces each assignment, also of an equal value,
// before storing it (see Published), so writers compare first and assign only
// a different value. The three version counters grow after each store of
// their field, whoever assigns it and whatever the value. Main thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Fenwarden/Core/AddressState.h"
#include "Fenwarden/Core/BackupImport.h"
#include "Fenwarden/Core/BlockRecord.h"
#include "Fenwarden/Core/ConnectionRecord.h"
#include "Fenwarden/Core/CountryRule.h"
#include "Fenwarden/Core/ListEntry.h"
#include "Fenwarden/Core/ProgramItem.h"
#include "Fenwarden/Core/Site.h"
#include "Fenwarden/Core/SubscriptionItem.h"
#include "Fenwarden/Core/TrafficChoices.h"
#include "FenwardenRules/Policy/Policy.h"
#include "FilterExtension/Records/SiteWatchReport.h"
#include "FilterExtension/Records/TrafficReport.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Data/UUID.h"
#include "Platform/Observation/ObservableObject.h"
#include "Platform/Observation/Published.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

// The operations the views call; the bridge implements them.
class UIActions;

class UIModel : public platform::ObservableObject {
public:
    template <typename T>
    using Published = platform::Published<T>;

    // A problem of the external IP checks.
    struct IPProblem {
        struct Offline {
            bool operator==(const Offline&) const = default;
        };
        // None of the sites could be checked.
        struct AllFailed {
            bool operator==(const AllFailed&) const = default;
        };
        // One site's check failed.
        struct Failed {
            bool operator==(const Failed&) const = default;
        };
        // The site's country does not meet its condition.
        struct Outside {
            std::string country{};  // as seen
            CountryRule rule{};

            bool operator==(const Outside&) const = default;
        };
        using Kind = std::variant<Offline, AllFailed, Failed, Outside>;

        std::string title{};
        std::optional<std::string> detail{};
        std::optional<platform::UUID> site{};
        Kind kind{Offline{}};
        bool notifies = false;  // also posted as a user notification

        bool operator==(const IPProblem&) const = default;
    };

    UIModel() = default;

    // The bridge, once started; the model never keeps it alive.
    std::weak_ptr<UIActions> actions{};

    Published<bool> openAtLogin{*this, true};
    Published<bool> checkForUpdates{*this, true};
    Published<bool> showNotifications{*this, true};
    Published<Policy::ListMode> listMode{*this, Policy::ListMode::allowlist};
    // The list in force: the white list, or the black list.
    Published<std::vector<ListEntry>> entries{*this, {}, [this] { ++entriesVersion; }};
    int64_t entriesVersion = 0;
    Published<std::vector<ListEntry>> closedEntries{*this, {}, [this] { ++closedVersion; }};
    int64_t closedVersion = 0;
    Published<std::vector<ProgramItem>> deniedPrograms{*this, {}};
    Published<std::vector<SubscriptionItem>> subscriptions{*this, {}};
    Published<std::vector<SubscriptionItem>> closedSubscriptions{*this, {}};
    Published<std::optional<std::string>> proxyUnchecked{*this, std::nullopt};
    Published<bool> proxyElsewhere{*this, false};
    Published<std::vector<Site>> sites{*this, {}};
    Published<std::map<platform::UUID, AddressState>> addresses{*this, {}};
    // Encoded image bytes by host.
    Published<std::map<std::string, platform::Bytes>> siteIcons{*this, {}};
    Published<int64_t> refreshInterval{*this, 300};  // seconds
    Published<std::string> echoService{*this, "auto"};
    Published<bool> showAlerts{*this, true};
    Published<std::vector<IPProblem>> ipProblems{*this, {}};
    Published<std::optional<platform::UUID>> revealSite{*this, std::nullopt};
    Published<bool> checkLookups{*this, true};
    Published<bool> checkRoutes{*this, true};
    Published<bool> splitRoutes{*this, false};
    Published<std::optional<std::string>> splitRoutesProblem{*this, std::nullopt};
    Published<bool> allowServer{*this, true};
    Published<std::vector<SecureConnectionItem>> secureConnectionApps{*this, {}};
    Published<bool> searchingPrograms{*this, true};
    // The daemon did not answer the last status question: the pages whose
    // data comes from it say so rather than show none.
    Published<bool> filterUnreachable{*this, false};
    Published<std::vector<BlockRecord>> blocks{*this, {}};
    Published<std::vector<BlockRecord>> log{*this, {}};
    Published<int64_t> logLimit{*this, 5000};
    Published<bool> logComplete{*this, false};
    Published<int64_t> blockedToday{*this, 0};
    Published<std::vector<ConnectionRecord>> connections{*this, {}};
    Published<int64_t> sentSecureToday{*this, 0};
    Published<int64_t> sentDirectToday{*this, 0};
    Published<std::vector<TrafficReport::Day>> traffic{*this, {}};
    Published<TrafficPeriod> trafficPeriod{*this, TrafficPeriod::week};
    // None: all routes.
    Published<std::optional<TrafficRoute>> trafficRoute{*this, std::nullopt};
    Published<TrafficSort> trafficSort{*this, TrafficSort::traffic};
    Published<std::string> trafficSearch{*this, ""};
    Published<TrafficList> trafficList{*this, TrafficList::programs};
    Published<std::set<std::string>> trafficOpened{*this, {}};
    Published<TrafficReport::Addresses> trafficAddresses{*this, {}, [this] { ++trafficAddressesVersion; }};
    int64_t trafficAddressesVersion = 0;
    Published<std::string> trafficAddressesSpan{*this, ""};
    Published<std::vector<TrafficReport::Day>> trafficMonths{*this, {}};
    Published<std::optional<platform::Date>> trafficSelected{*this, std::nullopt};
    Published<bool> trafficStatistics{*this, false};
    Published<bool> addressStatistics{*this, false};
    Published<std::optional<SiteWatchReport>> siteWatch{*this, std::nullopt};
    // The last status names a proxy client.
    Published<bool> sitesUnwatchable{*this, false};
    Published<std::optional<BackupImport>> backupImport{*this, std::nullopt};
    Published<std::optional<platform::Date>> lastImport{*this, std::nullopt};
    Published<std::optional<int64_t>> setupJump{*this, std::nullopt};
};

// A link as shown: without a leading "https://" or "http://", whatever the
// case of the scheme; the rest keeps its case.
std::string stripScheme(std::string_view link);

}  // namespace fenwarden

template <>
struct std::hash<fenwarden::UIModel::IPProblem> {
    size_t operator()(const fenwarden::UIModel::IPProblem& problem) const noexcept;
};
