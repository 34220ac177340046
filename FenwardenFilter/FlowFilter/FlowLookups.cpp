// DNS lookups carried in socket flows: questions read, judged and passed one
// message at a time, answers handed on for the names they teach.

#include <netinet/in.h>

#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenFilter/FlowFilter/FilterProvider.h"

namespace fenwarden {
namespace {

using platform::NEFilterDataVerdict;

// The prefix size serves twice: as the first peek of each TCP message and as the amount added to
// the decoded length to get the framed size.
constexpr size_t tcpLengthPeek = 2;
constexpr size_t datagramPeek = 1024;
constexpr size_t inboundPeek = 4096;

bool isTCP(const platform::NEFilterSocketFlow& flow) {
    return flow.socketProtocol() == IPPROTO_TCP;
}

// Gives the host text of the remote end, or none when the flow has no remote endpoint text. The
// discovery check and the lookup verdict take that absence as it is.
std::optional<std::string> serverOf(const platform::NEFilterSocketFlow& flow) {
    const auto remote = Connection::remoteEndpointText(flow);
    if (!remote) return std::nullopt;
    return remote->host;
}

}  // namespace

bool FilterProvider::isLookupFlow(const platform::NEFilterSocketFlow& flow) {
    // Only a flow to port 53 can be one; the policy is read for those alone.
    const auto remote = Connection::remoteEndpointText(flow);
    return remote && remote->port == "53" && flowNeighbours.isLookup(flow, state.currentPolicy());
}

bool FilterProvider::readsLookupAtOnce(const platform::NEFilterSocketFlow& flow) {
    // The order matters: the asker is identified only once programKnownAtOnce has agreed, and
    // isLookupFlow, which may read the policy, runs last.
    if (!programKnownAtOnce(flow)) return false;
    const AppIdentity asker = flowNeighbours.asker(flow);
    return !isOwnProcess(asker) && !flowNeighbours.isTunnelApp(asker) && isLookupFlow(flow);
}

std::optional<NEFilterDataVerdict> FilterProvider::lookupData(const platform::NEFilterSocketFlow& flow,
                                                              platform::ByteSpan bytes, Reading reading) {
    // With lookup checks on, the framing and policy steps of judgedLookup decide. Otherwise the
    // chunk is passed whole without a policy decision, and this path always yields a verdict,
    // whatever `reading` says.
    if (state.checksLookups()) return judgedLookup(flow, bytes, reading);
    const bool tcp = isTCP(flow);
    // Discovery is refused here only while an add-on reads answers. The name is parsed inside this
    // condition, so without such an add-on the bytes go straight to noteQuestion.
    if (addOn && addOn->readsAnswers() &&
        flowNeighbours.refusesDiscovery(flowNeighbours.lookupName(bytes, tcp), serverOf(flow))) {
        return NEFilterDataVerdict::drop();
    }
    flowNeighbours.noteQuestion(bytes, tcp, flow.identifier());
    return NEFilterDataVerdict(bytes.size(), datagramPeek);
}

NEFilterDataVerdict FilterProvider::lookup(const platform::NEFilterSocketFlow& flow, platform::ByteSpan bytes) {
    // The dereference holds because judgedLookup returns none only under Reading::memory; a new
    // empty return for other readings would break this line.
    return *judgedLookup(flow, bytes, Reading::any);
}

std::optional<NEFilterDataVerdict> FilterProvider::judgedLookup(const platform::NEFilterSocketFlow& flow,
                                                                platform::ByteSpan bytes, Reading reading) {
    const auto asker = flowNeighbours.lookupAsker(flow);
    // This program's own lookups are allowed for the whole flow before a byte is parsed, so they
    // are neither counted nor noted.
    if (isOwnProcess(asker.app)) return NEFilterDataVerdict::allow();
    const bool tcp = isTCP(flow);
    if (tcp) {
        // One message at a time: its 2-byte length first, then exactly the
        // message; bytes past it come back with the next call.
        if (bytes.size() < tcpLengthPeek) return NEFilterDataVerdict(0, tcpLengthPeek);
        // The length is big-endian: bytes 0x01 0x2C give 300, so framed is 302. The largest value
        // is 65535 + 2 = 65537, and a zero length leaves just the prefix.
        const size_t framed = (size_t(bytes[0]) << 8 | bytes[1]) + tcpLengthPeek;
        // Passing 0 bytes keeps the prefix in the stream, so the next call sees the message from
        // its start again, with `framed` bytes asked for.
        if (bytes.size() < framed) return NEFilterDataVerdict(0, framed);
        // The cut comes before the name, the noted question and the pass count are taken, so all
        // three speak of the same single message.
        bytes = bytes.first(framed);
    }
    const auto name = flowNeighbours.lookupName(bytes, tcp);
    const auto server = serverOf(flow);
    if (flowNeighbours.refusesDiscovery(name, server)) return NEFilterDataVerdict::drop();
    auto path = Connection::pathOf(flow, false, flowNeighbours);
    // A tunnel path is not settled by the first reading: pathOf is asked again with its flag set
    // and the second answer replaces the first. Under Reading::memory that second call is not
    // made, and none is returned instead.
    if (path == Policy::Path::tunnel) {
        if (reading == Reading::memory) return std::nullopt;
        path = Connection::pathOf(flow, true, flowNeighbours);
    }
    // Built from the cut bytes: a framed TCP message of 302 bytes passes 302 and asks for the next
    // 2-byte prefix, while a datagram passes whole.
    const NEFilterDataVerdict pass(bytes.size(), tcp ? tcpLengthPeek : datagramPeek);
    const auto decision = flowNeighbours.lookupDecision(name, path, asker);
    if (decision.verdict == Policy::Decision::Verdict::allow) {
        // Noted under the flow's identifier, the same key handleInboundData gives to learnAnswer.
        // Questions that are dropped are never noted.
        flowNeighbours.noteQuestion(bytes, tcp, flow.identifier());
        state.count(decision.reason, 1);
        if (path == Policy::Path::direct && decision.reason != Policy::Reason::local) {
            log.debug("lookup %{private,mask.hash}s: %{public}s", name.value_or("?"), toString(decision.reason));
        }
        return pass;
    }
    // Any decision other than allow needs lookupVerdict, which a memory-only reading does not
    // call; nothing has been noted or counted by this point.
    if (reading == Reading::memory) return std::nullopt;
    if (!flowNeighbours.lookupVerdict(name, server, path, asker)) return NEFilterDataVerdict::drop();
    flowNeighbours.noteQuestion(bytes, tcp, flow.identifier());
    return pass;
}

// Answers teach the add-on's routes: made while the answer waits, those are
// the kernel's to add, on a worker.
std::optional<NEFilterDataVerdict> FilterProvider::handleInboundDataAtOnce(
    const std::shared_ptr<platform::NEFilterFlow>& flow, uint64_t readBytesStartOffset, platform::ByteSpan readBytes) {
    const auto* socketFlow = dynamic_cast<const platform::NEFilterSocketFlow*>(flow.get());
    // A null flow or one of another kind also ends here, since the cast then gives null. None
    // means no verdict was reached at once.
    if (!socketFlow || (addOn && addOn->readsAnswers()) || !programKnownAtOnce(*socketFlow)) return std::nullopt;
    return handleInboundData(flow, readBytesStartOffset, readBytes);
}

NEFilterDataVerdict FilterProvider::handleInboundData(const std::shared_ptr<platform::NEFilterFlow>& flow, uint64_t,
                                                      platform::ByteSpan readBytes) {
    const auto* socketFlow = dynamic_cast<const platform::NEFilterSocketFlow*>(flow.get());
    // Flows that are not lookups are allowed for good, so their later inbound data needs no
    // further verdict.
    if (!socketFlow || !isLookupFlow(*socketFlow)) return NEFilterDataVerdict::allow();
    flowNeighbours.learnAnswer(readBytes, isTCP(*socketFlow), flow->identifier());
    // Answers are learned from but never held back: the whole chunk passes, whatever learnAnswer
    // made of it.
    return NEFilterDataVerdict(readBytes.size(), inboundPeek);
}

}  // namespace fenwarden
