// Runs in the kernel suite's guest under strace: calls the SocketCAN
// library's operations one at a time on a vcan, with every heap allocation
// of the process counted, and says what each answered. Around each operation
// it writes a marker to no file (write(-1, "tarn-op NAME")), so strace's log
// shows which system calls each operation made; socketcan_kernel_test
// checks them. Between the markers the program itself calls nothing.
//
//   operations_probe INTERFACE   with TARN_CAN_INTERFACES naming 81 and 82 on it
//
// Standard output: one line "NAME WORD" per operation (WORD in hex), then
// "timestamp T" (1 when the read's timestamp lies between the write before
// it and the read's return) and "allocations N" (made after the channels were
// initialised).
#include "tarn/can.h"

// The kernel's struct can_filter shares its name with the filter operation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include <linux/can.h>
#pragma GCC diagnostic pop
#include <linux/can/error.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "counting.h"

namespace {

void marker(const char* text) {
    // The result is EBADF by design: only strace sees the call.
    if (::write(-1, text, std::strlen(text)) >= 0) std::abort();
}

char lines[4096];
std::size_t used = 0;

// One operation between two markers, and its answer for standard output,
// which is written only at the end.
template <typename Call>
CanStatus operation(const char* name, Call call) {
    char text[96];
    std::snprintf(text, sizeof text, "tarn-op %s", name);
    marker(text);
    const CanStatus s = call();
    marker("tarn-op end");
    used += static_cast<std::size_t>(std::snprintf(lines + used, sizeof lines - used, "%s %#x\n", name, s));
    return s;
}

std::uint64_t now_us() {
    timeval t{};
    ::gettimeofday(&t, nullptr);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000u + static_cast<std::uint64_t>(t.tv_usec);
}

// Another node on the interface, which sends the controller's error frames
// as a real controller's driver would.
int peer(const char* interface) {
    const int fd = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(::if_nametoindex(interface));
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("operations_probe: the peer's socket");
        std::exit(1);
    }
    return fd;
}

void send_error_frame(int fd, canid_t classes) {
    can_frame f{};
    f.can_id = CAN_ERR_FLAG | classes;
    f.len = CAN_ERR_DLC;
    if (::send(fd, &f, sizeof f, 0) != static_cast<ssize_t>(sizeof f)) {
        std::perror("operations_probe: an error frame");
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: operations_probe INTERFACE\n");
        return 2;
    }
    const int other = peer(argv[1]);
    CanMessage m{0x123, 0, 2, {0xAB, 0xCD}, {}};
    CanMessage got{};

    operation("initialise 81", [] { return can_initialise(81, 500, 1, 0, 0); });
    operation("initialise 82", [] { return can_initialise(82, 500, 0, 0, 0); });
    const counting::Counts before = counting::now();

    operation("initialise again", [] { return can_initialise(81, 500, 1, 0, 0); });
    // A channel opens to every frame: a filter of the one identifier 0 is a
    // change, though its bounds are those of the open filter.
    operation("filter to 0", [] { return can_filter(81, 0, 0, 0); });
    const std::uint64_t sent_at = now_us();
    operation("write", [&] { return can_write(81, &m); });
    std::uint64_t stamp = 0;
    operation("read", [&] { return can_read(82, &got, &stamp); });
    const std::uint64_t read_at = now_us();
    operation("read empty", [&] { return can_read(82, &got, nullptr); });

    for (int i = 0; i < 5; ++i) operation("write", [&] { return can_write(81, &m); });
    operation("read five", [&] { return can_read(82, &got, nullptr); });
    for (int i = 0; i < 3; ++i) operation("read queued", [&] { return can_read(82, &got, nullptr); });
    operation("read last", [&] { return can_read(82, &got, nullptr); });

    operation("filter", [] { return can_filter(82, 0x100, 0x1FF, 0); });
    operation("filter again", [] { return can_filter(82, 0x100, 0x1FF, 0); });
    operation("filter other mode", [] { return can_filter(82, 0x100, 0x1FF, 1); });
    operation("status", [] { return can_status(82); });
    operation("reset", [] { return can_reset(82); });

    send_error_frame(other, CAN_ERR_BUSOFF);
    operation("status bus off", [] { return can_status(81); });
    operation("write bus off", [&] { return can_write(81, &m); });
    send_error_frame(other, CAN_ERR_RESTARTED);  // no status reads it
    operation("write restarted", [&] { return can_write(81, &m); });
    operation("write", [&] { return can_write(81, &m); });

    const counting::Counts after = counting::now();
    std::printf("%stimestamp %d\nallocations %llu\n", lines, sent_at <= stamp && stamp <= read_at ? 1 : 0,
                static_cast<unsigned long long>(after.mallocs - before.mallocs + after.news - before.news));
    return 0;
}
