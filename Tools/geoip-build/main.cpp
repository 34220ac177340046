// fenwarden-geoip-build VERSION GEOIP_DAT GEOIPV6_DAT OUTPUT
//
// Builds the country database from the legacy GeoIP country files. Writes
// nothing when either file is faulty.

#include <cstdio>

#include <GeoIP.h>

#include "GeoIPBuild.h"
#include "Platform/Storage/Files.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s VERSION GEOIP_DAT GEOIPV6_DAT OUTPUT\n", argv[0]);
        return 2;
    }
    // Large enough for the v6 file, small enough to refuse anything absurd.
    constexpr size_t limit = size_t(256) << 20;
    auto v4 = platform::readFile(argv[2], limit);
    auto v6 = platform::readFile(argv[3], limit);
    if (!v4 || !v6) {
        std::fprintf(stderr, "geoip-build: cannot read %s or %s\n", argv[2], argv[3]);
        return 1;
    }
    auto database = fenwarden::geoipbuild::buildDatabase(*v4, *v6, argv[1], [](uint32_t id) {
        const char* code = GeoIP_code_by_id(int(id));
        return std::string(code ? code : "");
    });
    if (!database) {
        std::fprintf(stderr, "geoip-build: a country tree is truncated or points past its file\n");
        return 1;
    }
    if (!platform::writeFileAtomically(argv[4], database->bytes(), 0644)) {
        std::fprintf(stderr, "geoip-build: cannot write %s\n", argv[4]);
        return 1;
    }
    std::printf("geoip-build: %zu IPv4 and %zu IPv6 ranges, %zu countries\n", database->c4.size(),
                database->c6.size(), database->countries.size());
    return 0;
}
