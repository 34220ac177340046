#pragma once

#include <mutex>

namespace fenwarden {

// The search of the installed programs for those that can set up a secure
// connection. Only the request and the finished flag are declared so far:
// the search itself belongs to the program identity issue, so this one
// notes requests, schedules nothing and never finishes a search.
class ClientScan {
public:
    virtual ~ClientScan() = default;

    static ClientScan& shared();

    // Asks for the one search of this process; later requests change nothing.
    virtual void requestClientScan();
    // Whether a search ran to its end (or was skipped at the add-on's
    // request) in this process; never goes back to false.
    virtual bool clientScanFinished() const;
    // Sets up the periodic search (first after 60 s, then every 3600 s).
    virtual void startClientScan();

protected:
    mutable std::mutex lock;  // the client-scan lock
    bool requested = false;
    bool finished = false;
};

}  // namespace fenwarden
