#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/Data/Bytes.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Network/NWConnection.h"

namespace fenwarden {

// The UDP client of one DNS server, port and interface, shared by every
// program that asks there: each query goes out under a random id of the
// forwarder's own, and its reply comes back with the asker's id once it
// matches the query's id and question. Queries in flight are bounded in
// total and per program, unanswered ones are forgotten after
// `expiry`, and the connection is replaced when it fails, loses its path,
// looks stuck or has carried `recycleAfter` queries.
//
// A query leaves from the sender's thread and its reply is handed back on
// the connection's thread: no hop between. The table of queries in flight
// is kept under `lock`, which no send, reply or call out runs under; its
// slots and the id index are reused, so a lookup allocates nothing here
// once the table has grown to the load.
class DNSForwarder : public std::enable_shared_from_this<DNSForwarder> {
public:
    static constexpr size_t totalLimit = 4096;
    static constexpr size_t programLimit = 1024;
    static constexpr double expiry = 8.0;
    static constexpr double stuckAfter = 2.0;
    static constexpr int recycleAfter = 100;
    static constexpr size_t compactAfter = 1024;
    // Programs counted before those with nothing in flight are let go.
    static constexpr size_t programsKept = 1024;
    // Room for the answers to every query in flight arriving at once.
    static constexpr int receiveBuffer = 4 << 20;

    using Reply = std::function<void(platform::Bytes)>;

    struct Counts {
        int64_t waiting = 0;
        double lastSent = 0;  // uptime; -infinity before any
    };

    static std::shared_ptr<DNSForwarder> make(std::string server, uint16_t port,
                                              std::optional<platform::NWInterface> interface);
    ~DNSForwarder();

    // Any thread; returns once the query left (or was refused). `reply`
    // runs at most once, with the server's reply on the connection's thread
    // or with a refusal on this one. A query without a readable question is
    // dropped and never answered.
    void send(platform::ByteSpan query, const std::string& program, Reply reply);
    // Any thread: the connection and every query in flight are let go; no reply is called.
    void close();

    // Where the connection's state changes are followed.
    const platform::DispatchQueue& queue() const { return serial; }
    Counts counts() const;

    // The first question (name, type, class) in small letters; none when the
    // message has none or its name is cut short or compressed.
    static std::optional<platform::Bytes> questionBytes(platform::ByteSpan message);
    // A server failure for the query: its header and first question only.
    static platform::Bytes serverFailure(platform::ByteSpan query, size_t questionLength);

private:
    struct Pending {
        uint16_t id = 0;  // 0: a free slot
        uint16_t original = 0;
        platform::Bytes question;  // small letters; its room is kept for the next query
        Reply reply;
        double sent = 0;  // uptime
        int64_t* program = nullptr;  // its count in `perProgram`
    };

    DNSForwarder(std::string server, uint16_t port, std::optional<platform::NWInterface> interface);

    // Under `lock`.
    bool refusesLocked(const std::string& program) const;
    uint16_t enterLocked(platform::ByteSpan query, platform::ByteSpan question, const std::string& program,
                         Reply reply, double now);
    void expireOldLocked(double now);
    void removeLocked(Pending& slot);
    Pending* pendingLocked(uint16_t id);
    bool isPendingLocked(uint16_t id, double sent);
    bool looksStuckLocked(double now);
    void touchLocked(double now);
    uint16_t freshIDLocked();
    void dropConnectionLocked();
    platform::NWConnection usableConnectionLocked();

    void received(const platform::NWConnection& connection, platform::ByteSpan datagram, std::optional<int> error);
    void forgetIfCurrent(const platform::NWConnection& connection);

    const std::string server;
    const uint16_t port;
    const std::optional<platform::NWInterface> interface;
    const platform::DispatchQueue serial;

    mutable std::mutex lock;
    std::optional<platform::NWConnection> connection;
    std::vector<Pending> slots;
    std::vector<uint16_t> freeSlots;
    std::vector<uint16_t> slotOfID;  // by id: the slot's index + 1, 0 for none
    size_t waiting = 0;
    std::vector<std::pair<uint16_t, double>> order;
    size_t orderStart = 0;
    std::unordered_map<std::string, int64_t> perProgram;
    std::vector<uint16_t> randomIDs;
    double lastReply = 0;
    double lastSent;
    int sentOnConnection = 0;
};

}  // namespace fenwarden
