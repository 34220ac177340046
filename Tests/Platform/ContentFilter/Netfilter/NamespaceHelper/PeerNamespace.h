#pragma once

// The far side of the Linux flow host's namespace tests and benchmarks: a
// second network namespace joined to this one by veth, with servers in it.
// The calling process must be in a network namespace of its own already.

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "Tests/Support/CommandOutput.h"

namespace fenwarden::testing {

constexpr const char* serverV4 = "198.51.100.2";
constexpr const char* serverV6 = "2001:db8::2";
// TCP: an echo server. UDP: answers "answer to " and the question.
constexpr uint16_t echoPort = 443;
constexpr uint16_t answerPort = 53;
// TCP: reads and forgets everything.
constexpr uint16_t discardPort = 9;
// TCP: closes each connection as soon as it is accepted, keeping up with
// many clients that connect and close.
constexpr uint16_t closingPort = 79;

// Runs a shell command, quietly; answers its status.
int run(const std::string& command);

// Makes the peer namespace with its servers, in a child that dies with this
// process; answers false when the machine does not allow it.
bool startPeer();

sockaddr_storage serverAddress(int family, uint16_t port, socklen_t& length);
// Connects; answers the socket, or -errno.
int connectTo(int family, int type, uint16_t port);
// One IPv4 TCP connect's time in microseconds; negative when it failed. The
// socket closes with a reset, so a great many leave no ports waiting.
double connectMicroseconds(uint16_t port);

}  // namespace fenwarden::testing
