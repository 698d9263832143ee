/*
 * Asks the kernel for its interface list through a throwaway datagram socket and returns the
 * hardware address of the first entry that passes the name, loopback and address checks. An
 * interface whose query fails is skipped, while failing to list them or to compile the pattern
 * throws.
 */
#include "common/MacAddress.h"

#include <net/if.h>
#include <regex.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/log/Log.h"

namespace {

struct Socket {
    int fd;
    ~Socket() { ::close(fd); }
};

struct Regex {
    regex_t re;
    // Set only after regcomp succeeds, because regfree may not be given an expression that failed
    // to compile.
    bool ok = false;
    ~Regex() {
        if (ok) regfree(&re);
    }
};

}  // namespace

std::array<uint8_t, 6> get_mac_address(const std::string& pattern) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        throw std::runtime_error("socket error " + std::to_string(errno));
    }
    Socket sock{fd};
    // Room for many more interfaces than the usual 25 records of 1024 bytes.
    std::vector<char> buffer(64 * sizeof(struct ifreq));
    struct ifconf conf;
    conf.ifc_len = static_cast<int>(buffer.size());
    conf.ifc_buf = buffer.data();
    // On return ifc_len holds the bytes filled in, from which the record count is taken. The list
    // covers interfaces with an IPv4 address.
    if (::ioctl(sock.fd, SIOCGIFCONF, &conf) < 0) {
        throw std::runtime_error("ioctl error " + std::to_string(errno));
    }
    Regex re;
    if (regcomp(&re.re, pattern.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0) {
        throw std::runtime_error("Failed to get MAC address");
    }
    re.ok = true;
    const size_t count = static_cast<size_t>(conf.ifc_len) / sizeof(struct ifreq);
    for (size_t i = 0; i < count; ++i) {
        struct ifreq req = conf.ifc_req[i];
        if (!pattern.empty() && regexec(&re.re, req.ifr_name, 0, nullptr, 0) != 0) {
            continue;
        }
        if (::ioctl(sock.fd, SIOCGIFFLAGS, &req) < 0 || (req.ifr_flags & IFF_LOOPBACK)) {
            continue;
        }
        // Reuses req: its name survives each call, but the address overwrites the flags in the
        // same union, so the loopback test has to come first.
        if (::ioctl(sock.fd, SIOCGIFHWADDR, &req) < 0) {
            continue;
        }
        std::array<uint8_t, 6> mac;
        std::memcpy(mac.data(), req.ifr_hwaddr.sa_data, mac.size());
        if (orvan::log::getLevel() <= orvan::log::DEBUG) {
            orvan::log::log(orvan::log::DEBUG, __FILE__, __LINE__, __func__,
                            "MAC address for interface '%s': %02x:%02x:%02x:%02x:%02x:%02x", pattern.c_str(), mac[0],
                            mac[1], mac[2], mac[3], mac[4], mac[5]);
        }
        return mac;
    }
    throw std::runtime_error("Failed to get MAC address");
}
