// fenwarden-test-process: a program for tests to run, look at and replace.
//
//     fenwarden-test-process --ready FD [--unshare-net] [--udp ADDRESS PORT]...
//                            [--udp-unbound] [--tcp-listen ADDRESS PORT]... [--tun NAME] [--pid]
//                            [--launch PATH ARG...]
//
// It opens what its arguments ask for, in that order, writes one line to
// descriptor FD ("ready" and the local port of each socket it bound, or
// "refused <step> <errno>" when the machine would not let it), then reads
// commands from standard input. "--pid" adds its process id to the line.
// "--launch PATH ARG..." starts PATH with the ready descriptor and the
// remaining arguments as its child, lets the child answer in its place and
// ends when the child ends, so copies can stand for a family of launchers.
// Commands from standard input:
//   exec PATH ARG...   replaces itself by PATH with those arguments (the
//                      descriptors it opened stay open);
//   exit               ends it; so does the end of its input.
// It links nothing of the project, so copies of it are small and plain.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int readyDescriptor = -1;

void report(const std::string& line) {
    const std::string text = line + "\n";
    if (readyDescriptor >= 0) (void)!::write(readyDescriptor, text.data(), text.size());
}

[[noreturn]] void refuse(const std::string& step) {
    report("refused " + step + " " + std::to_string(errno));
    std::exit(2);
}

// Binds a socket of `type` to ADDRESS and PORT; answers the local port.
int bindSocket(int type, const std::string& address, int port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (address.find(':') != std::string::npos) {
        auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
        six->sin6_family = family = AF_INET6;
        six->sin6_port = htons(uint16_t(port));
        if (::inet_pton(AF_INET6, address.c_str(), &six->sin6_addr) != 1) refuse("address");
        length = sizeof(sockaddr_in6);
    } else {
        auto* four = reinterpret_cast<sockaddr_in*>(&storage);
        four->sin_family = AF_INET;
        four->sin_port = htons(uint16_t(port));
        if (::inet_pton(AF_INET, address.c_str(), &four->sin_addr) != 1) refuse("address");
        length = sizeof(sockaddr_in);
    }
    const int fd = ::socket(family, type, 0);
    if (fd < 0) refuse("socket");
    if (family == AF_INET6) {
        const int only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) refuse("bind");
    if (type == SOCK_STREAM && ::listen(fd, 4) != 0) refuse("listen");
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) refuse("getsockname");
    return family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

void openTun(const std::string& name) {
    const int fd = ::open("/dev/net/tun", O_RDWR);
    if (fd < 0) refuse("tun");
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) refuse("tun");
}

[[noreturn]] void launch(const std::vector<std::string>& rest) {
    std::vector<std::string> words{rest[0], "--ready", std::to_string(readyDescriptor)};
    words.insert(words.end(), rest.begin() + 1, rest.end());
    const pid_t child = ::fork();
    if (child < 0) refuse("fork");
    if (child == 0) {
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        refuse("launch");
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    std::exit(0);
}

void runCommands() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "exit") return;
        if (command != "exec") continue;
        std::vector<std::string> arguments;
        for (std::string word; words >> word;) arguments.push_back(word);
        if (arguments.empty()) continue;
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        report("refused exec " + std::to_string(errno));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string ports;
    for (size_t at = 0; at < arguments.size(); ++at) {
        const std::string& option = arguments[at];
        const bool hasOne = at + 1 < arguments.size();
        const bool hasTwo = at + 2 < arguments.size();
        if (option == "--ready" && hasOne) {
            readyDescriptor = std::atoi(arguments[++at].c_str());
        } else if (option == "--unshare-net") {
            if (::unshare(CLONE_NEWNET) != 0) refuse("unshare");
        } else if ((option == "--udp" || option == "--tcp-listen") && hasTwo) {
            const int type = option == "--udp" ? SOCK_DGRAM : SOCK_STREAM;
            const int port = bindSocket(type, arguments[at + 1], std::atoi(arguments[at + 2].c_str()));
            ports.append(" ").append(std::to_string(port));
            at += 2;
        } else if (option == "--udp-unbound") {
            if (::socket(AF_INET, SOCK_DGRAM, 0) < 0) refuse("socket");
        } else if (option == "--tun" && hasOne) {
            openTun(arguments[++at]);
        } else if (option == "--pid") {
            ports.append(" ").append(std::to_string(::getpid()));
        } else if (option == "--launch" && hasOne) {
            launch(std::vector<std::string>(arguments.begin() + std::ptrdiff_t(at) + 1, arguments.end()));
        } else {
            errno = EINVAL;
            refuse("argument");
        }
    }
    report("ready" + ports);
    runCommands();
    return 0;
}
