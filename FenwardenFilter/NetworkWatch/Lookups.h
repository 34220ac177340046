#pragma once

#include <optional>
#include <string>
#include <vector>

#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"
#include "FenwardenRules/Lineage/Forebear.h"
#include "FenwardenRules/Policy/Policy.h"
#include "Platform/ContentFilter/NEFilterSocketFlow.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Data/UUID.h"

namespace fenwarden {

// DNS lookups seen in socket flows: who asks, the question, its decision and
// verdict, and the answers. Only what the flow filter calls is declared so
// far, each with the least it must do: questions are not yet remembered per
// flow (so every answer counts as one of its flow's), answers teach no names
// and go only to the add-on, and askers carry no forebears.
//
// With TCP framing the bytes begin with the message's 2-byte length.
// Operations take the locks they need themselves; call them with none held.
struct Lookups {
    struct Asker {
        AppIdentity app;     // on whose behalf the lookup is made
        AppIdentity sender;  // the process that sent it
        std::vector<Forebear> forebears;
    };

    static Asker asker(const platform::NEFilterSocketFlow& flow);
    // The question's name of a DNS query; none for anything else.
    static std::optional<std::string> name(platform::ByteSpan bytes, bool tcp);
    // True (and logged) for the discovery of an encrypted resolver through a
    // server whose answers the add-on reads and refuses to let discover.
    static bool refusesDiscovery(const std::optional<std::string>& name, const std::optional<std::string>& server);
    static Policy::Decision decision(const std::optional<std::string>& name, std::optional<Policy::Path> path,
                                     const Asker& asker);
    // For a lookup its decision does not allow: logs and records it, and
    // answers whether it may pass anyway (only while the filter observes).
    static bool verdict(const std::optional<std::string>& name, const std::optional<std::string>& server,
                        std::optional<Policy::Path> path, const Asker& asker);
    static void noteQuestion(platform::ByteSpan bytes, bool tcp, const platform::UUID& flow);
    static void learn(platform::ByteSpan bytes, bool tcp, const std::optional<platform::UUID>& flow);
};

}  // namespace fenwarden
