// The virtual CAN bus behind the stand-in adapter library. All state is in
// fixed arrays: no operation allocates, and memory stays the same however long
// a model runs. The host calls from one thread, so nothing is locked.
#include <array>
#include <cstring>

#include "tarn/can_adapter.h"

namespace {

struct QueuedFrame {
    CanMessage message;
    std::uint64_t time_us;
};

struct Filter {
    std::int32_t mode = 2;
    std::uint32_t from = 0;
    std::uint32_t to = 0;

    bool accepts(const CanMessage& m) const {
        if (mode == 2) return true;
        const bool extended = (m.type & CAN_TYPE_EXTENDED) != 0;
        if (extended != (mode == 1)) return false;
        return from <= m.id && m.id <= to;
    }
};

struct Channel {
    bool initialised = false;
    bool extended_ids = false;
    std::int32_t bitrate_kbit = 0;
    bool overrun = false;
    Filter filter;
    std::array<QueuedFrame, CAN_RX_QUEUE_DEPTH> queue{};
    int head = 0;  // oldest frame
    int count = 0;

    void empty() {
        head = 0;
        count = 0;
    }
    // False when the queue is full: the newest frame is the one lost.
    bool push(const QueuedFrame& f) {
        if (count == CAN_RX_QUEUE_DEPTH) {
            overrun = true;
            return false;
        }
        queue[static_cast<std::size_t>((head + count) % CAN_RX_QUEUE_DEPTH)] = f;
        ++count;
        return true;
    }
    QueuedFrame pop() {
        const QueuedFrame f = queue[static_cast<std::size_t>(head)];
        head = (head + 1) % CAN_RX_QUEUE_DEPTH;
        --count;
        return f;
    }
};

// What a channel did since loading, kept apart from the channel so that
// initialising it loses nothing.
struct Counts {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t refused = 0;
    std::uint64_t lost = 0;
};

struct Bus {
    std::array<Channel, CAN_CHANNELS> channels{};
    std::array<Counts, CAN_CHANNELS> counts{};
    std::uint64_t time_us = 0;
    TarnCanObserver observer = nullptr;
    void* observer_context = nullptr;
};

Bus bus;

Channel* channel_of(std::int32_t handle) {
    const int index = tarn::can_channel_index(handle);
    return index < 0 ? nullptr : &bus.channels[static_cast<std::size_t>(index)];
}

Counts& counts_of(const Channel& ch) {
    return bus.counts[static_cast<std::size_t>(&ch - bus.channels.data())];
}

// Counts a write or inject on a known channel that sent nothing.
CanStatus counted(std::int32_t handle, CanStatus s) {
    if (s != CAN_OK) {
        if (const Channel* ch = channel_of(handle)) ++counts_of(*ch).refused;
    }
    return s;
}

// The channel when it is known and initialised; otherwise the error word.
CanStatus open_channel(std::int32_t handle, Channel*& out) {
    out = channel_of(handle);
    if (out == nullptr) return CAN_ILLEGAL_CHANNEL;
    if (!out->initialised) return CAN_NOT_INITIALISED;
    return CAN_OK;
}

CanStatus check_frame(const Channel& sender, const CanMessage& m) {
    if ((m.type & ~(CAN_TYPE_REMOTE | CAN_TYPE_EXTENDED)) != 0) return CAN_BAD_TYPE;
    const bool extended = (m.type & CAN_TYPE_EXTENDED) != 0;
    if (extended && !sender.extended_ids) return CAN_BAD_TYPE;
    if (m.length > 8) return CAN_BAD_LENGTH;
    if (m.id > tarn::can_max_id(extended)) return CAN_BAD_ID;
    return CAN_OK;
}

// What an injected frame is checked against when its channel is closed:
// another node on the bus, which may send either kind of frame.
const Channel another_node = [] {
    Channel c;
    c.extended_ids = true;
    return c;
}();

// Puts a checked frame on the bus as sent from handle: every other initialised
// channel that takes its kind and whose filter passes it queues it, and the
// observer sees it.
void broadcast(std::int32_t handle, const CanMessage& message) {
    const Channel* sender = channel_of(handle);
    QueuedFrame f{};
    f.message.id = message.id;
    f.message.type = message.type;
    f.message.length = message.length;
    if ((message.type & CAN_TYPE_REMOTE) == 0) std::memcpy(f.message.data, message.data, sizeof f.message.data);
    f.time_us = bus.time_us;

    const bool extended = (message.type & CAN_TYPE_EXTENDED) != 0;
    ++counts_of(*sender).sent;
    for (Channel& receiver : bus.channels) {
        if (&receiver == sender || !receiver.initialised) continue;
        if (extended && !receiver.extended_ids) continue;
        if (!receiver.filter.accepts(f.message)) continue;
        Counts& counts = counts_of(receiver);
        ++(receiver.push(f) ? counts.received : counts.lost);
    }
    if (bus.observer != nullptr) bus.observer(bus.observer_context, handle, &f.message, f.time_us);
}

}  // namespace

extern "C" {

TARN_CAN_API CanStatus can_initialise(std::int32_t handle, std::int32_t bitrate_kbit, std::int32_t id_mode,
                                      std::int32_t /*reserved*/, std::uint16_t /*reserved16*/) {
    Channel* ch = channel_of(handle);
    if (ch == nullptr) return CAN_ILLEGAL_CHANNEL;
    if (ch->initialised) return CAN_ALREADY_INITIALISED;
    if (!tarn::can_known_bitrate(bitrate_kbit) || (id_mode != 0 && id_mode != 1)) return CAN_BAD_PARAMETER;
    *ch = Channel{};
    ch->initialised = true;
    ch->bitrate_kbit = bitrate_kbit;
    ch->extended_ids = id_mode == 1;
    return CAN_OK;
}

TARN_CAN_API CanStatus can_reset(std::int32_t handle) {
    Channel* ch = nullptr;
    if (const CanStatus s = open_channel(handle, ch); s != CAN_OK) return s;
    ch->empty();
    ch->overrun = false;
    return CAN_OK;
}

TARN_CAN_API CanStatus can_status(std::int32_t handle) {
    Channel* ch = nullptr;
    if (const CanStatus s = open_channel(handle, ch); s != CAN_OK) return s;
    CanStatus s = CAN_OK;
    if (ch->overrun) s |= CAN_OVERRUN;
    if (ch->count > 0) s |= CAN_RX_PENDING;
    ch->overrun = false;
    return s;
}

TARN_CAN_API CanStatus can_read(std::int32_t handle, CanMessage* message, void* timestamp) {
    Channel* ch = nullptr;
    if (const CanStatus s = open_channel(handle, ch); s != CAN_OK) return s;
    if (message == nullptr) return CAN_BAD_PARAMETER;
    if (ch->count == 0) return CAN_RX_EMPTY;
    const QueuedFrame f = ch->pop();
    *message = f.message;
    if (timestamp != nullptr) std::memcpy(timestamp, &f.time_us, sizeof f.time_us);
    return ch->count > 0 ? CAN_RX_PENDING : CAN_OK;
}

TARN_CAN_API CanStatus can_write(std::int32_t handle, const CanMessage* message) {
    Channel* sender = nullptr;
    if (const CanStatus s = open_channel(handle, sender); s != CAN_OK) return counted(handle, s);
    if (message == nullptr) return counted(handle, CAN_BAD_PARAMETER);
    if (const CanStatus s = check_frame(*sender, *message); s != CAN_OK) return counted(handle, s);
    broadcast(handle, *message);
    return CAN_OK;
}

TARN_CAN_API CanStatus can_filter(std::int32_t handle, std::int32_t from, std::int32_t to, std::int32_t mode) {
    Channel* ch = nullptr;
    if (const CanStatus s = open_channel(handle, ch); s != CAN_OK) return s;
    if (mode == 2) {
        ch->filter = Filter{};
        return CAN_OK;
    }
    if (mode != 0 && mode != 1) return CAN_BAD_FILTER;
    if (from < 0 || to < 0 || from > to) return CAN_BAD_FILTER;
    if (static_cast<std::uint32_t>(to) > tarn::can_max_id(mode == 1)) return CAN_BAD_FILTER;
    ch->filter = Filter{mode, static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to)};
    return CAN_OK;
}

TARN_CAN_API void tarn_can_reset_all() { bus = Bus{}; }

TARN_CAN_API void tarn_can_set_time(std::uint64_t microseconds) { bus.time_us = microseconds; }

TARN_CAN_API void tarn_can_observe(TarnCanObserver observer, void* context) {
    bus.observer = observer;
    bus.observer_context = observer != nullptr ? context : nullptr;
}

TARN_CAN_API CanStatus tarn_can_inject(std::int32_t handle, const CanMessage* message) {
    const Channel* ch = channel_of(handle);
    if (ch == nullptr) return CAN_ILLEGAL_CHANNEL;
    if (message == nullptr) return counted(handle, CAN_BAD_PARAMETER);
    if (const CanStatus s = check_frame(ch->initialised ? *ch : another_node, *message); s != CAN_OK)
        return counted(handle, s);
    broadcast(handle, *message);
    return CAN_OK;
}

TARN_CAN_API CanStatus tarn_can_channel_stats(std::int32_t handle, TarnCanChannelStats* stats) {
    const Channel* ch = channel_of(handle);
    if (ch == nullptr) return CAN_ILLEGAL_CHANNEL;
    if (stats == nullptr) return CAN_BAD_PARAMETER;
    const Counts& c = counts_of(*ch);
    *stats = TarnCanChannelStats{ch->initialised ? ch->bitrate_kbit : 0, ch->initialised ? (ch->extended_ids ? 1 : 0) : -1,
                                 c.sent, c.received, c.refused, c.lost};
    return CAN_OK;
}

}  // extern "C"
