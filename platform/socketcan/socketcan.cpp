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
// channel is a CAN_RAW socket bound to its interface by the interface's
// index, for its frames: it does not receive its own frames, while other
// channels and processes on the interface do. A second socket takes the
// interface's error frames alone, so the bus state is current however many
// frames wait to be read. A channel stays with the interface it opened on
// when that interface is renamed.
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
//     kernel's drop count of the channel's socket rose, the controller's
//     receive buffer overflowed, or a CAN FD frame came, which the record
//     cannot carry), CAN_RX_PENDING when frames are queued, the bus state
//     (CAN_BUS_WARNING, CAN_BUS_PASSIVE or CAN_BUS_OFF, from the error
//     frames), CAN_TX_NO_ACK when a frame sent was not acknowledged since the
//     status was last read, and CAN_INTERFACE_DOWN while the interface is
//     down. Reading it clears the overrun and the missing acknowledgement.
//   can_reset(ch)
//     empties the queue and clears the overrun and the missing
//     acknowledgement; id mode, filter and bus state stay.
//
// CAN FD frames. The record carries classic frames only, so an FD frame
// that the channel's filter passes is taken from the socket and counted as a
// lost frame: the next status answers CAN_OVERRUN. No read ever answers it.
//
// An interface that disappears (an adapter unplugged) is found by whichever
// operation comes first, the same way: it answers CAN_NO_INTERFACE and
// closes the channel (the frames it had queued go with it), so the next
// initialise opens it again once the interface is back. The kernel unbinds
// the channel's sockets from an interface it removes: an operation that calls
// the kernel on them learns it from the call's answer, and one that would
// make no such call (initialise of an open channel, a read from the batch, a
// filter) asks the socket what it is bound to. An interface that goes down
// leaves that error on each socket for the one call after it, even when it is
// up again by then: a receive or a send that meets it tries once more, which
// answers as the interface is now.
//
// What the library looked for and found is said on standard error, once per
// channel and finding, when a channel does not open or loses its interface:
//   libCanAdapter (SocketCAN): channel 81: no interface can0
//   libCanAdapter (SocketCAN): channel 81: lo is not a CAN interface
//   libCanAdapter (SocketCAN): channel 82: vcan0 is down
//
// The host calls from one thread. All state is in fixed arrays: after
// initialise no operation allocates, and none blocks. A read takes frames
// from the socket in batches (one recvmmsg), so it makes a system call only
// when its batch runs low, and otherwise asks the socket its binding; a
// write is one send (off the bus, one recvmmsg for error frames before it);
// a status one recvmmsg for error frames, one getsockopt for the drop count
// and queue, one netlink request and its answer for the interface's flags by
// index (and one recvmmsg for frames when the socket holds some and the
// batch none). The library's netlink socket is opened at the first
// initialise and kept.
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
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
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
    int index = 0;    // the interface's index, which both are bound to
    bool extended_ids = false;
    BusReport bus;
    std::uint32_t drops = 0;     // the frame socket's drop count when the status last read it
    bool fd_frames = false;      // a CAN FD frame was taken since the status last read it
    std::int32_t filter[3] = {0, 0, 2};  // from, to, mode: the filter in the kernel

    // Frames taken from the socket and not yet read, oldest at head.
    std::array<Received, batch> queue{};
    unsigned head = 0;
    unsigned count = 0;

    // recvmmsg's buffers: a frame (classic or FD) and its control message
    // (the receive time) per slot.
    std::array<canfd_frame, batch> staged{};
    std::array<iovec, batch> vectors{};
    std::array<mmsghdr, batch> headers{};
    std::array<std::array<char, CMSG_SPACE(sizeof(timeval))>, batch> control{};
};

// What the library tells of a channel on standard error, once each.
enum Finding : std::uint8_t {
    unnamed = 1 << 0,
    missing = 1 << 1,
    not_can = 1 << 2,
    down = 1 << 3,
    other_bitrate = 1 << 4,
    unreachable = 1 << 5,
    gone = 1 << 6,
};

struct Library {
    bool configured = false;
    InterfaceMap interfaces;
    int netlink = -1;             // the netlink socket the links are asked on
    std::uint32_t sequence = 0;   // of the last netlink request
    std::array<Channel, CAN_CHANNELS> channels{};
    std::array<std::uint8_t, CAN_CHANNELS> said{};  // the findings said of each channel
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

const char* interface_of(int index) {
    const InterfaceMap& map = interfaces();
    if (map.malformed) return nullptr;
    const char* name = map.names[static_cast<std::size_t>(index)].data();
    return name[0] != 0 ? name : nullptr;
}

// Says a finding of channel `index` on standard error, the first time only.
__attribute__((format(printf, 3, 4))) void say(int index, Finding finding, const char* format, ...) {
    std::uint8_t& said = library.said[static_cast<std::size_t>(index)];
    if ((said & finding) != 0) return;
    said = static_cast<std::uint8_t>(said | finding);
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "libCanAdapter (SocketCAN): channel %d: %s\n", CAN_FIRST_CHANNEL + index, line);
}

void close_channel(Channel& ch) {
    if (ch.frames >= 0) ::close(ch.frames);
    if (ch.errors >= 0) ::close(ch.errors);
    ch = Channel{};
}

int index_of(const Channel& ch) { return static_cast<int>(&ch - library.channels.data()); }

// The answer of every operation that finds the channel's interface gone:
// the channel is closed.
CanStatus lose(Channel& ch) {
    const int index = index_of(ch);
    const char* name = interface_of(index);
    say(index, gone, "%s is gone; the channel is closed", name != nullptr ? name : "its interface");
    close_channel(ch);
    return CAN_NO_INTERFACE;
}

// The channel of a handle when it is initialised; otherwise the word to answer.
CanStatus open_channel(std::int32_t handle, Channel*& out) {
    const int index = tarn::can_channel_index(handle);
    if (index < 0) return CAN_ILLEGAL_CHANNEL;
    if (interface_of(index) == nullptr) return CAN_NO_INTERFACE;
    out = &library.channels[static_cast<std::size_t>(index)];
    return out->frames >= 0 ? CAN_OK : CAN_NOT_INITIALISED;
}

// Whether the channel's frame socket is still bound to its interface: the
// kernel unbinds it when it removes the interface. For the operations that
// make no other call that would tell; true when the socket cannot say.
bool still_bound(const Channel& ch) {
    sockaddr_can address{};
    socklen_t size = sizeof address;
    if (::getsockname(ch.frames, reinterpret_cast<sockaddr*>(&address), &size) != 0) return true;
    return address.can_ifindex == ch.index;
}

// ---- The interface's link, by netlink ----------------------------------------------

struct Link {
    bool answered = false;  // the kernel answered the request
    bool exists = false;    // an interface of that name or index exists
    bool can = false;       // and it is a CAN interface
    int index = 0;
    bool up = false;
    std::uint32_t bitrate = 0;  // 0: the interface has no bit timing
    std::uint32_t can_state = CAN_STATE_ERROR_ACTIVE;
    int error = 0;  // errno, when the kernel did not answer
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

// One RTM_GETLINK request, which any user may make, for the interface of
// that name, or with a null name of that index, on the library's netlink
// socket. The kernel answers within the send, so the receive does not wait.
Link query_link(const char* name, int index) {
    Link link;
    const std::size_t name_size = name != nullptr ? std::strlen(name) + 1 : 0;
    struct {
        nlmsghdr header;
        ifinfomsg info;
        char attributes[attribute_header + aligned(interface_name_size)];
    } request{};
    static_assert(sizeof request.header == message_header && sizeof request.info == aligned(sizeof(ifinfomsg)));
    std::size_t request_size = sizeof request.header + sizeof request.info;
    if (name != nullptr) {
        const nlattr attribute{static_cast<std::uint16_t>(attribute_header + name_size), IFLA_IFNAME};
        std::memcpy(request.attributes, &attribute, sizeof attribute);
        std::memcpy(request.attributes + attribute_header, name, name_size);
        request_size += aligned(attribute.nla_len);
    }
    request.header.nlmsg_len = static_cast<std::uint32_t>(request_size);
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = ++library.sequence;
    request.info.ifi_family = AF_UNSPEC;
    request.info.ifi_index = index;

    if (library.netlink < 0) library.netlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (library.netlink < 0 || ::send(library.netlink, &request, request_size, 0) < 0) {
        link.error = errno;
        return link;
    }
    alignas(nlmsghdr) char reply[16384];
    nlmsghdr header{};
    ssize_t n = -1;
    // An answer to an earlier request, which only an interrupted call
    // leaves, is passed over.
    for (int tries = 0; tries < 4; ++tries) {
        n = ::recv(library.netlink, reply, sizeof reply, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < static_cast<ssize_t>(message_header)) break;
        std::memcpy(&header, reply, sizeof header);
        if (header.nlmsg_seq == request.header.nlmsg_seq) break;
        n = -1;
    }
    if (n < static_cast<ssize_t>(message_header)) {
        link.error = n < 0 ? errno : EPROTO;
        return link;
    }
    link.answered = true;
    // A truncated answer still holds its header and leading attributes.
    const std::size_t size = header.nlmsg_len < static_cast<std::size_t>(n) ? header.nlmsg_len : static_cast<std::size_t>(n);
    if (header.nlmsg_type == NLMSG_ERROR) return link;  // ENODEV: no such interface
    if (header.nlmsg_type != RTM_NEWLINK || size < message_header + sizeof(ifinfomsg)) {
        link.answered = false;
        link.error = EPROTO;
        return link;
    }
    ifinfomsg info;
    std::memcpy(&info, reply + message_header, sizeof info);
    link.exists = true;
    link.index = info.ifi_index;
    link.up = (info.ifi_flags & IFF_UP) != 0;
    link.can = info.ifi_type == ARPHRD_CAN;
    if (!link.can) return link;
    const std::size_t start = message_header + aligned(sizeof info);
    if (size <= start) return link;
    each_attribute(reply + start, size - start, [&](unsigned type, const char* value, std::size_t length) {
        if (type != IFLA_LINKINFO) return;
        each_attribute(value, length, [&](unsigned inner, const char* data, std::size_t data_size) {
            if (inner == IFLA_INFO_DATA) read_can_data(data, data_size, link);
        });
    });
    return link;
}

// ---- Taking frames from the sockets ----------------------------------------------

// One recvmmsg on fd for up to `room` frames into the staging slots: the
// number taken, or -1 when the socket says the interface is gone.
int receive(Channel& ch, int fd, unsigned room) {
    for (unsigned i = 0; i < room; ++i) {
        ch.vectors[i] = {&ch.staged[i], sizeof(canfd_frame)};
        msghdr& m = ch.headers[i].msg_hdr;
        m = msghdr{};
        m.msg_iov = &ch.vectors[i];
        m.msg_iovlen = 1;
        m.msg_control = ch.control[i].data();
        m.msg_controllen = ch.control[i].size();
    }
    int n = ::recvmmsg(fd, ch.headers.data(), room, MSG_DONTWAIT, nullptr);
    // ENETDOWN: the interface went down since the last call, and perhaps up
    // again; the error is given once, before any frame queued, so once more
    // takes them.
    if (n < 0 && errno == ENETDOWN) n = ::recvmmsg(fd, ch.headers.data(), room, MSG_DONTWAIT, nullptr);
    if (n >= 0) return n;
    // EAGAIN: nothing queued. ENETDOWN again: down still, which the status
    // reports for as long as it lasts.
    return interface_gone(errno) ? -1 : 0;
}

// Staged classic frame `slot` to the end of the queue, with its receive time.
void enqueue(Channel& ch, std::size_t slot) {
    Received& r = ch.queue[(ch.head + ch.count) % batch];
    can_frame f;
    std::memcpy(&f, &ch.staged[slot], sizeof f);  // a classic frame is the FD frame's first CAN_MTU bytes
    r.record = to_record(f);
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

// Takes frames from the socket into the queue until it holds `wanted` or
// the socket holds no more (bounded, so a flood of FD frames cannot hold the
// call); each FD frame taken is counted lost. False when the interface is
// gone.
bool refill(Channel& ch, unsigned wanted) {
    for (int round = 0; round < 256 && ch.count < wanted; ++round) {
        const unsigned room = batch - ch.count;
        const int n = receive(ch, ch.frames, room);
        if (n < 0) return false;
        for (int i = 0; i < n; ++i) {
            const auto slot = static_cast<std::size_t>(i);
            const unsigned size = ch.headers[slot].msg_len;
            if (size == CAN_MTU)
                enqueue(ch, slot);
            else if (size == CANFD_MTU)
                ch.fd_frames = true;
        }
        if (n < static_cast<int>(room)) break;
    }
    return true;
}

// Takes every queued frame from fd, queueing none; each error frame updates
// the bus report. Bounded, so a flood cannot hold the call. False when the
// interface is gone.
bool drain(Channel& ch, int fd) {
    for (int round = 0; round < 256; ++round) {
        const int n = receive(ch, fd, batch);
        if (n < 0) return false;
        for (int i = 0; i < n; ++i) {
            can_frame f;
            std::memcpy(&f, &ch.staged[static_cast<std::size_t>(i)], sizeof f);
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
// any step fails, with errno saying why.
template <typename Setup>
int bound_socket(int index, Setup setup) {
    const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) return -1;
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = index;
    if (setup(fd) && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    const int error = errno;
    ::close(fd);
    errno = error;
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
    if (name == nullptr) {
        if (!interfaces().malformed) say(index, unnamed, "%s names no interface for it", interfaces_variable);
        return CAN_NO_INTERFACE;
    }
    Channel& ch = library.channels[static_cast<std::size_t>(index)];
    if (ch.frames >= 0) return still_bound(ch) ? CAN_ALREADY_INITIALISED : lose(ch);
    if (!tarn::can_known_bitrate(bitrate_kbit) || (id_mode != 0 && id_mode != 1)) return CAN_BAD_PARAMETER;

    const Link link = query_link(name, 0);
    if (!link.answered) {
        say(index, unreachable, "cannot ask the kernel for %s: %s", name, std::strerror(link.error));
        return CAN_NO_INTERFACE;
    }
    if (!link.exists) {
        say(index, missing, "no interface %s", name);
        return CAN_NO_INTERFACE;
    }
    if (!link.can) {
        say(index, not_can, "%s is not a CAN interface", name);
        return CAN_NO_INTERFACE;
    }
    if (!link.up) {
        say(index, down, "%s is down", name);
        return CAN_INTERFACE_DOWN;
    }
    const std::uint32_t asked = static_cast<std::uint32_t>(bitrate_kbit) * 1000u;
    if (link.bitrate != 0 && link.bitrate != asked) {
        say(index, other_bitrate, "%s runs at %u bit/s, not %u", name, link.bitrate, asked);
        return CAN_BITRATE_MISMATCH;
    }

    const bool extended_ids = id_mode == 1;
    const int on = 1;
    // Frames: every one, or without 29-bit identifiers every 11-bit one; no
    // error frames (the default error mask is empty). FD frames too, so they
    // are counted rather than dropped unseen (a kernel without them has none
    // to count).
    ch.frames = bound_socket(link.index, [&](int fd) {
        if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) != 0) return false;
        (void)::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on);
        return extended_ids || set_filters(fd, kernel_filters(0, 0, 2, false));
    });
    // Error frames alone: an empty filter list passes no frame.
    const can_err_mask_t classes = error_classes();
    if (ch.frames >= 0)
        ch.errors = bound_socket(link.index, [&](int fd) {
            return set_filters(fd, KernelFilters{}) &&
                   ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &classes, sizeof classes) == 0;
        });
    if (ch.frames < 0 || ch.errors < 0) {
        // No CAN stack in this kernel, or the interface went between the calls.
        say(index, unreachable, "cannot open a CAN socket on %s: %s", name, std::strerror(errno));
        close_channel(ch);
        return CAN_NO_INTERFACE;
    }
    ch.index = link.index;
    ch.extended_ids = extended_ids;
    ch.bus.state = state_of_netlink(link.can_state);
    return CAN_OK;
}

TARN_CAN_API CanStatus can_reset(std::int32_t handle) {
    Channel* ch = nullptr;
    if (const CanStatus s = open_channel(handle, ch); s != CAN_OK) return s;
    ch->count = 0;
    ch->head = 0;
    if (!drain(*ch, ch->frames) || !drain(*ch, ch->errors)) return lose(*ch);
    ch->drops = socket_queue(*ch).drops;
    ch->bus.no_ack = false;
    ch->bus.lost_frames = false;
    ch->fd_frames = false;
    return CAN_OK;
}

TARN_CAN_API CanStatus can_status(std::int32_t handle) {
    Channel* ch = nullptr;
    if (const CanStatus s = open_channel(handle, ch); s != CAN_OK) return s;
    if (!drain(*ch, ch->errors)) return lose(*ch);
    const SocketQueue q = socket_queue(*ch);
    // Whether what the socket holds can be read: FD frames cannot.
    if (ch->count == 0 && q.holds_frames && !refill(*ch, 1)) return lose(*ch);
    // The interface's flags by its index, whatever it is named now.
    const Link link = query_link(nullptr, ch->index);
    if (link.answered && !link.exists) return lose(*ch);
    CanStatus s = state_word(ch->bus.state);
    if (q.drops != ch->drops || ch->bus.lost_frames || ch->fd_frames) s |= CAN_OVERRUN;
    if (ch->count > 0) s |= CAN_RX_PENDING;
    if (ch->bus.no_ack) s |= CAN_TX_NO_ACK;
    if (link.exists && !link.up) s |= CAN_INTERFACE_DOWN;
    ch->drops = q.drops;
    ch->bus.lost_frames = false;
    ch->bus.no_ack = false;
    ch->fd_frames = false;
    return s;
}

TARN_CAN_API CanStatus can_read(std::int32_t handle, CanMessage* message, void* timestamp) {
    Channel* ch = nullptr;
    if (const CanStatus s = open_channel(handle, ch); s != CAN_OK) return s;
    if (message == nullptr) return CAN_BAD_PARAMETER;
    // With one frame left, the batch is refilled first to know whether more
    // are queued after it; a read from the batch asks the socket instead
    // whether the interface is still there.
    if (ch->count <= 1) {
        if (!refill(*ch, 2)) return lose(*ch);
    } else if (!still_bound(*ch)) {
        return lose(*ch);
    }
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
    if (ch->bus.state == BusState::off && !drain(*ch, ch->errors)) return lose(*ch);
    if (ch->bus.state == BusState::off) return CAN_BUS_OFF;
    const can_frame f = to_frame(*message);
    if (::send(ch->frames, &f, sizeof f, 0) == static_cast<ssize_t>(sizeof f)) return CAN_OK;
    int error = errno;
    // ENETDOWN: a down since the last call, perhaps up again now; nothing was
    // sent, and a send once more sends or finds it down still.
    if (error == ENETDOWN) {
        if (::send(ch->frames, &f, sizeof f, 0) == static_cast<ssize_t>(sizeof f)) return CAN_OK;
        error = errno;
    }
    if (interface_gone(error)) return lose(*ch);
    return send_failure(error);
}

TARN_CAN_API CanStatus can_filter(std::int32_t handle, std::int32_t from, std::int32_t to, std::int32_t mode) {
    Channel* ch = nullptr;
    if (const CanStatus s = open_channel(handle, ch); s != CAN_OK) return s;
    if (!tarn::can_valid_filter(from, to, mode)) return CAN_BAD_FILTER;
    // Setting a filter succeeds on a socket bound to nothing, so the socket
    // is asked first.
    if (!still_bound(*ch)) return lose(*ch);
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
