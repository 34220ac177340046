#pragma once

// Clients of the namespace benchmarks that are programs of their own: the
// benchmark client (ClientProgram.cpp), started as "nobody", as another
// user's browser, package manager or script would be.

#include <string>
#include <vector>

namespace fenwarden::benchmarks {

// Whether this executable runs in a network namespace other than the one it
// was started in: rules written here must never reach that namespace's
// firewall.
bool inOwnNetworkNamespace();
// The peer namespace of the connects, made on first use; false when the
// machine does not allow it.
bool peerReady();

// Runs the client program with `arguments` as nobody and waits for its end;
// its output's lines, or none when it could not run or failed.
std::vector<std::string> clientLines(const std::vector<std::string>& arguments);
// The microseconds a client program reports, one per line; empty when it
// failed or any attempt did.
std::vector<double> clientMicroseconds(const std::vector<std::string>& arguments);

}  // namespace fenwarden::benchmarks
