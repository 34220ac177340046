#pragma once

#include <cstdint>
#include <functional>
#include <map>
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
// program that asks there: each query goes out under an id of the
// forwarder's own, and its reply comes back with the asker's id once it
// matches the query's id and question. Queries in flight are bounded in
// total and per program, unanswered ones are forgotten after
// `expiry`, and the connection is replaced when it fails, loses its path,
// looks stuck or has carried `recycleAfter` queries.
//
// Everything but the published counts lives on `queue`; `close()` must run
// there. The counts are read from any thread through `counts()`.
class DNSForwarder : public std::enable_shared_from_this<DNSForwarder> {
public:
    static constexpr size_t totalLimit = 4096;
    static constexpr size_t programLimit = 1024;
    static constexpr double expiry = 8.0;
    static constexpr double stuckAfter = 2.0;
    static constexpr int recycleAfter = 100;
    static constexpr size_t compactAfter = 1024;
    // Room for the answers to every query in flight arriving at once.
    static constexpr int receiveBuffer = 4 << 20;

    using Reply = std::function<void(platform::Bytes)>;

    struct Pending {
        uint16_t original = 0;
        platform::Bytes question;
        Reply reply;
        double sent = 0;  // uptime
        std::string program;
    };

    struct Counts {
        int64_t waiting = 0;
        double lastSent = 0;  // uptime; -infinity before any
    };

    static std::shared_ptr<DNSForwarder> make(std::string server, uint16_t port,
                                              std::optional<platform::NWInterface> interface);
    ~DNSForwarder();

    // Any thread; returns at once. `reply` runs at most once, on `queue`:
    // with the server's reply or a refusal. A query without a readable
    // question is dropped and never answered.
    void send(platform::ByteSpan query, std::string program, Reply reply);
    // On `queue`: the connection and every query in flight are let go; no reply is called.
    void close();

    const platform::DispatchQueue& queue() const { return serial; }
    Counts counts() const;

    // The first question (name, type, class) in small letters; none when the
    // message has none or its name is cut short or compressed.
    static std::optional<platform::Bytes> questionBytes(platform::ByteSpan message);
    // A server failure for the query: its header and first question only.
    static platform::Bytes serverFailure(platform::ByteSpan query, size_t questionLength);

private:
    DNSForwarder(std::string server, uint16_t port, std::optional<platform::NWInterface> interface);

    void sendOnQueue(platform::Bytes query, platform::Bytes question, std::string program, Reply reply);
    void expireOld();
    std::optional<Pending> remove(uint16_t id);
    void publishCounts();
    void dropConnection();
    bool looksStuck();
    bool isPending(uint16_t id, double sent) const;
    uint16_t freshID() const;
    platform::NWConnection usableConnection();
    void receiveOn(platform::NWConnection connection);
    void received(const platform::NWConnection& connection, std::optional<platform::Bytes> content,
                  std::optional<int> error);
    void match(platform::Bytes message);
    void forgetIfCurrent(const platform::NWConnection& connection);

    const std::string server;
    const uint16_t port;
    const std::optional<platform::NWInterface> interface;
    const platform::DispatchQueue serial;

    // On `serial`.
    std::optional<platform::NWConnection> connection;
    std::unordered_map<uint16_t, Pending> pending;
    std::vector<std::pair<uint16_t, double>> order;
    size_t orderStart = 0;
    std::unordered_map<std::string, int64_t> perProgram;
    double lastReply = 0;
    int sentOnConnection = 0;

    mutable std::mutex countsLock;
    Counts published;
};

}  // namespace fenwarden
