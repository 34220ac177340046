/*
 * Carries one update run at a time from check to restart through a chain of asynchronous steps.
 * beginCheck makes the Run, and the fetching, offering, downloading and installing steps hand it
 * on. `running` names the live one, so an answer that arrives after its run has ended is dropped.
 * A run closes in end, directly or once an error shown by fail has been acknowledged, and end
 * schedules the next automatic check. start must have succeeded, or a check stops with notSetUp.
 * Transfers collect on their own thread and complete on the main queue.
 */
#include "Fenwarden/Updates/FeedUpdater.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "Platform/Crypto/Crypto.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Storage/FileDescriptor.h"
#include "Platform/Storage/Files.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

// Bounds the reading of the key file, both in start and when a signature is checked.
constexpr size_t maxKeyBytes = 4096;

const platform::Logger& log() {
    static const platform::Logger logger("tech.tavrin.fenwarden", "updates");
    return logger;
}

// What one transfer collects on its thread; its completion reads it after
// the transfer has ended.
struct Transfer {
    // Filled for the feed and its signature; an archive goes to `file` and leaves this empty.
    platform::Bytes body;
    long status = 0;
    bool tooLong = false;
    // Of an archive, written as it comes.
    platform::FileDescriptor file;
    // Counts bytes already written to `file`, to be held against the length in the feed.
    uint64_t received = 0;
    bool writeFailed = false;
    platform::crypto::SHA256Stream digest;
};

UpdateError downloadFailed(long code, const std::string& what, const Transfer& transfer,
                           const std::optional<platform::HTTPError>& error) {
    // A transport error takes precedence over the status and is kept as the underlying error,
    // which lets UpdateDriver tell a missing network from a silent server.
    if (error) return UpdateError::updater(code, "Couldn't download " + what, UpdateError::session(*error));
    return UpdateError::updater(code, "The server answered " + std::to_string(transfer.status) + " for " + what);
}

}  // namespace

UpdateError UpdateError::session(const platform::HTTPError& error) {
    SessionCode code = otherFailure;
    if (error.kind == platform::HTTPError::Kind::notConnected) code = notConnected;
    if (error.kind == platform::HTTPError::Kind::cannotFindHost) code = cannotFindHost;
    return {std::string(sessionDomain), code, error.message, nullptr};
}

UpdateError UpdateError::updater(long code, std::string text, std::optional<UpdateError> underlying) {
    return {std::string(updaterDomain), code, std::move(text),
            underlying ? std::make_shared<const UpdateError>(std::move(*underlying)) : nullptr};
}

// Compares the chain of underlying errors by value, one level per call, so errors built separately
// are equal when their levels match.
bool UpdateError::operator==(const UpdateError& other) const {
    if (domain != other.domain || code != other.code || text != other.text) return false;
    if (!underlying || !other.underlying) return !underlying && !other.underlying;
    return *underlying == *other.underlying;
}

// The callbacks hold weak_from_this(), which leads back to the object only if a shared_ptr owns
// it; hence the private constructor and this way in.
std::shared_ptr<FeedUpdater> FeedUpdater::make(Collaborators collaborators) {
    return std::shared_ptr<FeedUpdater>(new FeedUpdater(std::move(collaborators)));
}

FeedUpdater::FeedUpdater(Collaborators collaborators) : collaborators(std::move(collaborators)) {}

std::string FeedUpdater::feedAddress() const { return collaborators.delegate.feedAddress(); }

// Reads the stored address before removing it, so that the caller learns what was there. The
// address in use comes from the delegate, not directly from this key.
std::optional<std::string> FeedUpdater::clearFeedAddressInUserDefaults() {
    auto stored = platform::defaults::readText(collaborators.defaults.persisted(), feedAddressKey);
    collaborators.defaults.remove(feedAddressKey);
    return stored;
}

std::optional<UpdateError> FeedUpdater::start() {
    const std::string address = feedAddress();
    if (address.empty()) return UpdateError::updater(notSetUp, "no update feed is set");
    if (!address.starts_with("https://")) return UpdateError::updater(notSetUp, "the update feed is not https");
    // Tests only that the key can be read now. signatureFetched reads it again, so a key file that
    // goes away later still ends in notSetUp.
    if (!platform::readFile(collaborators.keyFile, maxKeyBytes)) {
        return UpdateError::updater(notSetUp, "no update key at " + collaborators.keyFile.string());
    }
    // Set before the permission request: an answer given at once calls
    // setAutomaticallyChecksForUpdates, and nothing is scheduled while this is false.
    started = true;
    // Asks whether a choice is stored, not what it is: a stored false stands, and the question is
    // not put again.
    if (!platform::defaults::readBool(collaborators.defaults.persisted(), automaticKey)) {
        collaborators.driver.showUpdatePermissionRequest([weak = weak_from_this()](bool automatic, bool) {
            if (auto self = weak.lock()) self->setAutomaticallyChecksForUpdates(automatic);
        });
    }
    // An immediate answer has scheduled a check already; this call raises the generation, and the
    // earlier timer then does nothing.
    scheduleAutomaticCheck();
    return std::nullopt;
}

platform::Subscription FeedUpdater::observeSessionInProgress(std::function<void(bool)> handler) {
    // The observer gets the present value at once, before the handler is moved into the signal.
    handler(inProgress);
    return progress.observe(std::move(handler));
}

void FeedUpdater::checkForUpdates() { beginCheck(true); }

bool FeedUpdater::automaticallyChecksForUpdates() const {
    return platform::defaults::readBool(collaborators.defaults.persisted(), automaticKey).value_or(true);
}

void FeedUpdater::setAutomaticallyChecksForUpdates(bool on) {
    collaborators.defaults.set(automaticKey, on);
    scheduleAutomaticCheck();
}

// With the last check an hour ago the result is 86400 - 3600 = 82800 s. After three days the
// remainder is negative, and the lower bound makes it 60 s.
double FeedUpdater::automaticCheckDelay(std::optional<platform::Date> lastCheck, platform::Date now) {
    if (!lastCheck) return firstCheckDelay;
    return std::max(firstCheckDelay, lastCheck->adding(checkInterval).secondsSince(now));
}

// "/var/cache/a-b" loses its leading slash and becomes "var-cache-a\x2db": the literal hyphen is
// escaped, so it cannot be read back as a slash.
std::string FeedUpdater::installUnit(const std::filesystem::path& folder) {
    // A path instance, as `systemd-escape --path` writes it and %f reads it
    // back: no outer slashes, "/" as "-", anything outside [A-Za-z0-9:_.] and
    // a leading "." as \xNN.
    std::string path = folder.lexically_normal().string();
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    while (!path.empty() && path.back() == '/') path.pop_back();
    std::string escaped;
    for (size_t index = 0; index < path.size(); ++index) {
        // Without the unsigned cast a byte above 0x7f could be negative and print as more than two
        // hex digits.
        const auto c = static_cast<unsigned char>(path[index]);
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        const bool plain = letterOrDigit || c == ':' || c == '_' || (c == '.' && index > 0);
        if (c == '/') {
            escaped += '-';
        } else if (plain) {
            escaped += char(c);
        } else {
            // Room for the backslash, the x, two hex digits and the closing null.
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            escaped += code;
        }
    }
    return "fenwarden-update@" + escaped + ".service";
}

// Accepts the seconds as a double or an integer. A value of another type counts as no check at
// all, which gives the first-check delay.
std::optional<platform::Date> FeedUpdater::lastCheck() const {
    const auto stored = collaborators.defaults.persisted();
    const auto found = stored.find(lastCheckKey);
    if (found == stored.end()) return std::nullopt;
    if (const auto* seconds = found->second.getIf<double>()) return platform::Date{*seconds};
    if (const auto* seconds = found->second.getIf<int64_t>()) return platform::Date{double(*seconds)};
    return std::nullopt;
}

void FeedUpdater::scheduleAutomaticCheck() {
    // Raised before the tests below, so switching automatic checks off also retires the timer that
    // is already waiting.
    const uint64_t generation = ++scheduleGeneration;
    if (!started || !automaticallyChecksForUpdates()) return;
    const double delay = automaticCheckDelay(lastCheck(), platform::now());
    platform::DispatchQueue::main().asyncAfter(delay, [weak = weak_from_this(), generation] {
        auto self = weak.lock();
        if (!self || generation != self->scheduleGeneration) return;
        // A run still open when the timer fires puts the automatic check off rather than losing
        // it.
        if (self->inProgress) return self->scheduleAutomaticCheck();
        self->beginCheck(false);
    });
}

void FeedUpdater::setInProgress(bool on) {
    // Observers hear of changes only, not of the same value again.
    if (inProgress == on) return;
    inProgress = on;
    progress.send(on);
}

void FeedUpdater::beginCheck(bool userInitiated) {
    // While a run is open, a further request is ignored, whether it comes from the user or from
    // the timer.
    if (inProgress) return;
    auto run = std::make_shared<Run>();
    run->userInitiated = userInitiated;
    // The run has to be current before the refusals below, because fail and end ignore a run that
    // is not `running`.
    running = run;
    setInProgress(true);
    // A build without a feed says so, rather than offer to reach a server it never asks.
    if (!started) return fail(run, UpdateError::updater(notSetUp, "the updater did not start"));
    // A refusal leaves before the date is stored, so a refused check does not count as the last
    // one.
    if (auto refusal = collaborators.delegate.mayPerformUpdateCheck()) return fail(run, std::move(*refusal));
    if (userInitiated) {
        collaborators.driver.showUserInitiatedUpdateCheck([weak = weak_from_this(), run] {
            // The flag is atomic because the transfer reads it on its own thread. It stops the
            // transfer, and ending the run makes a late completion harmless to the next run.
            run->cancelled = true;
            if (auto self = weak.lock()) self->end(run);
        });
    }
    // Stored before the outcome is known, so a check whose download fails also moves the next
    // automatic one a full interval away.
    collaborators.defaults.set(lastCheckKey, platform::now().secondsSinceReference);
    fetch(run, feedAddress(), UpdateFeed::maxBytes, [weak = weak_from_this(), run](Fetched fetched) {
        if (auto self = weak.lock()) self->feedFetched(run, std::move(fetched));
    });
}

// Collects one small document in memory and hands `then` its bytes or an error on the main queue.
// A cancelled run is not filtered out here; the receiver drops it by asking current.
void FeedUpdater::fetch(const std::shared_ptr<Run>& run, const std::string& url, size_t limit,
                        std::function<void(Fetched)> then) {
    auto transfer = std::make_shared<Transfer>();
    platform::HTTPStream stream;
    stream.response = [transfer, run](const platform::HTTPResponse& response) {
        transfer->status = response.status;
        return response.status == 200 && !run->cancelled;
    };
    stream.data = [transfer, run, limit](platform::ByteSpan piece) {
        // Tested before the piece is added, so the body cannot outgrow the limit; exactly `limit`
        // bytes are still accepted.
        if (transfer->body.size() + piece.size() > limit) {
            transfer->tooLong = true;
            return false;
        }
        transfer->body.insert(transfer->body.end(), piece.begin(), piece.end());
        return !run->cancelled;
    };
    collaborators.session->get(
        {url, {}}, std::move(stream), platform::DispatchQueue::main(),
        [transfer, url, then = std::move(then)](std::optional<platform::HTTPError> error) {
            // Asked first, because a transfer stopped for its length may report an error as well,
            // and the length is the real reason.
            if (transfer->tooLong) {
                return then(UpdateError::updater(feedUnreadable, url + " is longer than the updater reads"));
            }
            if (error || transfer->status != 200) {
                return then(downloadFailed(feedDownload, url, *transfer, error));
            }
            then(std::move(transfer->body));
        });
}

void FeedUpdater::feedFetched(const std::shared_ptr<Run>& run, Fetched fetched) {
    if (!current(run)) return;
    if (auto* error = std::get_if<UpdateError>(&fetched)) return fail(run, std::move(*error));
    // Kept byte for byte: the signature is checked over these bytes, and download writes the same
    // ones beside the archive.
    run->feed = std::move(std::get<platform::Bytes>(fetched));
    fetch(run, feedAddress() + ".sig", UpdateFeed::maxSignatureBytes,
          [weak = weak_from_this(), run](Fetched fetched) {
              if (auto self = weak.lock()) self->signatureFetched(run, std::move(fetched));
          });
}

void FeedUpdater::signatureFetched(const std::shared_ptr<Run>& run, Fetched fetched) {
    if (!current(run)) return;
    if (auto* error = std::get_if<UpdateError>(&fetched)) {
        // A signature that is too long is no signature of ours.
        if (error->code == feedUnreadable) error->code = feedSignature;
        return fail(run, std::move(*error));
    }
    run->signature = std::move(std::get<platform::Bytes>(fetched));
    const auto key = platform::readTextFile(collaborators.keyFile, maxKeyBytes);
    if (!key) return fail(run, UpdateError::updater(notSetUp, "no update key"));
    // The check covers the raw bytes and comes before parsing, so a feed with a wrong signature is
    // refused without being interpreted.
    if (!feedSignatureValid(run->feed, run->signature, *key)) {
        return fail(run, UpdateError::updater(feedSignature, "the feed's signature is not valid"));
    }
    const auto feed = UpdateFeed::parse(run->feed);
    if (!feed) return fail(run, UpdateError::updater(feedUnreadable, "the feed cannot be read"));
    run->item = feed->newestAbove(collaborators.installedBuild);
    if (run->item) return offer(run);
    // That there is nothing newer is told only to a user who asked.
    if (!run->userInitiated) return end(run);
    collaborators.driver.showUpdateNotFound(UpdateError::updater(0, "no newer build"), [weak = weak_from_this(), run] {
        if (auto self = weak.lock()) self->end(run);
    });
}

void FeedUpdater::offer(const std::shared_ptr<Run>& run) {
    const auto skipped = platform::defaults::readText(collaborators.defaults.persisted(), skippedKey);
    // Only an automatic check honours the skipped build; a check the user starts offers it again.
    // With nothing stored the optional is empty and equals no build.
    if (!run->userInitiated && skipped == run->item->build) return end(run);
    // From here on the user sees the update, so every failure is shown.
    run->userInitiated = true;
    // Has to precede the release notes, since UpdateDriver clears its notes when a found update is
    // shown.
    collaborators.driver.showUpdateFound({run->item->version, run->item->build},
                                         [weak = weak_from_this(), run](UpdateChoice choice) {
                                             if (auto self = weak.lock()) self->chosen(run, choice);
                                         });
    collaborators.driver.showUpdateReleaseNotes(platform::Bytes(run->item->notes.begin(), run->item->notes.end()));
}

// Of the choices that end the run here, only skip is remembered; later stores nothing, so another
// check can offer the same build.
void FeedUpdater::chosen(const std::shared_ptr<Run>& run, UpdateChoice choice) {
    if (!current(run)) return;
    if (choice == UpdateChoice::install) return download(run);
    if (choice == UpdateChoice::skip) collaborators.defaults.set(skippedKey, run->item->build);
    end(run);
}

// Prepares the folder, then streams the archive to disk and hashes it on the way; the completion
// judges the result. The feed and its signature are written first, so the folder holds the signed
// description together with the archive.
void FeedUpdater::download(const std::shared_ptr<Run>& run) {
    const auto updates = collaborators.cachesFolder / "Updates";
    run->folder = updates / run->item->build;
    auto transfer = std::make_shared<Transfer>();
    const bool ready = platform::makeFolder(updates, 0700) && platform::makeFolder(run->folder, 0700) &&
                       platform::writeFileAtomically(run->folder / UpdateFeed::feedFile, run->feed, 0600) &&
                       platform::writeFileAtomically(run->folder / UpdateFeed::signatureFile, run->signature, 0600);
    if (ready) {
        // O_TRUNC clears what an earlier attempt at this build left, and O_NOFOLLOW makes the open
        // fail if the name is a symbolic link.
        transfer->file = platform::FileDescriptor(
            ::open((run->folder / UpdateFeed::archiveFile).c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    // Also reached when the folder or the two small files failed, since `file` was then never
    // opened.
    if (!transfer->file) {
        return fail(run, UpdateError::updater(cacheWrite, "cannot write to " + run->folder.string()));
    }
    auto& driver = collaborators.driver;
    driver.showDownloadInitiated([weak = weak_from_this(), run] {
        run->cancelled = true;
        auto self = weak.lock();
        // The folder is named after the build, so a later run may be using the same path; a
        // cancellation from a finished run must not delete it.
        if (!self || !self->current(run)) return;
        std::error_code ignored;
        std::filesystem::remove_all(run->folder, ignored);
        self->end(run);
    });
    driver.showDownloadDidReceiveExpectedContentLength(run->item->archive.length);

    const uint64_t length = run->item->archive.length;
    platform::HTTPStream stream;
    stream.response = [transfer, run](const platform::HTTPResponse& response) {
        transfer->status = response.status;
        return response.status == 200 && !run->cancelled;
    };
    stream.data = [transfer, run, length, weak = weak_from_this()](platform::ByteSpan piece) {
        if (run->cancelled) return false;
        // Never more than the feed says: a longer archive is not the one signed.
        if (transfer->received + piece.size() > length) {
            transfer->tooLong = true;
            return false;
        }
        if (!platform::writeAll(transfer->file.get(), piece)) {
            transfer->writeFailed = true;
            return false;
        }
        transfer->received += piece.size();
        transfer->digest.update(piece);
        // The driver belongs to the main thread, so this one only posts the count. The run may
        // have ended by the time the task runs, hence the second look at current.
        platform::DispatchQueue::main().async([weak, run, count = uint64_t(piece.size())] {
            auto self = weak.lock();
            if (self && self->current(run)) self->collaborators.driver.showDownloadDidReceiveDataOfLength(count);
        });
        return true;
    };
    collaborators.session->get(
        {run->item->archive.url, {}}, std::move(stream), platform::DispatchQueue::main(),
        [weak = weak_from_this(), run, transfer](std::optional<platform::HTTPError> error) {
            auto self = weak.lock();
            if (!self || !self->current(run)) return;
            std::optional<UpdateError> failure;
            // The data has to be flushed before the helper is started on the folder. A failed
            // flush or close counts as a write failure unless the transfer reported an error of
            // its own.
            const bool synced = ::fsync(transfer->file.get()) == 0 && transfer->file.close();
            // Our own reasons for stopping come before the transport error, since a transfer
            // stopped from its data callback may report one too.
            if (transfer->tooLong) {
                failure = UpdateError::updater(archiveMismatch, "the archive is longer than the feed says");
            } else if (transfer->writeFailed || (!error && !synced)) {
                failure = UpdateError::updater(cacheWrite, "cannot write the archive");
            } else if (error || transfer->status != 200) {
                failure = downloadFailed(archiveDownload, "the archive", *transfer, error);
            } else if (transfer->received != run->item->archive.length ||
                       transfer->digest.finish() != run->item->archive.sha256) {
                failure = UpdateError::updater(archiveMismatch, "the archive is not the one the feed describes");
            }
            self->downloaded(run, std::move(failure));
        });
}

void FeedUpdater::downloaded(const std::shared_ptr<Run>& run, std::optional<UpdateError> error) {
    if (error) {
        // Nothing of an archive that did not arrive whole and as signed is kept.
        std::error_code ignored;
        std::filesystem::remove_all(run->folder, ignored);
        return fail(run, std::move(*error));
    }
    collaborators.driver.showDownloadDidStartExtractingUpdate();
    // UpdateDriver replies at once with install, so the installation can begin before this call
    // returns.
    collaborators.driver.showReadyToInstallAndRelaunch([weak = weak_from_this(), run](UpdateChoice choice) {
        auto self = weak.lock();
        if (!self || !self->current(run)) return;
        if (choice == UpdateChoice::install) return self->install(run);
        self->end(run);
    });
}

void FeedUpdater::install(const std::shared_ptr<Run>& run) {
    collaborators.driver.showInstallingUpdate(false, [] {});
    collaborators.services.startUnit(installUnit(run->folder),
                                     [weak = weak_from_this(), run](std::optional<ServiceError> error) {
                                         if (auto self = weak.lock()) self->installed(run, std::move(error));
                                     });
}

void FeedUpdater::installed(const std::shared_ptr<Run>& run, std::optional<ServiceError> error) {
    if (!current(run)) return;
    std::error_code ignored;
    // The folder goes whatever the result, so another attempt starts with a fresh download.
    std::filesystem::remove_all(run->folder, ignored);
    if (error) {
        const long code = error->isNotFound() ? unitMissing : error->needsApproval() ? notAuthorised : jobFailed;
        return fail(run, UpdateError::updater(code, "the update was not installed: " + error->localizedDescription()));
    }
    collaborators.driver.showUpdateInstalledAndRelaunched(true, [weak = weak_from_this(), run] {
        auto self = weak.lock();
        if (!self || !self->current(run)) return;
        // The run closes before the restart, so observers hear of its end while this application
        // is still running.
        self->end(run);
        if (self->collaborators.restart) self->collaborators.restart();
    });
}

// An automatic run logs the error and ends at once. Otherwise the run stays open until the error
// is acknowledged, and new checks are ignored for that long.
void FeedUpdater::fail(const std::shared_ptr<Run>& run, UpdateError error) {
    if (!current(run)) return;
    if (!run->userInitiated) {
        log().error("The automatic update check failed: %{public}s", error.text);
        return end(run);
    }
    collaborators.driver.showUpdaterError(error, [weak = weak_from_this(), run] {
        if (auto self = weak.lock()) self->end(run);
    });
}

void FeedUpdater::end(const std::shared_ptr<Run>& run) {
    if (!current(run)) return;
    // Cleared before observers are told: if one of them starts a check from its handler, clearing
    // afterwards would wipe out the new run.
    running.reset();
    setInProgress(false);
    scheduleAutomaticCheck();
}

}  // namespace fenwarden
