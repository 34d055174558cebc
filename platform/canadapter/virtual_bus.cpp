// The virtual CAN bus behind the stand-in adapter library. All state is in
// fixed arrays: no operation allocates, and memory stays the same however long
// a model runs. The host calls from one thread, so nothing is locked.
#include <algorithm>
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
    std::int32_t from = 0;
    std::int32_t to = 0;

    bool accepts(const CanMessage& m) const {
        return tarn::can_filter_passes(from, to, mode, (m.type & CAN_TYPE_EXTENDED) != 0, m.id);
    }
};

// A controller's error states, in the order of how bad they are.
enum class BusState { active, warning, passive, off };

struct Channel {
    bool initialised = false;
    bool extended_ids = false;
    std::int32_t bitrate_kbit = 0;
    bool overrun = false;
    Filter filter;
    int transmit_errors = 0;
    int receive_errors = 0;
    BusState reported = BusState::active;  // the state its last error frame told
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

struct ScheduledFault {
    TarnCanFault fault;
    TarnCanFaultEffect effect;
    bool active;          // at the bus time
    std::uint64_t draws;  // drop by rate: the generator's state
};

struct Bus {
    std::array<Channel, CAN_CHANNELS> channels{};
    std::array<Counts, CAN_CHANNELS> counts{};
    std::uint64_t time_us = 0;
    TarnCanObserver observer = nullptr;
    void* observer_context = nullptr;
    std::array<ScheduledFault, TARN_CAN_MAX_FAULTS> faults{};
    int fault_count = 0;
    // By channel, from the faults active at the bus time: the least state
    // they impose, and whether the channel's frames go unacknowledged.
    std::array<BusState, CAN_CHANNELS> scripted{};
    std::array<bool, CAN_CHANNELS> unacknowledged{};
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

std::size_t index_of(std::int32_t handle) { return static_cast<std::size_t>(tarn::can_channel_index(handle)); }
std::int32_t handle_of(std::size_t index) { return CAN_FIRST_CHANNEL + static_cast<std::int32_t>(index); }

bool off_bus(std::int32_t handle) { return bus.scripted[index_of(handle)] == BusState::off; }

// ---- Error counters and states -------------------------------------------------

constexpr int warning_level = 96;
constexpr int passive_level = 128;
constexpr int max_receive_errors = 255;

// The state of one side of a controller, transmit or receive: its counter's,
// or worse when a fault imposes it.
BusState side_state(std::size_t index, int counter) {
    const BusState counted = counter >= passive_level   ? BusState::passive
                             : counter >= warning_level ? BusState::warning
                                                        : BusState::active;
    return std::max(counted, bus.scripted[index]);
}

BusState state_of(std::size_t index) {
    const Channel& c = bus.channels[index];
    return std::max(side_state(index, c.transmit_errors), side_state(index, c.receive_errors));
}

void observe(std::int32_t handle, const CanMessage& frame) {
    if (bus.observer != nullptr) bus.observer(bus.observer_context, handle, &frame, bus.time_us);
}

// An error frame of the given class; with the counters when it carries them.
CanMessage error_frame(std::uint32_t error_class, const Channel* counted = nullptr) {
    CanMessage e{};
    e.id = error_class;
    e.type = CAN_TYPE_STATUS;
    e.length = tarn::can_error::length;
    if (counted != nullptr) {
        e.id |= tarn::can_error::counters;
        e.data[6] = static_cast<std::uint8_t>(counted->transmit_errors);
        e.data[7] = static_cast<std::uint8_t>(counted->receive_errors);
    }
    return e;
}

// The controller's error frame for each change of an initialised channel's
// state since the last it told, as SocketCAN reports them.
void report_state(std::size_t index) {
    Channel& c = bus.channels[index];
    if (!c.initialised) return;
    const BusState now = state_of(index);
    if (now == c.reported) return;
    const std::int32_t handle = handle_of(index);
    namespace e = tarn::can_error;
    if (now == BusState::off) {
        observe(handle, error_frame(e::bus_off));
    } else {
        if (c.reported == BusState::off) observe(handle, error_frame(e::restarted));
        if (now != BusState::active || c.reported != BusState::off) {
            // As the kernel tells it: the bits of each side that is in the
            // new state, both when a fault imposes it.
            CanMessage m = error_frame(e::controller, &c);
            if (now == BusState::active) {
                m.data[1] = e::active;
            } else {
                const bool passive = now == BusState::passive;
                if (side_state(index, c.transmit_errors) == now) m.data[1] |= passive ? e::tx_passive : e::tx_warning;
                if (side_state(index, c.receive_errors) == now) m.data[1] |= passive ? e::rx_passive : e::rx_warning;
            }
            observe(handle, m);
        }
    }
    c.reported = now;
}

void report_states() {
    for (std::size_t i = 0; i < bus.channels.size(); ++i) report_state(i);
}

// The channels that count a frame or an error frame from handle: every other
// initialised channel on the bus.
template <class Each>
void for_each_listener(std::int32_t handle, Each&& each) {
    for (std::size_t i = 0; i < bus.channels.size(); ++i) {
        Channel& c = bus.channels[i];
        if (handle_of(i) != handle && c.initialised && bus.scripted[i] != BusState::off) each(c);
    }
}

// ---- Faults -----------------------------------------------------------------------

bool affects(const ScheduledFault& f, std::int32_t handle, std::int32_t kind) {
    return f.active && f.fault.channel == handle && f.fault.kind == kind;
}

// The next draw in [0, 1) of a drop fault's generator (splitmix64): the same
// on every platform, so a seed loses the same frames everywhere.
double next_draw(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

// Whether a drop fault on handle loses its next frame; every active one counts it.
bool dropped(std::int32_t handle) {
    bool lost = false;
    for (int i = 0; i < bus.fault_count; ++i) {
        ScheduledFault& f = bus.faults[static_cast<std::size_t>(i)];
        if (!affects(f, handle, TARN_CAN_FAULT_DROP)) continue;
        ++f.effect.counted;
        const bool loses = f.fault.nth != 0 ? f.effect.counted % f.fault.nth == 0 : next_draw(f.draws) < f.fault.rate;
        if (loses) {
            ++f.effect.frames;
            lost = true;
        }
    }
    return lost;
}

// Counts a frame on every active fault of the kind on handle.
void count_frame(std::int32_t handle, std::int32_t kind) {
    for (int i = 0; i < bus.fault_count; ++i) {
        ScheduledFault& f = bus.faults[static_cast<std::size_t>(i)];
        if (affects(f, handle, kind)) ++f.effect.frames;
    }
}

void put_error_frame(std::int32_t handle, const CanMessage& error) {
    observe(handle, error);
    for_each_listener(handle, [](Channel& c) { c.receive_errors = std::min(c.receive_errors + 8, max_receive_errors); });
    report_states();
}

// The faults at the bus time: which are active, what they impose on each
// channel, a channel back from bus off with its counters cleared; at a new
// bus time (tick) also the error frames of the error_frames faults.
void apply_faults(bool tick) {
    std::array<BusState, CAN_CHANNELS> scripted{};
    std::array<bool, CAN_CHANNELS> unacknowledged{};
    for (int i = 0; i < bus.fault_count; ++i) {
        ScheduledFault& f = bus.faults[static_cast<std::size_t>(i)];
        f.active = f.fault.from_us <= bus.time_us && bus.time_us < f.fault.until_us;
        if (!f.active) continue;
        if (tick) ++f.effect.times_active;
        const std::size_t c = index_of(f.fault.channel);
        switch (f.fault.kind) {
            case TARN_CAN_FAULT_BUS_OFF: scripted[c] = BusState::off; break;
            case TARN_CAN_FAULT_ERROR_PASSIVE: scripted[c] = std::max(scripted[c], BusState::passive); break;
            case TARN_CAN_FAULT_WARNING: scripted[c] = std::max(scripted[c], BusState::warning); break;
            case TARN_CAN_FAULT_NO_ACK: unacknowledged[c] = true; break;
            default: break;
        }
    }
    for (std::size_t c = 0; c < scripted.size(); ++c)
        if (bus.scripted[c] == BusState::off && scripted[c] != BusState::off) {
            bus.channels[c].transmit_errors = 0;
            bus.channels[c].receive_errors = 0;
        }
    bus.scripted = scripted;
    bus.unacknowledged = unacknowledged;
    report_states();
    if (!tick) return;
    for (int i = 0; i < bus.fault_count; ++i) {
        ScheduledFault& f = bus.faults[static_cast<std::size_t>(i)];
        if (!affects(f, f.fault.channel, TARN_CAN_FAULT_ERROR_FRAMES) || off_bus(f.fault.channel)) continue;
        ++f.effect.frames;
        put_error_frame(f.fault.channel, error_frame(tarn::can_error::bus_error));
    }
}

bool valid_fault(const TarnCanFault& f) {
    if (tarn::can_channel_index(f.channel) < 0 || f.until_us <= f.from_us) return false;
    bool known = false;
    for (const auto& k : tarn::can_fault_kinds) known = known || k.kind == f.kind;
    if (!known) return false;
    if (f.kind != TARN_CAN_FAULT_DROP) return f.rate == 0.0 && f.nth == 0;
    if (f.nth != 0) return f.rate == 0.0;
    return f.rate >= 0.0 && f.rate <= 1.0;
}

// The channel when it is known and initialised; otherwise the error word.
CanStatus open_channel(std::int32_t handle, Channel*& out) {
    out = channel_of(handle);
    if (out == nullptr) return CAN_ILLEGAL_CHANNEL;
    if (!out->initialised) return CAN_NOT_INITIALISED;
    return CAN_OK;
}

CanStatus check_frame(const Channel& sender, const CanMessage& m) { return tarn::can_check_record(m, sender.extended_ids); }

// What an injected frame is checked against when its channel is closed:
// another node on the bus, which may send either kind of frame.
const Channel another_node = [] {
    Channel c;
    c.extended_ids = true;
    return c;
}();

// Puts a checked frame on the bus as sent from handle: every other initialised
// channel on the bus that takes its kind and whose filter passes it queues it,
// and the observer sees it.
void broadcast(std::int32_t handle, const CanMessage& message) {
    Channel* sender = channel_of(handle);
    QueuedFrame f{};
    f.message.id = message.id;
    f.message.type = message.type;
    f.message.length = message.length;
    if ((message.type & CAN_TYPE_REMOTE) == 0) std::memcpy(f.message.data, message.data, sizeof f.message.data);
    f.time_us = bus.time_us;

    const bool extended = (message.type & CAN_TYPE_EXTENDED) != 0;
    ++counts_of(*sender).sent;
    for_each_listener(handle, [&](Channel& receiver) {
        if (receiver.receive_errors > 0) --receiver.receive_errors;
        if (extended && !receiver.extended_ids) return;
        if (!receiver.filter.accepts(f.message)) return;
        Counts& counts = counts_of(receiver);
        ++(receiver.push(f) ? counts.received : counts.lost);
    });
    if (sender->initialised && sender->transmit_errors > 0) --sender->transmit_errors;
    observe(handle, f.message);
    report_states();
}

// A checked frame from handle through its faults: refused while it is bus
// off, lost by a drop fault (sent, as far as its sender knows),
// unacknowledged, or on the bus.
CanStatus send(std::int32_t handle, const CanMessage& message) {
    if (bus.fault_count == 0) {
        broadcast(handle, message);
        return CAN_OK;
    }
    if (off_bus(handle)) {
        count_frame(handle, TARN_CAN_FAULT_BUS_OFF);
        return CAN_BUS_OFF;
    }
    if (dropped(handle)) {
        ++counts_of(*channel_of(handle)).sent;
        return CAN_OK;
    }
    if (bus.unacknowledged[index_of(handle)]) {
        count_frame(handle, TARN_CAN_FAULT_NO_ACK);
        Channel& sender = *channel_of(handle);
        if (sender.initialised) {
            if (sender.transmit_errors < passive_level) sender.transmit_errors += 8;
            observe(handle, error_frame(tarn::can_error::no_ack, &sender));
            report_states();
        }
        return CAN_TX_NO_ACK;
    }
    broadcast(handle, message);
    return CAN_OK;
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
    report_state(index_of(handle));  // a channel opened into a scripted state tells it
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
    switch (state_of(index_of(handle))) {
        case BusState::active: break;
        case BusState::warning: s |= CAN_BUS_WARNING; break;
        case BusState::passive: s |= CAN_BUS_PASSIVE; break;
        case BusState::off: s |= CAN_BUS_OFF; break;
    }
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
    return counted(handle, send(handle, *message));
}

TARN_CAN_API CanStatus can_filter(std::int32_t handle, std::int32_t from, std::int32_t to, std::int32_t mode) {
    Channel* ch = nullptr;
    if (const CanStatus s = open_channel(handle, ch); s != CAN_OK) return s;
    if (!tarn::can_valid_filter(from, to, mode)) return CAN_BAD_FILTER;
    ch->filter = mode == 2 ? Filter{} : Filter{mode, from, to};
    return CAN_OK;
}

TARN_CAN_API void tarn_can_reset_all() { bus = Bus{}; }

TARN_CAN_API void tarn_can_set_time(std::uint64_t microseconds) {
    bus.time_us = microseconds;
    if (bus.fault_count > 0) apply_faults(true);
}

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
    return counted(handle, send(handle, *message));
}

TARN_CAN_API CanStatus tarn_can_inject_error(std::int32_t handle, const CanMessage* error) {
    if (channel_of(handle) == nullptr) return CAN_ILLEGAL_CHANNEL;
    if (error == nullptr) return CAN_BAD_PARAMETER;
    if (error->type != CAN_TYPE_STATUS) return CAN_BAD_TYPE;
    if (error->id > tarn::can_error::class_mask) return CAN_BAD_ID;
    if (error->length > 8) return CAN_BAD_LENGTH;
    if (off_bus(handle)) {
        count_frame(handle, TARN_CAN_FAULT_BUS_OFF);
        return CAN_BUS_OFF;
    }
    CanMessage e{};
    e.id = error->id;
    e.type = CAN_TYPE_STATUS;
    e.length = error->length;
    std::memcpy(e.data, error->data, error->length);
    put_error_frame(handle, e);
    return CAN_OK;
}

TARN_CAN_API CanStatus tarn_can_set_faults(const TarnCanFault* faults, std::int32_t count) {
    if (count < 0 || count > TARN_CAN_MAX_FAULTS || (count > 0 && faults == nullptr)) return CAN_BAD_PARAMETER;
    for (std::int32_t i = 0; i < count; ++i)
        if (!valid_fault(faults[i])) return CAN_BAD_PARAMETER;
    bus.fault_count = count;
    for (std::int32_t i = 0; i < count; ++i)
        bus.faults[static_cast<std::size_t>(i)] = ScheduledFault{faults[i], TarnCanFaultEffect{}, false, faults[i].seed};
    apply_faults(false);
    return CAN_OK;
}

TARN_CAN_API CanStatus tarn_can_fault_effects(TarnCanFaultEffect* effects, std::int32_t count) {
    if (count < 0 || count > bus.fault_count || (count > 0 && effects == nullptr)) return CAN_BAD_PARAMETER;
    for (std::int32_t i = 0; i < count; ++i) effects[i] = bus.faults[static_cast<std::size_t>(i)].effect;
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
