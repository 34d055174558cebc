// tarn's SocketCAN adapter library: the six operations of tarn/can.h over
// Linux's CAN stack, so the deliverables drive a real interface (can0) or a
// virtual one (vcan0) and share the bus with other processes and with
// can-utils. Built as libCanAdapter.so like the stand-in, in a directory of
// its own; it has none of the stand-in's extras.
//
// Channels. Handle 81 + n is interface can<n>, unless TARN_CAN_INTERFACES
// (e.g. "81=can0,82=vcan0") names the interfaces; then a handle it does not
// name has none. A malformed value is said once on standard error and every
// operation on every handle answers CAN_NO_INTERFACE. Each initialised
// channel is a CAN_RAW socket bound to its interface, for its frames: it does
// not receive its own frames, while other channels and processes on the
// interface do. A second socket takes the interface's error frames alone, so
// the bus state is current however many frames wait to be read.
//
// Operations and their answers, beside the stand-in's (tarn/can_adapter.h):
//   can_initialise(ch, kbit, id_mode, reserved, reserved16)
//     kbit and id_mode as the stand-in's (else CAN_BAD_PARAMETER). Then, with
//     the interface's link as the kernel reports it to any user:
//     CAN_NO_INTERFACE when it does not exist or is no CAN interface,
//     CAN_INTERFACE_DOWN when it is down, CAN_BITRATE_MISMATCH when it has a
//     bit rate (a real controller; vcan and vxcan have none) other than kbit.
//     Nothing is configured: bring the interface up at its bit rate with ip.
//     The channel starts with the bus state the kernel reports.
//   can_write(ch, &m)
//     the stand-in's refusals, then CAN_BUS_OFF while the controller is off
//     the bus (as the status last found it, and no error frame since says it
//     restarted); one send: CAN_TX_FULL for a full transmit queue,
//     CAN_INTERFACE_DOWN for an interface that is down; not sent in each
//     case.
//   can_read(ch, &m, timestamp)
//     CAN_OK, CAN_RX_PENDING or CAN_RX_EMPTY as the stand-in; data frames
//     and remote requests only, never an error frame. The timestamp is the
//     kernel's receive time in microseconds since 1970.
//   can_filter(ch, from, to, mode)
//     the stand-in's filter, set in the kernel: frames it refuses are never
//     queued. Frames already queued stay queued.
//   can_status(ch)
//     CAN_OVERRUN when frames were lost since the status was last read (the
//     kernel's drop count of the channel's socket rose, or the controller's
//     receive buffer overflowed), CAN_RX_PENDING when frames are queued, the
//     bus state (CAN_BUS_WARNING, CAN_BUS_PASSIVE or CAN_BUS_OFF, from the
//     error frames), CAN_TX_NO_ACK when a frame sent was not acknowledged
//     since the status was last read, and CAN_INTERFACE_DOWN while the
//     interface is down. Reading it clears the overrun and the missing
//     acknowledgement.
//   can_reset(ch)
//     empties the queue and clears the overrun and the missing
//     acknowledgement; id mode, filter and bus state stay.
// When an interface disappears (an adapter unplugged) the operation that
// finds it answers CAN_NO_INTERFACE and closes the channel, so the next
// initialise opens it again once the interface is back.
//
// The host calls from one thread. All state is in fixed arrays: after
// initialise no operation allocates, and none blocks. A read takes frames
// from the socket in batches (one recvmmsg), so it makes a system call only
// when its batch runs low; a write is one send (off the bus, one recvmmsg
// for error frames before it); a status one recvmmsg for error frames, one
// getsockopt for the drop count and queue, one ioctl for the interface's
// flags.
// First: it includes the kernel's CAN header in the way tarn/can.h needs.
#include "rules.h"

#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define TARN_CAN_API __attribute__((visibility("default")))

namespace tarn::socketcan {
namespace {

constexpr unsigned batch = 32;  // frames taken from a socket by one recvmmsg

struct Received {
    CanMessage record;
    std::uint64_t time_us;
};

struct Channel {
    int frames = -1;  // the channel's socket for frames; initialised while it holds one
    int errors = -1;  // its socket for error frames
    bool extended_ids = false;
    BusReport bus;
    std::uint32_t drops = 0;  // the frame socket's drop count when the status last read it
    std::int32_t filter[3] = {0, 0, 2};  // from, to, mode: the filter in the kernel

    // Frames taken from the socket and not yet read, oldest at head.
    std::array<Received, batch> queue{};
    unsigned head = 0;
    unsigned count = 0;

    // recvmmsg's buffers: a frame and its control message (the receive
    // time) per slot.
    std::array<can_frame, batch> staged{};
    std::array<iovec, batch> vectors{};
    std::array<mmsghdr, batch> headers{};
    std::array<std::array<char, CMSG_SPACE(sizeof(timeval))>, batch> control{};
};

struct Library {
    bool configured = false;
    InterfaceMap interfaces;
    std::array<Channel, CAN_CHANNELS> channels{};
};

Library library;

// The configuration, read once at the first call.
const InterfaceMap& interfaces() {
    if (!library.configured) {
        library.configured = true;
        const char* value = std::getenv(interfaces_variable);
        library.interfaces = map_interfaces(value);
        if (library.interfaces.malformed)
            std::fprintf(stderr, "libCanAdapter (SocketCAN): %s: %s; no channel has an interface\n",
                         interfaces_variable, library.interfaces.problem.c_str());
    }
    return library.interfaces;
}

int index_of(std::int32_t handle) { return handle - CAN_FIRST_CHANNEL; }

const char* interface_of(int index) {
    const InterfaceMap& map = interfaces();
    if (map.malformed) return nullptr;
    const char* name = map.names[static_cast<std::size_t>(index)].data();
    return name[0] != 0 ? name : nullptr;
}

void close_channel(Channel& ch) {
    if (ch.frames >= 0) ::close(ch.frames);
    if (ch.errors >= 0) ::close(ch.errors);
    ch = Channel{};
}

// The channel of a handle when it is initialised; otherwise the word to answer.
CanStatus open_channel(std::int32_t handle, Channel*& out) {
    const int index = tarn::can_channel_index(handle);
    if (index < 0) return CAN_ILLEGAL_CHANNEL;
    if (interface_of(index) == nullptr) return CAN_NO_INTERFACE;
    out = &library.channels[static_cast<std::size_t>(index)];
    return out->frames >= 0 ? CAN_OK : CAN_NOT_INITIALISED;
}

// ---- The interface's link, by netlink ----------------------------------------------

struct Link {
    bool found = false;  // a CAN interface of that name exists
    int index = 0;
    bool up = false;
    std::uint32_t bitrate = 0;  // 0: the interface has no bit timing
    std::uint32_t can_state = CAN_STATE_ERROR_ACTIVE;
};

// Netlink's messages and attributes are aligned to 4 bytes.
constexpr std::size_t aligned(std::size_t n) { return (n + 3) & ~std::size_t{3}; }
constexpr std::size_t attribute_header = aligned(sizeof(nlattr));
constexpr std::size_t message_header = aligned(sizeof(nlmsghdr));

// Calls visit(type, value, length) for each attribute in data.
template <typename Visit>
void each_attribute(const char* data, std::size_t size, Visit visit) {
    while (size >= attribute_header) {
        nlattr a;
        std::memcpy(&a, data, sizeof a);
        if (a.nla_len < attribute_header || a.nla_len > size) return;
        visit(static_cast<unsigned>(a.nla_type & NLA_TYPE_MASK), data + attribute_header, a.nla_len - attribute_header);
        const std::size_t step = aligned(a.nla_len);
        if (step >= size) return;
        data += step;
        size -= step;
    }
}

void read_can_data(const char* data, std::size_t size, Link& link) {
    each_attribute(data, size, [&](unsigned type, const char* value, std::size_t length) {
        if (type == IFLA_CAN_BITTIMING && length >= sizeof(std::uint32_t))
            std::memcpy(&link.bitrate, value, sizeof link.bitrate);  // can_bittiming starts with it
        else if (type == IFLA_CAN_STATE && length >= sizeof(std::uint32_t))
            std::memcpy(&link.can_state, value, sizeof link.can_state);
    });
}

// One RTM_GETLINK request for the interface by name, which any user may make.
Link query_link(const char* name) {
    Link link;
    const std::size_t name_size = std::strlen(name) + 1;
    struct {
        nlmsghdr header;
        ifinfomsg info;
        char attributes[attribute_header + aligned(interface_name_size)];
    } request{};
    static_assert(sizeof request.header == message_header && sizeof request.info == aligned(sizeof(ifinfomsg)));
    const nlattr attribute{static_cast<std::uint16_t>(attribute_header + name_size), IFLA_IFNAME};
    std::memcpy(request.attributes, &attribute, sizeof attribute);
    std::memcpy(request.attributes + attribute_header, name, name_size);
    request.header.nlmsg_len = static_cast<std::uint32_t>(sizeof request.header + sizeof request.info +
                                                          aligned(attribute.nla_len));
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;

    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return link;
    // The kernel answers within the send, so the receive does not wait.
    alignas(nlmsghdr) char reply[16384];
    ssize_t n = -1;
    if (::send(fd, &request, request.header.nlmsg_len, 0) >= 0) n = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
    ::close(fd);
    if (n < static_cast<ssize_t>(message_header + sizeof(ifinfomsg))) return link;  // an error: no such interface

    nlmsghdr header;
    std::memcpy(&header, reply, sizeof header);
    if (header.nlmsg_type != RTM_NEWLINK || header.nlmsg_len > static_cast<std::size_t>(n)) return link;
    ifinfomsg info;
    std::memcpy(&info, reply + message_header, sizeof info);
    if (info.ifi_type != ARPHRD_CAN) return link;
    link.found = true;
    link.index = info.ifi_index;
    link.up = (info.ifi_flags & IFF_UP) != 0;
    const std::size_t start = message_header + aligned(sizeof info);
    each_attribute(reply + start, header.nlmsg_len - start, [&](unsigned type, const char* value, std::size_t length) {
        if (type != IFLA_LINKINFO) return;
        each_attribute(value, length, [&](unsigned inner, const char* data, std::size_t size) {
            if (inner == IFLA_INFO_DATA) read_can_data(data, size, link);
        });
    });
    return link;
}

// ---- Taking frames from the sockets ----------------------------------------------

// One recvmmsg on fd for up to `room` frames into the staging slots. The
// number taken, or -1 when the socket says the interface is gone (then the
// channel is closed).
int receive(Channel& ch, int fd, unsigned room) {
    for (unsigned i = 0; i < room; ++i) {
        ch.vectors[i] = {&ch.staged[i], sizeof(can_frame)};
        msghdr& m = ch.headers[i].msg_hdr;
        m = msghdr{};
        m.msg_iov = &ch.vectors[i];
        m.msg_iovlen = 1;
        m.msg_control = ch.control[i].data();
        m.msg_controllen = ch.control[i].size();
    }
    const int n = ::recvmmsg(fd, ch.headers.data(), room, MSG_DONTWAIT, nullptr);
    if (n >= 0) return n;
    // EAGAIN: nothing queued. ENETDOWN: the interface went down, which the
    // status reports for as long as it lasts.
    if (!interface_gone(errno)) return 0;
    close_channel(ch);
    return -1;
}

// Staged frame `slot` to the end of the queue, with its receive time.
void enqueue(Channel& ch, std::size_t slot) {
    Received& r = ch.queue[(ch.head + ch.count) % batch];
    r.record = to_record(ch.staged[slot]);
    r.time_us = 0;
    msghdr& h = ch.headers[slot].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
            timeval t;
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            r.time_us = static_cast<std::uint64_t>(t.tv_sec) * 1000000u + static_cast<std::uint64_t>(t.tv_usec);
        }
    }
    ++ch.count;
}

// Fills the queue as far as one recvmmsg goes; false when the channel closed.
bool refill(Channel& ch) {
    if (ch.count == batch) return true;
    const int n = receive(ch, ch.frames, batch - ch.count);
    for (int i = 0; i < n; ++i) {
        const auto slot = static_cast<std::size_t>(i);
        if (ch.headers[slot].msg_len == sizeof(can_frame)) enqueue(ch, slot);
    }
    return n >= 0;
}

// Takes every queued frame from fd, queueing none; each error frame updates
// the bus report. Bounded, so a flood cannot hold the call. False when the
// channel closed.
bool drain(Channel& ch, int fd) {
    for (int round = 0; round < 256; ++round) {
        const int n = receive(ch, fd, batch);
        if (n < 0) return false;
        for (int i = 0; i < n; ++i) {
            const can_frame& f = ch.staged[static_cast<std::size_t>(i)];
            if ((f.can_id & CAN_ERR_FLAG) != 0) apply_error_frame(f, ch.bus);
        }
        if (n < static_cast<int>(batch)) break;
    }
    return true;
}

// The kernel's drop count of the frame socket, and whether frames wait in it.
struct SocketQueue {
    std::uint32_t drops = 0;
    bool holds_frames = false;
};

SocketQueue socket_queue(const Channel& ch) {
    std::uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t size = sizeof info;
    SocketQueue q;
    if (::getsockopt(ch.frames, SOL_SOCKET, SO_MEMINFO, info, &size) != 0) return q;
    q.drops = info[SK_MEMINFO_DROPS];
    q.holds_frames = info[SK_MEMINFO_RMEM_ALLOC] != 0;
    return q;
}

bool set_filters(int fd, const KernelFilters& filters) {
    return ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, filters.entries.data(),
                        static_cast<socklen_t>(filters.count * sizeof(struct can_filter))) == 0;
}

// A CAN_RAW socket bound to interface `index`, set up by `setup`; -1 when
// any step fails.
template <typename Setup>
int bound_socket(int index, Setup setup) {
    const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) return -1;
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = index;
    if (setup(fd) && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

}  // namespace
}  // namespace tarn::socketcan

using namespace tarn::socketcan;

extern "C" {

TARN_CAN_API CanStatus can_initialise(std::int32_t handle, std::int32_t bitrate_kbit, std::int32_t id_mode,
                                      std::int32_t /*reserved*/, std::uint16_t /*reserved16*/) {
    const int index = tarn::can_channel_index(handle);
    if (index < 0) return CAN_ILLEGAL_CHANNEL;
    const char* name = interface_of(index);
    if (name == nullptr) return CAN_NO_INTERFACE;
    Channel& ch = library.channels[static_cast<std::size_t>(index)];
    if (ch.frames >= 0) return CAN_ALREADY_INITIALISED;
    if (!tarn::can_known_bitrate(bitrate_kbit) || (id_mode != 0 && id_mode != 1)) return CAN_BAD_PARAMETER;

    const Link link = query_link(name);
    if (!link.found) return CAN_NO_INTERFACE;
    if (!link.up) return CAN_INTERFACE_DOWN;
    if (link.bitrate != 0 && link.bitrate != static_cast<std::uint32_t>(bitrate_kbit) * 1000u)
        return CAN_BITRATE_MISMATCH;

    const bool extended_ids = id_mode == 1;
    const int on = 1;
    // Frames: every one, or without 29-bit identifiers every 11-bit one; no
    // error frames (the default error mask is empty).
    ch.frames = bound_socket(link.index, [&](int fd) {
        return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) == 0 &&
               (extended_ids || set_filters(fd, kernel_filters(0, 0, 2, false)));
    });
    // Error frames alone: an empty filter list passes no frame.
    const can_err_mask_t classes = error_classes();
    ch.errors = bound_socket(link.index, [&](int fd) {
        return set_filters(fd, KernelFilters{}) &&
               ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &classes, sizeof classes) == 0;
    });
    if (ch.frames < 0 || ch.errors < 0) {
        close_channel(ch);
        return CAN_NO_INTERFACE;  // no CAN stack in this kernel, or the interface went between the calls
    }
    ch.extended_ids = extended_ids;
    ch.bus.state = state_of_netlink(link.can_state);
    return CAN_OK;
}

TARN_CAN_API CanStatus can_reset(std::int32_t handle) {
    Channel* ch = nullptr;
    if (const CanStatus s = open_channel(handle, ch); s != CAN_OK) return s;
    ch->count = 0;
    ch->head = 0;
    if (!drain(*ch, ch->frames) || !drain(*ch, ch->errors)) return CAN_NO_INTERFACE;
    ch->drops = socket_queue(*ch).drops;
    ch->bus.no_ack = false;
    ch->bus.lost_frames = false;
    return CAN_OK;
}

TARN_CAN_API CanStatus can_status(std::int32_t handle) {
    Channel* ch = nullptr;
    if (const CanStatus s = open_channel(handle, ch); s != CAN_OK) return s;
    if (!drain(*ch, ch->errors)) return CAN_NO_INTERFACE;
    const SocketQueue q = socket_queue(*ch);
    CanStatus s = state_word(ch->bus.state);
    if (q.drops != ch->drops || ch->bus.lost_frames) s |= CAN_OVERRUN;
    if (ch->count > 0 || q.holds_frames) s |= CAN_RX_PENDING;
    if (ch->bus.no_ack) s |= CAN_TX_NO_ACK;
    ifreq request{};
    std::memcpy(request.ifr_name, interface_of(index_of(handle)), interface_name_size);
    if (::ioctl(ch->frames, SIOCGIFFLAGS, &request) != 0) {
        if (interface_gone(errno)) {
            close_channel(*ch);
            return CAN_NO_INTERFACE;
        }
    } else if ((request.ifr_flags & IFF_UP) == 0) {
        s |= CAN_INTERFACE_DOWN;
    }
    ch->drops = q.drops;
    ch->bus.lost_frames = false;
    ch->bus.no_ack = false;
    return s;
}

TARN_CAN_API CanStatus can_read(std::int32_t handle, CanMessage* message, void* timestamp) {
    Channel* ch = nullptr;
    if (const CanStatus s = open_channel(handle, ch); s != CAN_OK) return s;
    if (message == nullptr) return CAN_BAD_PARAMETER;
    // With one frame left, the batch is refilled first to know whether more
    // are queued after it.
    if (ch->count <= 1 && !refill(*ch)) return CAN_NO_INTERFACE;
    if (ch->count == 0) return CAN_RX_EMPTY;
    const Received& r = ch->queue[ch->head];
    *message = r.record;
    if (timestamp != nullptr) std::memcpy(timestamp, &r.time_us, sizeof r.time_us);
    ch->head = (ch->head + 1) % batch;
    --ch->count;
    return ch->count > 0 ? CAN_RX_PENDING : CAN_OK;
}

TARN_CAN_API CanStatus can_write(std::int32_t handle, const CanMessage* message) {
    Channel* ch = nullptr;
    if (const CanStatus s = open_channel(handle, ch); s != CAN_OK) return s;
    if (message == nullptr) return CAN_BAD_PARAMETER;
    if (const CanStatus s = tarn::can_check_record(*message, ch->extended_ids); s != CAN_OK) return s;
    // Off the bus, the error frames since tell whether the controller came
    // back, also in a model that never reads the status.
    if (ch->bus.state == BusState::off && !drain(*ch, ch->errors)) return CAN_NO_INTERFACE;
    if (ch->bus.state == BusState::off) return CAN_BUS_OFF;
    const can_frame f = to_frame(*message);
    if (::send(ch->frames, &f, sizeof f, 0) == static_cast<ssize_t>(sizeof f)) return CAN_OK;
    const int error = errno;
    if (interface_gone(error)) close_channel(*ch);
    return send_failure(error);
}

TARN_CAN_API CanStatus can_filter(std::int32_t handle, std::int32_t from, std::int32_t to, std::int32_t mode) {
    Channel* ch = nullptr;
    if (const CanStatus s = open_channel(handle, ch); s != CAN_OK) return s;
    if (!tarn::can_valid_filter(from, to, mode)) return CAN_BAD_FILTER;
    if (mode == 2) from = to = 0;
    // A model sets its filter at every step: the same filter again needs no call.
    if (ch->filter[0] == from && ch->filter[1] == to && ch->filter[2] == mode) return CAN_OK;
    if (!set_filters(ch->frames, kernel_filters(from, to, mode, ch->extended_ids))) return CAN_BAD_FILTER;
    ch->filter[0] = from;
    ch->filter[1] = to;
    ch->filter[2] = mode;
    return CAN_OK;
}

}  // extern "C"
