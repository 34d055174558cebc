// Runs in the kernel suite's guest: a serial-line CAN adapter (slcan) that is
// no hardware, so the kernel has a real CAN controller whose state the suite
// sets. It opens a pseudo-terminal, puts the kernel's slcan line discipline on
// it (which makes an slcan interface), and plays the adapter at the other end:
// once the suite has brought the interface up, it sends the adapter's state
// lines, which the kernel's driver takes as the controller's state, then
// takes whatever the driver sends until it is ended.
//
//   slcan_peer STATE...   e.g. slcan_peer sp128128 (error passive, both
//                         error counters 128)
//
// Standard output: the interface's name, then "ready" once the states are
// sent. Fails (status 1) when the interface is not up within 20 s.
#include <fcntl.h>
#include <linux/tty.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "slcan_peer: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

bool is_up(const std::string& name) {
    std::ifstream flags("/sys/class/net/" + name + "/flags");
    unsigned long value = 0;
    return flags >> std::hex >> value && (value & IFF_UP) != 0;
}

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("writing to the terminal");
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int adapter = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (adapter < 0 || ::grantpt(adapter) != 0 || ::unlockpt(adapter) != 0) fail("a pseudo-terminal");
    const char* line_name = ::ptsname(adapter);
    if (line_name == nullptr) fail("the terminal's name");
    const int line = ::open(line_name, O_RDWR | O_NOCTTY);
    if (line < 0) fail(line_name);
    const int discipline = N_SLCAN;
    if (::ioctl(line, TIOCSETD, &discipline) != 0) fail("the slcan line discipline (is the slcan module loaded?)");
    char name[IFNAMSIZ] = {};
    if (::ioctl(line, SIOCGIFNAME, name) != 0) fail("the interface's name");
    std::printf("%s\n", name);
    std::fflush(stdout);

    // The suite may rename the interface before it brings it up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::ioctl(line, SIOCGIFNAME, name) != 0 || !is_up(name)) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "slcan_peer: %s was not brought up within 20 s\n", name);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int i = 1; i < argc; ++i) write_all(adapter, std::string(argv[i]) + "\r");

    // What the driver sends (its open command, frames) is taken and dropped,
    // so its writes never wait; the line stays open until the suite ends it.
    char buffer[256];
    while (true) {
        pollfd p{adapter, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) return 0;
        if (ready == 0) {
            if (argc > 1) write_all(adapter, std::string(argv[argc - 1]) + "\r");
            continue;
        }
        const ssize_t n = ::read(adapter, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR)) return 0;
    }
}
