/*
 * Decides for each program whether it is allowed, ignored or still to be asked about, and
 * remembers what marks a program as a VPN client. Most queries end in proposeClient, which answers
 * from the stored decisions or records a proposal; decide and adopt settle proposals and then
 * report through notifyDecisionChange. The tables in memory are shared under `lock`, and methods
 * ending in Locked expect it held. Saving, logging and notifying come after the lock is released,
 * since several of the calls involved take it again.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenFilter/FilterState/AnswerWait.h"
#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/FilterState/ModeInForce.h"
#include "FenwardenFilter/ProgramIdentity/ClientScan.h"
#include "Platform/Data/JSON.h"
#include "Platform/Storage/Files.h"
#include "Platform/Time/Clock.h"

// Programs of the secure connection (the user's decisions and the proposals
// awaiting them) and the VPN clients and tunnel holders the filter has seen.

namespace fenwarden {

namespace {

using State = SecureConnectionApp::State;

// A signer is a team identifier, "apple", or a hash of the program's code or
// file. A hash changes with every build, so a decision taken under one hash
// is asked again under another.
bool isHashSigner(const std::string& signer) { return signer.starts_with("code:") || signer.starts_with("file:"); }
// "apple" is left out because it is shared by unrelated programs: one decision must not spread to
// all of them through teamDecisionLocked.
bool isTeamSigner(const std::string& signer) { return signer != "apple" && !isHashSigner(signer); }

template <typename Table>
bool holds(const std::optional<Table>& table, const std::string& key) {
    return table && table->contains(key);
}

template <typename Table>
void eraseFrom(std::optional<Table>& table, const std::string& key) {
    if (table) table->erase(key);
}

// Tables in memory are optional and absent until first written. The helpers above treat an absent
// table as empty; this one creates it, so it belongs only where something is about to be stored.
template <typename Table>
Table& made(std::optional<Table>& table) {
    if (!table) table.emplace();
    return *table;
}

// Returns a copy, so the value stays valid after the lock is released or the table changes.
template <typename Value>
std::optional<Value> lookUp(const std::optional<std::map<std::string, Value>>& table, const std::string& key) {
    if (!table) return std::nullopt;
    const auto found = table->find(key);
    return found == table->end() ? std::nullopt : std::optional<Value>(found->second);
}

}  // namespace

// False when either team is unknown, so an unsigned program never counts as one of our own.
bool FilterState::isOwnTeam(const std::optional<std::string>& team) const {
    const auto own = neighbours.ownTeam();
    return team && own && *team == *own;
}

std::optional<FilterState::ProgramKey> FilterState::programKey(const AppIdentity& identity) const {
    const auto key = identity.key();
    if (!key) return std::nullopt;
    // The path goes along only for programs without a bundle; a bundle is identified by its key
    // alone.
    return ProgramKey{*key, identity.bundle ? std::nullopt : identity.path};
}

// Lets a program without a decision of its own follow another with the same signer. Programs of
// that signer that are merely proposed are passed over, as they have no entry in clientDecisions.
std::optional<State> FilterState::teamDecisionLocked(const std::string& key, const std::string& signer) const {
    if (!memory.clientTeams || !memory.clientDecisions) return std::nullopt;
    // Keys in ascending order: with several programs of the team decided
    // differently, the smallest key decides, whatever order they came in.
    for (const auto& [other, recorded] : *memory.clientTeams) {
        if (other == key || recorded != signer) continue;
        if (auto decision = lookUp(memory.clientDecisions, other)) return decision;
    }
    return std::nullopt;
}

// Returns the decision in force, or nothing while the user has still to be asked or the signer
// does not fit the stored one. Asking has effects: an unknown program becomes a proposal, a
// missing signer is filled in, and heldBack also marks the program as one trying to connect.
std::optional<State> FilterState::proposeClient(const std::string& key, const std::optional<std::string>& signer,
                                                const std::optional<std::string>& path, bool notBundle,
                                                bool heldBack) {
    std::optional<State> answer;
    bool changed = false;
    bool announced = false;
    bool askAgain = false;
    {
        std::lock_guard guard(lock);
        const platform::Date now = clock.now();
        const auto recordedSigner = lookUp(memory.clientTeams, key);
        const auto decision = lookUp(memory.clientDecisions, key);

        // A known program that moved gets its new path, but only if its signer is the recorded
        // one, so that another program using the same key cannot replace the path. A path equal to
        // the key adds nothing and is not stored.
        if (path && *path != key && lookUp(memory.clientPaths, key) != path &&
            (decision || holds(memory.proposedClients, key)) && recordedSigner == signer) {
            made(memory.clientPaths)[key] = *path;
            changed = true;
        }

        if (decision) {
            if (!recordedSigner) {
                if (signer) {
                    made(memory.clientTeams)[key] = *signer;
                    changed = true;
                }
                answer = decision;
            } else if (signer == recordedSigner) {
                // If the signers differ and are not both hashes, none of these branches sets an
                // answer: the result is empty and the stored decision stays as it was.
                answer = decision;
            } else if (signer && isHashSigner(*recordedSigner) && isHashSigner(*signer)) {
                // For an ignored program this lets the next call match the new hash directly. For
                // an allowed one decide erases it again, and the new proposal stores it afresh.
                made(memory.clientTeams)[key] = *signer;
                changed = true;
                if (*decision == State::ignored) {
                    answer = State::ignored;
                } else {
                    askAgain = true;
                }
            }
        } else if (auto teamDecision = notBundle && signer && isTeamSigner(*signer)
                                           ? teamDecisionLocked(key, *signer)
                                           : std::nullopt) {
            // Only passed on, not stored: no proposal or decision is made for this key, so a later
            // change to the other program's decision takes effect here at once.
            answer = teamDecision;
        } else {
            auto& proposed = made(memory.proposedClients);
            if (!proposed.contains(key)) {
                proposed[key] = now;
                // Drops the oldest proposals beyond proposalsKept. With a limit of 3 and times 1,
                // 2, 3 and 4, sorting puts 4 first and index 3, the one from time 1, is erased.
                // Equal times are ordered by name, so even the new key can be the one to go.
                if (proposed.size() > proposalsKept) {
                    std::vector<std::pair<platform::Date, std::string>> newestFirst;
                    for (const auto& [name, at] : proposed) newestFirst.emplace_back(at, name);
                    std::sort(newestFirst.begin(), newestFirst.end(), std::greater<>());
                    for (size_t index = proposalsKept; index < newestFirst.size(); ++index) {
                        proposed.erase(newestFirst[index].second);
                    }
                }
                // Signers and paths are kept only for programs proposed or decided. The cleanup
                // below runs after the new key's signer and path are stored, so they go too if its
                // proposal was just cut.
                const auto keeps = [this](const std::string& name) {
                    return holds(memory.proposedClients, name) || holds(memory.clientDecisions, name);
                };
                if (memory.connectingClients) {
                    std::erase_if(*memory.connectingClients,
                                  [&proposed](const std::string& name) { return !proposed.contains(name); });
                }
                if (signer) made(memory.clientTeams)[key] = *signer;
                if (memory.clientTeams) {
                    std::erase_if(*memory.clientTeams, [&keeps](const auto& entry) { return !keeps(entry.first); });
                }
                if (path && *path != key) made(memory.clientPaths)[key] = *path;
                if (memory.clientPaths) {
                    std::erase_if(*memory.clientPaths, [&keeps](const auto& entry) { return !keeps(entry.first); });
                }
                changed = announced = true;
            }
            // The time is renewed on every held attempt, but only the first one is saved and
            // announced, which keeps repeated attempts from filling the log.
            if (heldBack && proposed.contains(key)) {
                heldAt[key] = now;
                if (made(memory.connectingClients).insert(key).second) changed = announced = true;
            }
        }
    }
    if (askAgain) {
        log.log("changed since it was allowed, asked about again: %{public}s", key);
        // Runs outside the block above because decide takes the same lock. It erases the old
        // decision, so the second call finds none, and as a hash signer cannot use a team decision
        // it ends in a new proposal.
        decide(key, std::nullopt);
        return proposeClient(key, signer, path, notBundle, heldBack);
    }
    if (changed) saveMemory();
    if (announced) {
        log.log("%{public}s as a program of the secure connection: %{public}s", heldBack ? "held back" : "proposed",
                key);
    }
    return answer;
}

// Only an explicit allowed gives true; ignored, undecided and signer mismatch all give false. The
// program is proposed if unknown, but not marked as held back.
bool FilterState::clientDecision(const std::optional<AppIdentity>& identity, bool isVPNClient) {
    if (!isVPNClient || !identity || isOwnTeam(identity->team)) return false;
    const auto program = programKey(*identity);
    if (!program) return false;
    return proposeClient(program->key, identity->signer, program->path, !identity->bundle, false) == State::allowed;
}

// An empty result has two meanings: the program is not subject to a decision, being ours or
// without a key, or it is and has none yet. In the second case it has been marked as held back.
std::optional<State> FilterState::clientState(const std::optional<AppIdentity>& identity) {
    if (!identity || isOwnTeam(identity->team)) return std::nullopt;
    const auto program = programKey(*identity);
    if (!program) return std::nullopt;
    const auto answer = proposeClient(program->key, identity->signer, program->path, !identity->bundle, true);
    // isClientApp takes the lock itself, so it must be asked before the lock is taken here.
    if (!answer && isClientApp(identity)) {
        std::lock_guard guard(lock);
        strongHeld.insert(program->key);
    }
    return answer;
}

// Goes from what the identity already tells, through what was remembered, to asking whether the
// program holds a tunnel now. That last question is asked without the lock, and in the sandbox
// neither it nor the remembered tunnel apps are consulted.
bool FilterState::isClientApp(const std::optional<AppIdentity>& identity) {
    if (!identity || isOwnTeam(identity->team) || identity->isApple) return false;
    if (identity->isTunnelProvider || identity->appCarriesTunnelProvider) return true;
    if (const auto program = programKey(*identity)) {
        std::lock_guard guard(lock);
        // The space ends the program's part of the transport key, so that "app" does not match an
        // entry of "app2".
        if (hasVPNTransportLocked(program->key + " ")) return true;
    }
    if (environment.sandboxed) return false;
    {
        std::lock_guard guard(lock);
        if (isTunnelAppLocked(*identity)) return true;
    }
    return identity->holdsTunnel(environment.sandboxed, *neighbours.tunnelOwners);
}

// Reads the stored decision alone: it compares no signer, follows no team decision and proposes
// nothing.
bool FilterState::isAllowedClient(const std::string& key) {
    std::lock_guard guard(lock);
    return lookUp(memory.clientDecisions, key) == State::allowed;
}

bool FilterState::isKnownClientLocked(const std::string& key) const {
    return holds(memory.clientDecisions, key) || holds(memory.proposedClients, key);
}

bool FilterState::hasClientDecision(const std::string& key) {
    std::lock_guard guard(lock);
    return holds(memory.clientDecisions, key);
}

// Clears all that marks a program as waiting for an answer. The decision itself is left to the
// caller, which holds the lock.
void FilterState::forgetDecidedLocked(const std::string& key) {
    eraseFrom(memory.proposedClients, key);
    eraseFrom(memory.connectingClients, key);
    heldAt.erase(key);
    strongHeld.erase(key);
}

// The result speaks only of the UDP and TCP tables. Entries removed from vpnTransports alone give
// false, and decide then does not report transports as gone.
bool FilterState::forgetTransportsLocked(const std::string& key) {
    if (memory.vpnTransports) {
        std::erase_if(*memory.vpnTransports, [&key](const auto& entry) { return entry.first.starts_with(key + " "); });
    }
    bool gone = false;
    for (auto* table : {&memory.udpTransports, &memory.tcpTransports}) {
        if (!*table) continue;
        const size_t before = (*table)->size();
        std::erase_if(**table, [&key](const auto& entry) {
            const auto parts = splitTransportKey(entry.first);
            return parts && std::get<0>(*parts) == key;
        });
        gone = gone || (*table)->size() != before;
    }
    return gone;
}

// Stores allowed or ignored; any other state, or none, forgets the program with its signer and
// path, so that it is asked about anew. Allowing keeps the signer noted with the proposal, and
// later calls to proposeClient are compared with it.
void FilterState::decide(const std::string& key, std::optional<State> state) {
    bool awaitedBefore = false;
    bool awaitedAfter = false;
    bool transportsGone = false;
    {
        std::lock_guard guard(lock);
        awaitedBefore = awaitsClientLocked();
        forgetDecidedLocked(key);
        if (state == State::allowed || state == State::ignored) {
            made(memory.clientDecisions)[key] = *state;
        } else {
            eraseFrom(memory.clientDecisions, key);
            eraseFrom(memory.clientTeams, key);
            eraseFrom(memory.clientPaths, key);
        }
        // Only an allowed program keeps its transports. Ignoring one removes them just as
        // forgetting does.
        if (state != State::allowed) transportsGone = forgetTransportsLocked(key);
        awaitedAfter = awaitsClientLocked();
    }
    saveMemory();
    log.log("program of the secure connection %{public}s: %{public}s", key,
            state ? std::string(toString(*state)) : std::string("forgotten"));
    notifyDecisionChange(awaitedBefore, awaitedAfter, transportsGone, true);
}

void FilterState::notifyDecisionChange(bool awaitedBefore, bool awaitedAfter, bool transportsGone, bool routeAnew) {
    // When the last awaited program is settled, or a first one appears, the rules as a whole are
    // renewed and the narrower steps below are skipped.
    if (awaitedBefore != awaitedAfter) {
        // Only a white list waits for a program of the secure connection.
        std::optional<std::string> modeLine;
        {
            std::lock_guard guard(lock);
            if (config.listMode == Policy::ListMode::allowlist)
                modeLine = modeInForce(config.mode, config.listMode, revertAt.has_value(), awaitedAfter);
        }
        if (modeLine) log.log("%{public}s", *modeLine);
        rulesDidChange();
        return;
    }
    if (routeAnew) clearRouteMarks();
    // Without a change in waiting, a notice goes out only if transports were removed or the tunnel
    // guard holds entries.
    if (transportsGone || neighbours.tunnelGuard->holdsEntries()) notifyRulesChange();
    if (routeAnew) neighbours.answerWait->recheck();
}

std::vector<SecureConnectionApp> FilterState::secureConnectionApps() {
    // Requested before the lock is taken; the list below is built from what memory holds at that
    // point.
    neighbours.clientScan->requestClientScan();
    std::lock_guard guard(lock);
    std::vector<SecureConnectionApp> apps;
    if (memory.proposedClients) {
        std::vector<std::pair<std::string, platform::Date>> proposed(memory.proposedClients->begin(),
                                                                     memory.proposedClients->end());
        // Proposals come first, the longest waiting at the top, followed by decisions in order of
        // their keys. The stable sort keeps proposals with equal times in table order.
        std::stable_sort(proposed.begin(), proposed.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        for (const auto& [key, at] : proposed) {
            apps.push_back({key, State::proposed, lookUp(memory.clientTeams, key), lookUp(memory.clientPaths, key),
                            std::nullopt});
        }
    }
    if (memory.clientDecisions) {
        for (const auto& [key, state] : *memory.clientDecisions) {
            apps.push_back({key, state, lookUp(memory.clientTeams, key), lookUp(memory.clientPaths, key),
                            lookUp(memory.nativeNames, key)});
        }
    }
    return apps;
}

// Reads the decisions from another memory file without touching this object's own memory, hence no
// lock. A file that is missing, cannot be parsed or has no decisions gives an empty list. The
// result suits adopt.
std::vector<SecureConnectionApp> FilterState::decidedApps(const std::filesystem::path& memoryFile) {
    const auto text = platform::readTextFile(memoryFile);
    const auto json = text ? platform::parseJSON(*text) : std::nullopt;
    if (!json) return {};
    const Memory other = Memory::fromJSON(*json);
    std::vector<SecureConnectionApp> apps;
    if (!other.clientDecisions) return apps;
    for (const auto& [key, state] : *other.clientDecisions) {
        apps.push_back({key, state, lookUp(other.clientTeams, key), lookUp(other.clientPaths, key),
                        lookUp(other.nativeNames, key)});
    }
    return apps;
}

int64_t FilterState::adopt(const std::vector<SecureConnectionApp>& apps) {
    int64_t adopted = 0;
    bool awaitedBefore = false;
    bool awaitedAfter = false;
    {
        std::lock_guard guard(lock);
        awaitedBefore = awaitsClientLocked();
        for (const auto& app : apps) {
            // A decision taken here is never overwritten by one carried over.
            if (app.state == State::proposed || holds(memory.clientDecisions, app.id)) continue;
            made(memory.clientDecisions)[app.id] = app.state;
            forgetDecidedLocked(app.id);
            if (app.team) made(memory.clientTeams)[app.id] = *app.team;
            if (app.path) made(memory.clientPaths)[app.id] = *app.path;
            if (app.name && SecureConnectionApp::isNative(app.id)) made(memory.nativeNames)[app.id] = *app.name;
            ++adopted;
        }
        awaitedAfter = awaitsClientLocked();
    }
    // If nothing was taken over, nothing is saved or announced.
    if (adopted == 0) return 0;
    saveMemory();
    log.log("programs of the secure connection carried over: %{public}ld", adopted);
    // Adopting removes no transports and asks for no new routing, so unless the waiting state
    // changed, this notifies only when the tunnel guard holds entries.
    notifyDecisionChange(awaitedBefore, awaitedAfter, false, false);
    return adopted;
}

// VPN clients and tunnel holders ------------------------------------------------------

void FilterState::learnVPNClient(const AppIdentity& identity) {
    if (identity.isApple) return;
    if (identity.team) {
        if (isOwnTeam(identity.team)) return;
        // For a bundle with a tunnel provider the team is remembered as well as the bundle.
        // Programs of that team without a bundle are then recognised by isTunnelAppLocked, which
        // looks at the team only for them.
        if (identity.bundle && (identity.isTunnelProvider || identity.appCarriesTunnelProvider)) {
            bool added = false;
            {
                std::lock_guard guard(lock);
                // insert reports whether the entry is new, so a client seen again causes neither a
                // save nor a log line.
                added = made(memory.tunnelTeams).insert(*identity.team).second;
            }
            if (added) {
                saveMemory();
                log.log("VPN client team %{public}s", *identity.team);
            }
        }
    }
    std::optional<std::string> learned;
    {
        std::lock_guard guard(lock);
        if (identity.bundle) {
            if (made(memory.tunnelApps).insert(*identity.bundle).second) learned = *identity.bundle;
        } else if (identity.team) {
            if (made(memory.tunnelTeams).insert(*identity.team).second) learned = "team " + *identity.team;
        }
    }
    if (!learned) return;
    saveMemory();
    log.log("VPN client: %{public}s", *learned);
}

// Works in two passes: it proposes the holders, then remembers their bundles or teams. The first
// is skipped while the add-on yields, the second never. An owner with neither bundle nor team can
// be proposed but leaves nothing to remember.
void FilterState::noteTunnelHolders(const std::vector<TunnelOwners::Owner>& owners) {
    const auto addOn = neighbours.addOn();
    if (!addOn || !addOn->yields()) {
        for (const auto& owner : owners) {
            if (isOwnTeam(owner.team)) continue;
            if (owner.bundle) {
                proposeClient(*owner.bundle, owner.signer, std::nullopt, false, false);
            } else if (const auto& key = owner.identifier ? owner.identifier : owner.path) {
                proposeClient(*key, owner.signer, owner.path, true, false);
            }
        }
    }
    std::vector<std::string> learned;
    // The pointers lead into the caller's vector, which outlives them. Our own programs are sorted
    // out here, before the lock is taken.
    std::vector<const TunnelOwners::Owner*> others;
    for (const auto& owner : owners) {
        if (!isOwnTeam(owner.team)) others.push_back(&owner);
    }
    {
        std::lock_guard guard(lock);
        for (const TunnelOwners::Owner* other : others) {
            const TunnelOwners::Owner& owner = *other;
            if (owner.bundle) {
                if (made(memory.tunnelApps).insert(*owner.bundle).second) learned.push_back(*owner.bundle);
            } else if (owner.team) {
                if (made(memory.tunnelTeams).insert(*owner.team).second) learned.push_back("team " + *owner.team);
            }
        }
    }
    if (learned.empty()) return;
    saveMemory();
    std::string list;
    for (const auto& name : learned) list += (list.empty() ? "" : ", ") + name;
    log.log("VPN client holding a tunnel: %{public}s", list);
}

bool FilterState::isTunnelAppLocked(const AppIdentity& identity) const {
    if (identity.bundle) return holds(memory.tunnelApps, *identity.bundle);
    if (identity.team) return holds(memory.tunnelTeams, *identity.team);
    return false;
}

bool FilterState::hasVPNTransportLocked(const std::string& prefix) const {
    if (!memory.vpnTransports) return false;
    // Keys are sorted, so those with the prefix stand together and the first key not below it
    // settles the matter. For "b " among "a x" and "c y" that is "c y", which does not start with
    // it, so the answer is false.
    const auto from = memory.vpnTransports->lower_bound(prefix);
    return from != memory.vpnTransports->end() && from->first.starts_with(prefix);
}

}  // namespace fenwarden
