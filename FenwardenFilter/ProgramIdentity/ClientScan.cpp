#include "FenwardenFilter/ProgramIdentity/ClientScan.h"

namespace fenwarden {

ClientScan& ClientScan::shared() {
    static ClientScan* const scan = new ClientScan;  // never freed: its flag holds for the process
    return *scan;
}

void ClientScan::requestClientScan() {
    std::lock_guard guard(lock);
    requested = true;
}

bool ClientScan::clientScanFinished() const {
    std::lock_guard guard(lock);
    return finished;
}

void ClientScan::startClientScan() {}

}  // namespace fenwarden
