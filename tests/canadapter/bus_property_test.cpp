// Random sequences of the six operations with random arguments, against the
// stand-in library and a model of what it must do: every status word, every
// frame read with its time stamp, every frame the bus observer sees and every
// queue's content must agree with the model. A frame lost, duplicated,
// reordered or altered between a write and the reads that should see it, or
// a queue holding more than its depth, shows as a difference. The stand-in's
// extras join in: the bus time moves on, frames and error frames are injected
// as from other nodes, random fault schedules come and go (every kind, on
// open and closed channels, overlapping), and now and then the whole library
// starts afresh. Under faults the model keeps each channel's error counters
// and bus state by the rules in tarn/can_adapter.h, and the observer must
// see exactly the error frames it expects.
//
// Seeded and reproducible: TARN_PROPERTY_SEED=<n> reruns one seed, and
// TARN_PROPERTY_OPS=<n> sets the operations per seed. A failure names the seed,
// the operation and the operations that led to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tarn/can_adapter.h"

namespace {

// ---- The model -------------------------------------------------------------

struct Stamped {
    // The frame as delivered, not as the sender passed it in: send() builds a fresh copy with the
    // data of a remote request left at zero.
    CanMessage message;
    // The bus time when the frame was sent. A read much later must still answer this value, not
    // the time of the read.
    std::uint64_t time_us;
};

// The order matters: the model combines states with std::max, so each state must rank above the
// milder ones before it.
enum class State { active, warning, passive, off };

// What the model knows of one channel. A successful initialise replaces the whole struct, so
// filter, queue, counters and the last state told start again from these defaults.
struct ModelChannel {
    bool initialised = false;
    bool extended_ids = false;
    // 2 lets every frame through. 0 takes 11-bit frames and 1 takes 29-bit frames, in both cases
    // with identifiers from..to, ends included.
    std::int32_t filter_mode = 2;
    // 64 bits wide, so that comparing them with the unsigned 32-bit identifier in send() goes by
    // value, with no sign conversion.
    std::int64_t from = 0, to = 0;
    std::deque<Stamped> queue;
    // Set when a full queue loses a frame. status() reports it once and clears it, and reset()
    // clears it too; reading the queue does not.
    bool overrun = false;
    int tx_errors = 0;
    int rx_errors = 0;
    State told = State::active;  // the state of the last error frame about it
};

// One entry of the schedule. Whether it is active is worked out when the schedule is set and at
// each bus time, then stays fixed until the next of these, so an operation in between sees a
// steady set of faults.
struct ModelFault {
    TarnCanFault fault;
    bool active = false;
    // Starts at zero with each new schedule. effects_agree() compares it with the library's own
    // counts.
    TarnCanFaultEffect effect{};
};

// A frame as the bus observer saw it cross.
struct Crossing {
    std::int32_t channel;
    CanMessage frame;
    std::uint64_t time_us;
};

bool valid_bitrate(std::int32_t r) {
    static const std::int32_t rates[] = {10, 20, 50, 100, 125, 250, 500, 800, 1000};
    for (std::int32_t x : rates)
        if (x == r) return true;
    return false;
}

// The channels and identifier limits are the interface's own.
std::int64_t max_id(bool extended) { return tarn::can_max_id(extended); }

class Model {
public:
    // Null for a handle outside the channels. Methods that dereference the result at once rely on
    // the handle having been checked, or on a loop over 81 to 88.
    ModelChannel* channel(std::int32_t h) {
        const int index = tarn::can_channel_index(h);
        return index < 0 ? nullptr : &channels_[static_cast<std::size_t>(index)];
    }

    // The word every operation but initialise answers for a handle that is
    // unknown or not initialised; 0 when the operation may go on.
    CanStatus gate(std::int32_t h) {
        // An unknown handle is told apart from a closed channel, and that test must come first
        // because the second one dereferences the pointer.
        const ModelChannel* c = channel(h);
        if (c == nullptr) return CAN_ILLEGAL_CHANNEL;
        if (!c->initialised) return CAN_NOT_INITIALISED;
        return CAN_OK;
    }

    // The order of the checks decides the answer when several things are wrong: an open channel
    // given a bad bit rate answers CAN_ALREADY_INITIALISED. Every refusal leaves the channel as it
    // was.
    CanStatus initialise(std::int32_t h, std::int32_t rate, std::int32_t mode) {
        ModelChannel* c = channel(h);
        if (c == nullptr) return CAN_ILLEGAL_CHANNEL;
        if (c->initialised) return CAN_ALREADY_INITIALISED;
        if (!valid_bitrate(rate) || (mode != 0 && mode != 1)) return CAN_BAD_PARAMETER;
        *c = ModelChannel{};
        c->initialised = true;
        c->extended_ids = mode == 1;
        // A fresh channel counts as told "active". If a fault already imposes a worse state, the
        // observer must see the error frame for it during this very call.
        tell(h);
        return CAN_OK;
    }

    // ---- Faults ----

    // The least state the active faults impose on h.
    State scripted(std::int32_t h) const {
        // Overlapping faults give the worst of their states, whatever their order in the schedule:
        // off is the highest value, so a later std::max cannot lower it again.
        State s = State::active;
        for (const ModelFault& f : faults) {
            if (!f.active || f.fault.channel != h) continue;
            if (f.fault.kind == TARN_CAN_FAULT_BUS_OFF) s = State::off;
            if (f.fault.kind == TARN_CAN_FAULT_ERROR_PASSIVE) s = std::max(s, State::passive);
            if (f.fault.kind == TARN_CAN_FAULT_WARNING) s = std::max(s, State::warning);
        }
        return s;
    }
    bool off(std::int32_t h) const { return scripted(h) == State::off; }
    bool active_kind(std::int32_t h, std::int32_t kind) const {
        for (const ModelFault& f : faults)
            if (f.active && f.fault.channel == h && f.fault.kind == kind) return true;
        return false;
    }
    // The worse of what the counters say and what the faults impose. Counters alone reach passive
    // at most; bus-off comes from a fault only. Example: counters 104 and 8 give warning, and an
    // active passive fault raises that to passive.
    State state(std::int32_t h) {
        const ModelChannel& c = *channel(h);
        const int worst = std::max(c.tx_errors, c.rx_errors);
        const State counted = worst >= 128 ? State::passive : worst >= 96 ? State::warning : State::active;
        return std::max(counted, scripted(h));
    }

    static CanMessage error(std::uint32_t error_class) {
        CanMessage m{};
        m.id = error_class;
        m.type = CAN_TYPE_STATUS;
        m.length = 8;
        return m;
    }
    // The casts lose nothing: the receive counter is capped at 255, and the transmit counter grows
    // by 8 only from below 128, so it stays at 135 or less.
    static CanMessage error_with_counters(std::uint32_t error_class, const ModelChannel& c) {
        CanMessage m = error(error_class | tarn::can_error::counters);
        m.data[6] = static_cast<std::uint8_t>(c.tx_errors);
        m.data[7] = static_cast<std::uint8_t>(c.rx_errors);
        return m;
    }

    // The controller's error frames for h's change of state, if any.
    void tell(std::int32_t h) {
        namespace e = tarn::can_error;
        ModelChannel& c = *channel(h);
        // A closed channel reports nothing and keeps its told state.
        if (!c.initialised) return;
        const State now = state(h);
        const State before = c.told;
        if (now == before) return;
        // Stored before any return below, so that each change is reported once and later calls
        // stay silent until the state differs again.
        c.told = now;
        // Going off takes one frame without counters. Leaving it gives a restarted frame, then a
        // controller frame only if the new state is still warning or passive.
        if (now == State::off) return crossings.push_back({h, error(e::bus_off), time_us});
        if (before == State::off) crossings.push_back({h, error(e::restarted), time_us});
        if (now == State::active && before == State::off) return;
        // Each side, transmit and receive, in the new state by its counter
        // or by a fault's imposing it names itself.
        CanMessage m = error_with_counters(e::controller, c);
        // A fault's state applies to both sides, a counter only to its own. Example: transmit 104
        // and receive 8 without faults name the transmit side alone; with an active warning fault
        // both are named. With transmit at 128 and that warning fault, the state is passive and
        // again only the transmit side is named.
        const auto side = [&](int counter) {
            return std::max(counter >= 128 ? State::passive : counter >= 96 ? State::warning : State::active,
                            scripted(h));
        };
        if (now == State::active) m.data[1] = e::active;
        if (now == State::warning) {
            if (side(c.tx_errors) == now) m.data[1] |= e::tx_warning;
            if (side(c.rx_errors) == now) m.data[1] |= e::rx_warning;
        }
        if (now == State::passive) {
            if (side(c.tx_errors) == now) m.data[1] |= e::tx_passive;
            if (side(c.rx_errors) == now) m.data[1] |= e::rx_passive;
        }
        crossings.push_back({h, m, time_us});
    }
    // Goes in rising channel order. The crossings are compared by position, so when one event
    // changes several channels, the library must report them in this order too.
    void tell_all() {
        for (std::int32_t h = 81; h <= 88; ++h) tell(h);
    }

    // The faults at the bus time; at a new bus time (tick) their error frames too.
    void apply_faults(bool tick) {
        std::array<bool, 8> was_off{};
        // Taken before the active flags change, because off() is worked out from those flags.
        // Afterwards there would be no way to tell which channels have just come back.
        for (std::int32_t h = 81; h <= 88; ++h) was_off[static_cast<std::size_t>(h - 81)] = off(h);
        for (ModelFault& f : faults) {
            // The start is included and the end is not: a fault from 1000 to 1001 is active at
            // 1000 only. Time moves in jumps, so a short fault lying between two bus times never
            // becomes active and its counts stay at zero.
            f.active = f.fault.from_us <= time_us && time_us < f.fault.until_us;
            if (f.active && tick) ++f.effect.times_active;
        }
        for (std::int32_t h = 81; h <= 88; ++h)
            if (was_off[static_cast<std::size_t>(h - 81)] && !off(h)) {
                // A channel that comes back from bus-off starts with clean counters. This must
                // come before tell_all(), or old counts could show up as a warning or passive
                // state right after the restart.
                channel(h)->tx_errors = 0;
                channel(h)->rx_errors = 0;
            }
        tell_all();
        if (!tick) return;
        // Runs after the state changes have been told, and in schedule order, so the expected
        // crossings have a definite sequence. Each active fault of this kind sends one frame per
        // tick, even from a closed channel, but none while its channel is off.
        for (ModelFault& f : faults)
            if (f.active && f.fault.kind == TARN_CAN_FAULT_ERROR_FRAMES && !off(f.fault.channel)) {
                ++f.effect.frames;
                error_on_bus(f.fault.channel, error(tarn::can_error::bus_error));
            }
    }

    void error_on_bus(std::int32_t h, const CanMessage& e) {
        // The error frame itself comes first; the state changes it causes in the receivers follow
        // from tell_all().
        crossings.push_back({h, e, time_us});
        for (std::int32_t r = 81; r <= 88; ++r) {
            ModelChannel& c = *channel(r);
            // Every other open channel that is not off counts 8 for the error, while the channel
            // it came from counts nothing. Twelve such frames take a receive counter from 0 to 96,
            // which is warning; sixteen take it to 128, which is passive.
            if (r != h && c.initialised && !off(r)) c.rx_errors = std::min(c.rx_errors + 8, 255);
        }
        tell_all();
    }

    static bool valid(const TarnCanFault& f) {
        // The window must not be empty, so an end equal to the start is refused.
        if (f.channel < 81 || f.channel > 88 || f.kind < 1 || f.kind > 6 || f.until_us <= f.from_us) return false;
        if (f.kind != TARN_CAN_FAULT_DROP) return f.rate == 0.0 && f.nth == 0;
        // A drop fault goes by nth or by rate, not both. Leaving both at zero is accepted and
        // loses nothing. For the other kinds both must be zero.
        return f.nth != 0 ? f.rate == 0.0 : f.rate >= 0.0 && f.rate <= 1.0;
    }

    CanStatus set_faults(const std::vector<TarnCanFault>& schedule) {
        if (schedule.size() > TARN_CAN_MAX_FAULTS) return CAN_BAD_PARAMETER;
        // The whole schedule is checked before anything changes, so one bad entry refuses all of
        // it and leaves the old faults running with their counts.
        for (const auto& f : schedule)
            if (!valid(f)) return CAN_BAD_PARAMETER;
        std::array<bool, 8> was_off{};
        for (std::int32_t h = 81; h <= 88; ++h) was_off[static_cast<std::size_t>(h - 81)] = off(h);
        faults.clear();
        // Faults whose window covers the present act at once, but times_active stays 0 and error
        // frames wait until the next tick in apply_faults().
        for (const auto& f : schedule) faults.push_back({f, f.from_us <= time_us && time_us < f.until_us, {}});
        for (std::int32_t h = 81; h <= 88; ++h)
            if (was_off[static_cast<std::size_t>(h - 81)] && !off(h)) {
                channel(h)->tx_errors = 0;
                channel(h)->rx_errors = 0;
            }
        tell_all();
        return CAN_OK;
    }

    // Overlapping faults of one kind each count the same frame, so two bus-off faults on a channel
    // both go up by one for a single refused write.
    void count(std::int32_t h, std::int32_t kind) {
        for (ModelFault& f : faults)
            if (f.active && f.fault.channel == h && f.fault.kind == kind) ++f.effect.frames;
    }
    // Every active drop fault on h counts the frame; true when one loses it.
    // Drop by rate is used here with rates 0 and 1 only: the draws are the
    // unit tests' to check.
    bool dropped(std::int32_t h) {
        bool lost = false;
        // No early return once a frame is lost: later drop faults must still count it. With nth 2
        // and nth 3 together, the sixth frame is lost once, yet adds one to the frames of both.
        for (ModelFault& f : faults) {
            if (!f.active || f.fault.channel != h || f.fault.kind != TARN_CAN_FAULT_DROP) continue;
            ++f.effect.counted;
            if (f.fault.nth != 0 ? f.effect.counted % f.fault.nth == 0 : f.fault.rate == 1.0) {
                ++f.effect.frames;
                lost = true;
            }
        }
        return lost;
    }

    CanStatus inject_error(std::int32_t h, const CanMessage* m) {
        // The channel need not be initialised, since the error may come from another node. With
        // several faults in the arguments, the first test that fails gives the answer.
        if (channel(h) == nullptr) return CAN_ILLEGAL_CHANNEL;
        if (m == nullptr) return CAN_BAD_PARAMETER;
        if (m->type != CAN_TYPE_STATUS) return CAN_BAD_TYPE;
        if (m->id > 0x1FFFFFFF) return CAN_BAD_ID;
        if (m->length > 8) return CAN_BAD_LENGTH;
        if (off(h)) {
            count(h, TARN_CAN_FAULT_BUS_OFF);
            return CAN_BUS_OFF;
        }
        CanMessage e{};
        e.id = m->id;
        e.type = CAN_TYPE_STATUS;
        e.length = m->length;
        // Only the bytes within the length are taken over and the rest stay zero, unlike send(),
        // which copies all eight. The observer comparison looks at all eight bytes, so the
        // difference shows.
        std::memcpy(e.data, m->data, m->length);
        error_on_bus(h, e);
        return CAN_OK;
    }

    CanStatus reset(std::int32_t h) {
        if (const CanStatus s = gate(h)) return s;
        // Empties the queue and forgets the overrun. The filter, the identifier mode and the error
        // counters stay.
        channel(h)->queue.clear();
        channel(h)->overrun = false;
        return CAN_OK;
    }

    CanStatus status(std::int32_t h) {
        if (const CanStatus s = gate(h)) return s;
        ModelChannel& c = *channel(h);
        CanStatus s = CAN_OK;
        if (c.overrun) s |= CAN_OVERRUN;
        if (!c.queue.empty()) s |= CAN_RX_PENDING;
        // Asking clears the overrun, so a second status straight after no longer shows it. Pending
        // frames and the bus state are reported without being changed.
        c.overrun = false;
        const State st = state(h);
        if (st == State::warning) s |= CAN_BUS_WARNING;
        if (st == State::passive) s |= CAN_BUS_PASSIVE;
        if (st == State::off) s |= CAN_BUS_OFF;
        return s;
    }

    // The frame taken, when the answer says one was.
    CanStatus read(std::int32_t h, bool record, Stamped& taken) {
        if (const CanStatus s = gate(h)) return s;
        // A missing record is refused before the queue is looked at, so no frame is taken and the
        // next good read still gets it.
        if (!record) return CAN_BAD_PARAMETER;
        ModelChannel& c = *channel(h);
        if (c.queue.empty()) return CAN_RX_EMPTY;
        taken = c.queue.front();
        c.queue.pop_front();
        // The answer speaks of the queue after the frame was taken. With two frames queued, three
        // reads answer CAN_RX_PENDING, CAN_OK and CAN_RX_EMPTY.
        return c.queue.empty() ? CAN_OK : CAN_RX_PENDING;
    }

    CanStatus write(std::int32_t h, const CanMessage* m) {
        if (const CanStatus s = gate(h)) return s;
        if (m == nullptr) return CAN_BAD_PARAMETER;
        return send(h, *m, channel(h)->extended_ids);
    }

    // As from channel h: as its write when it is initialised, otherwise as
    // from another node on the bus, which may send 29-bit frames.
    CanStatus inject(std::int32_t h, const CanMessage* m) {
        const ModelChannel* c = channel(h);
        if (c == nullptr) return CAN_ILLEGAL_CHANNEL;
        if (m == nullptr) return CAN_BAD_PARAMETER;
        return send(h, *m, c->initialised ? c->extended_ids : true);
    }

    CanStatus send(std::int32_t h, const CanMessage& frame, bool sender_extended) {
        const CanMessage* m = &frame;
        // Bit 0 of the type marks a remote request and bit 1 a 29-bit identifier, so 0 to 3 are
        // the valid values. All argument checks come before the faults: a malformed frame is
        // refused without any fault counting it.
        if (m->type > 3) return CAN_BAD_TYPE;
        const bool extended = (m->type & 2) != 0;
        if (extended && !sender_extended) return CAN_BAD_TYPE;
        if (m->length > 8) return CAN_BAD_LENGTH;
        if (m->id > max_id(extended)) return CAN_BAD_ID;

        // The faults are asked in a fixed order: bus-off, then drop, then no acknowledgement. A
        // frame stopped by one does not reach the counts of the next.
        if (off(h)) {
            count(h, TARN_CAN_FAULT_BUS_OFF);
            return CAN_BUS_OFF;
        }
        // The sender is told CAN_OK although the frame is gone. Nothing crosses the bus and no
        // error counter moves, so only the fault's own counts show the loss.
        if (dropped(h)) return CAN_OK;
        ModelChannel& sender = *channel(h);
        if (active_kind(h, TARN_CAN_FAULT_NO_ACK)) {
            count(h, TARN_CAN_FAULT_NO_ACK);
            if (sender.initialised) {
                // Growth stops once the counter is at 128 or more: 120 goes to 128 and stays there
                // under further failures. A missing acknowledgement alone therefore brings a
                // channel to passive, not to bus-off.
                if (sender.tx_errors < 128) sender.tx_errors += 8;
                // Pushed after the counter has grown, so the frame carries the new value, and
                // before tell_all(), so a change of state follows its cause.
                crossings.push_back({h, error_with_counters(tarn::can_error::no_ack, sender), time_us});
                tell_all();
            }
            return CAN_TX_NO_ACK;
        }

        // Built field by field from zero, so nothing else in the caller's record reaches a
        // receiver or the observer. The length of a remote request is kept even though its data is
        // not.
        CanMessage delivered{};
        delivered.id = m->id;
        delivered.type = m->type;
        delivered.length = m->length;
        if ((m->type & 1) == 0) std::memcpy(delivered.data, m->data, 8);  // a remote request carries no data
        for (std::int32_t r = CAN_FIRST_CHANNEL; r < CAN_FIRST_CHANNEL + CAN_CHANNELS; ++r) {
            ModelChannel& c = *channel(r);
            if (r == h || !c.initialised || off(r)) continue;
            // Comes before the identifier mode, the filter and the queue are looked at: a channel
            // on the bus recovers by one for each good frame, even one it does not keep.
            if (c.rx_errors > 0) --c.rx_errors;
            if (extended && !c.extended_ids) continue;
            if (c.filter_mode != 2) {
                // A filter for one identifier length shuts out the other entirely. A channel
                // opened for 11-bit identifiers with a mode 1 filter thus receives nothing: the
                // line above stops the long frames and this one the short.
                if (extended != (c.filter_mode == 1)) continue;
                if (m->id < c.from || m->id > c.to) continue;
            }
            // A full queue keeps its older frames and loses the new one. The loss is per receiver:
            // others with room still get the frame, and the sender is still answered CAN_OK.
            if (c.queue.size() == CAN_RX_QUEUE_DEPTH) {
                c.overrun = true;
                ++frames_lost;
                continue;
            }
            c.queue.push_back({delivered, time_us});
            ++frames_queued;
        }
        // One down for a frame sent against 8 up for one not acknowledged, so a single failure
        // from zero takes eight good frames to work off.
        if (sender.initialised && sender.tx_errors > 0) --sender.tx_errors;
        // The frame crosses even when no channel took it. It goes in before tell_all(), because a
        // recovering counter may change a state and that error frame comes after.
        crossings.push_back({h, delivered, time_us});
        tell_all();
        return CAN_OK;
    }

    CanStatus filter(std::int32_t h, std::int32_t from, std::int32_t to, std::int32_t mode) {
        if (const CanStatus s = gate(h)) return s;
        ModelChannel& c = *channel(h);
        // Mode 2 ignores the bounds altogether, so even reversed or negative ones are accepted.
        if (mode == 2) {
            c.filter_mode = 2;
            return CAN_OK;
        }
        if (mode != 0 && mode != 1) return CAN_BAD_FILTER;
        // A refused filter leaves the former one in force. An accepted one affects frames sent
        // from then on; those already queued stay.
        if (from < 0 || to < 0 || from > to || to > max_id(mode == 1)) return CAN_BAD_FILTER;
        c.filter_mode = mode;
        c.from = from;
        c.to = to;
        return CAN_OK;
    }

    std::array<ModelChannel, CAN_CHANNELS> channels_{};
    std::uint64_t time_us = 0;
    std::vector<ModelFault> faults;
    std::deque<Crossing> crossings;  // expected at the observer, not yet seen
    // Counted once per receiver, so one write may add several. Both totals survive a restart of
    // the library and cover the whole run.
    std::uint64_t frames_queued = 0;
    std::uint64_t frames_lost = 0;
};

// ---- Random arguments --------------------------------------------------------

class Arguments {
public:
    explicit Arguments(std::uint64_t seed) : rng_(seed) {}

    // The standard fixes the output of mt19937_64, so a plain remainder gives the same numbers
    // with every standard library, which its distribution classes do not promise. All draws share
    // this one engine: adding, removing or reordering one changes everything a seed does after it.
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
    bool chance(std::uint32_t percent) { return below(100) < percent; }
    std::int32_t any_int() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(rng_())); }

    // Mostly four busy channels, then the quiet ones, then no channel at all.
    std::int32_t handle() {
        const std::uint32_t r = below(100);
        if (r < 80) return 81 + static_cast<std::int32_t>(below(4));
        if (r < 95) return 85 + static_cast<std::int32_t>(below(4));
        static const std::int32_t illegal[] = {0, 80, 89, -1, -81, INT32_MIN, INT32_MAX};
        return illegal[below(7)];
    }
    std::int32_t bitrate() {
        static const std::int32_t rates[] = {10, 20, 50, 100, 125, 250, 500, 800, 1000};
        if (chance(85)) return rates[below(9)];
        static const std::int32_t bad[] = {0, 1, 333, 1001, -500, INT32_MIN};
        return chance(50) ? bad[below(6)] : any_int();
    }
    std::int32_t id_mode() {
        if (chance(90)) return static_cast<std::int32_t>(below(2));
        static const std::int32_t bad[] = {2, 3, -1, INT32_MIN};
        return bad[below(4)];
    }
    std::uint32_t identifier() {
        switch (below(6)) {
            case 0: return below(0x800);
            // Gives 0x7F8 to 0x807, eight identifiers on each side of the limit. The 29-bit case
            // below is split the same way.
            case 1: return 0x7F8 + below(16);             // across the 11-bit limit
            case 2: return below(0x20000000);
            case 3: return 0x1FFFFFF8u + below(16);       // across the 29-bit limit
            case 4: return static_cast<std::uint32_t>(rng_());
            default: return 0x100 + below(0x100);         // a band filters often pick
        }
    }
    std::uint8_t type() {
        if (chance(92)) return static_cast<std::uint8_t>(below(4));
        static const std::uint8_t bad[] = {4, 5, 0x80, 0x81, 0xFF};
        return bad[below(5)];
    }
    // Mostly 0 to 8; otherwise 9 to 255, the whole invalid range of the byte.
    std::uint8_t length() { return static_cast<std::uint8_t>(chance(92) ? below(9) : 9 + below(247)); }
    std::int32_t filter_mode() {
        if (chance(90)) return static_cast<std::int32_t>(below(3));
        static const std::int32_t bad[] = {3, -1, 7, INT32_MIN};
        return bad[below(4)];
    }
    // A fault starting within a second of now and lasting up to two (or to
    // the end), mostly on the busy channels; now and then a bad one.
    TarnCanFault fault(std::uint64_t now_us) {
        TarnCanFault f{};
        f.channel = chance(80) ? 81 + static_cast<std::int32_t>(below(4)) : 85 + static_cast<std::int32_t>(below(4));
        f.kind = 1 + static_cast<std::int32_t>(below(6));
        // Three in ten start at the present time, so they act as soon as the schedule is set
        // rather than at a later tick.
        f.from_us = now_us + (chance(30) ? 0 : below(1'000'000));
        // The added 1 keeps the window from being empty, which would make a fault meant to be good
        // invalid.
        f.until_us = chance(10) ? TARN_CAN_FAULT_FOREVER : f.from_us + 1 + below(2'000'000);
        if (f.kind == TARN_CAN_FAULT_DROP) {
            if (chance(70)) f.nth = 1 + below(5);
            else f.rate = chance(80) ? 1.0 : 0.0;
        }
        // Each case breaks one rule of Model::valid() by the smallest step where there is one: a
        // channel or kind just outside its range, an end equal to the start. One such entry must
        // get the whole schedule refused.
        if (chance(3)) {
            switch (below(4)) {
                case 0: f.channel = chance(50) ? 80 : 89; break;
                case 1: f.kind = chance(50) ? 0 : 7; break;
                case 2: f.until_us = f.from_us; break;
                default:  // a drop fault with a rate above 1, or with both
                    f.kind = TARN_CAN_FAULT_DROP;
                    // The rate of 0.5 comes with nth 2 and is refused for that reason, so the
                    // model never has to predict a random drop.
                    f.rate = chance(50) ? 1.5 : 0.5;
                    f.nth = f.rate > 1.0 ? 0 : 2;
                    break;
            }
        }
        return f;
    }

    // The range 0x100 to 0x1FF is the band identifier() favours, so that filters and frames meet
    // often enough for both passing and blocking to be tried.
    std::int32_t bound(std::int32_t mode) {
        const std::uint32_t r = below(10);
        if (r == 0) return -1 - static_cast<std::int32_t>(below(3));
        if (r == 1) return any_int();
        if (r == 2) return mode == 1 ? 0x1FFFFFFF + static_cast<std::int32_t>(below(3)) : 0x7FF + static_cast<std::int32_t>(below(3));
        if (r < 6) return 0x100 + static_cast<std::int32_t>(below(0x100));
        return static_cast<std::int32_t>(below(mode == 1 ? 0x20000000u : 0x800u));
    }

private:
    std::mt19937_64 rng_;
};

// ---- The run ----------------------------------------------------------------

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    // An unset or empty variable gives the fallback. Base 0 lets the value be written in decimal,
    // in hexadecimal with 0x or in octal with a leading 0.
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

std::string describe(const CanMessage& m) {
    std::string s = "{id " + hex(m.id) + ", type " + std::to_string(m.type) + ", length " + std::to_string(m.length) +
                    ", data";
    for (std::uint8_t b : m.data) s += " " + std::to_string(b);
    return s + "}";
}

bool same_frame(const CanMessage& a, const CanMessage& b) {
    // Compares the four fields by name, and all eight data bytes whatever the length, so stray
    // bytes beyond the length count as a difference.
    return a.id == b.id && a.type == b.type && a.length == b.length && std::memcmp(a.data, b.data, 8) == 0;
}

// Runs the library and the model side by side. The library's state and its one observer belong to
// the whole process, so two sequences must not be alive at the same time.
class Sequence {
public:
    explicit Sequence(std::uint64_t seed) : seed_(seed), args_(seed) {
        // Before the observer is set, because starting afresh removes it. It also clears what an
        // earlier test left behind, to match the newly made model.
        tarn_can_reset_all();
        tarn_can_observe(&Sequence::observe, this);
    }
    // The library holds a pointer to this object as the observer's context, so it must let go
    // before the object is gone. Copying is deleted for the same reason: the pointer would still
    // lead to the first object.
    ~Sequence() { tarn_can_observe(nullptr, nullptr); }
    Sequence(const Sequence&) = delete;
    Sequence& operator=(const Sequence&) = delete;

    // One random operation; false after the first disagreement, which
    // failure() describes.
    // Phases of mostly writes and mostly reads alternate, so queues fill up,
    // overrun and empty again.
    bool step(std::uint64_t index) {
        index_ = index;
        const bool writing = (index / 2000) % 2 == 0;
        const std::uint32_t pick = args_.below(1000);
        // About one operation in 5000 restarts the library. The other draws of 0 fall through to a
        // new fault schedule.
        if (pick == 0 && args_.chance(20)) return restart();
        if (pick < 2) return schedule();
        if (pick < 12) return advance_time();
        if (pick < 20) return initialise();
        if (pick < 25) return reset();
        if (pick < 125) return status();
        if (pick < 165) return filter();
        // Writing phases read about 5 % of the time and write 72 %; reading phases read about 63 %
        // and write 17 %. All picks below 165 mean the same in both.
        if (pick < (writing ? 215 : 800)) return read();
        if (pick < (writing ? 280 : 830)) return args_.chance(5) ? inject_error() : inject();
        return write();
    }

    // Every queue read out to the end: exactly the frames the model holds,
    // never more than the depth.
    bool drain_all() {
        for (std::int32_t h = CAN_FIRST_CHANNEL; h < CAN_FIRST_CHANNEL + CAN_CHANNELS; ++h) {
            ModelChannel& c = *model_.channel(h);
            if (!c.initialised) continue;
            std::size_t taken = 0;
            CanMessage got{};
            CanStatus s = CAN_RX_PENDING;
            // The bound lets one frame more than the depth be taken before giving up, so a library
            // that never answers empty cannot hold the test here.
            while (taken <= CAN_RX_QUEUE_DEPTH) {
                s = can_read(h, &got, nullptr);
                if (s == CAN_RX_EMPTY) break;
                if (c.queue.empty()) return fail("drain " + std::to_string(h) + ": a frame the model does not hold");
                if (!same_frame(got, c.queue.front().message))
                    return fail("drain " + std::to_string(h) + ": read " + describe(got) + ", expected " +
                                describe(c.queue.front().message));
                // Taken from the model's queue directly, so these reads appear neither in the
                // history nor in the counts of answers seen.
                c.queue.pop_front();
                ++taken;
            }
            if (taken > CAN_RX_QUEUE_DEPTH) return fail("drain " + std::to_string(h) + ": more frames than the depth");
            if (!c.queue.empty())
                return fail("drain " + std::to_string(h) + ": " + std::to_string(c.queue.size()) + " frames lost");
        }
        return effects_agree();
    }

    std::string failure() const {
        std::string s = "seed " + std::to_string(seed_) + " (TARN_PROPERTY_SEED=" + std::to_string(seed_) +
                        "), operation " + std::to_string(index_) + ": " + failure_ + "\nlast operations:\n";
        for (const auto& line : history_) s += "  " + line + "\n";
        return s;
    }

    const Model& model() const { return model_; }
    std::map<std::string, std::uint64_t> seen;  // "operation -> status word" counts

private:
    static void observe(void* context, std::int32_t channel, const CanMessage* frame, std::uint64_t time_us) {
        // The frame is copied during the callback, so nothing depends on the pointer staying valid
        // after it returns.
        static_cast<Sequence*>(context)->seen_crossing.push_back({channel, *frame, time_us});
    }

    // The frames that crossed the bus during the last operation, against
    // those the model expects to have crossed.
    bool crossings_agree(const std::string& call) {
        const auto text = [](const Crossing& c) {
            return "from " + std::to_string(c.channel) + " at " + std::to_string(c.time_us) + " us " + describe(c.frame);
        };
        std::string difference;
        auto& expected = model_.crossings;
        // The count is compared first, which keeps the loop below within both lists.
        if (seen_crossing.size() != expected.size()) {
            difference = "the observer saw " + std::to_string(seen_crossing.size()) + " frames cross, expected " +
                         std::to_string(expected.size());
        } else {
            for (std::size_t i = 0; i < expected.size() && difference.empty(); ++i) {
                const Crossing& a = seen_crossing[i];
                const Crossing& b = expected[i];
                if (a.channel != b.channel || a.time_us != b.time_us || !same_frame(a.frame, b.frame))
                    difference = "the observer saw " + text(a) + ", expected " + text(b);
            }
        }
        // Cleared whatever the result, so the next operation starts from nothing. Operations that
        // expect no crossing, such as read and status, do not call this; a stray frame from one of
        // them shows at the next call.
        seen_crossing.clear();
        expected.clear();
        if (!difference.empty()) return fail(call + ": " + difference);
        return true;
    }

    // What each fault of the schedule did, against the model.
    bool effects_agree() {
        const auto& faults = model_.faults;
        // One element more than the schedule has, so that the second request below has room even
        // if the library wrongly fills it, and the pointer is valid for an empty schedule.
        std::vector<TarnCanFaultEffect> got(faults.size() + 1);
        const auto n = static_cast<std::int32_t>(faults.size());
        if (tarn_can_fault_effects(got.data(), n) != CAN_OK) return fail("fault effects of " + std::to_string(n));
        if (tarn_can_fault_effects(got.data(), n + 1) != CAN_BAD_PARAMETER)
            return fail("fault effects beyond the schedule answered");
        for (std::size_t i = 0; i < faults.size(); ++i) {
            const TarnCanFaultEffect& a = got[i];
            const TarnCanFaultEffect& b = faults[i].effect;
            if (a.times_active != b.times_active || a.frames != b.frames || a.counted != b.counted)
                return fail("fault " + std::to_string(i) + " (kind " + std::to_string(faults[i].fault.kind) +
                            " on " + std::to_string(faults[i].fault.channel) + "): effects " +
                            std::to_string(a.times_active) + "/" + std::to_string(a.frames) + "/" +
                            std::to_string(a.counted) + ", expected " + std::to_string(b.times_active) + "/" +
                            std::to_string(b.frames) + "/" + std::to_string(b.counted));
        }
        return true;
    }

    bool fail(std::string what) {
        failure_ = std::move(what);
        return false;
    }
    // The caller passes both answers, so library and model have each run once by now. Their order
    // does not matter, as neither looks at the other.
    bool check(const std::string& call, CanStatus got, CanStatus expected) {
        // Added before the comparison, so the operation that fails is the last line of the
        // history.
        history_.push_back(call + " -> " + hex(got));
        if (history_.size() > 24) history_.pop_front();
        // The arguments are cut off at the bracket: "write(81, ...)" answering 0 counts under
        // "write -> 0x0", the form the test looks up at the end.
        ++seen[call.substr(0, call.find('(')) + " -> " + hex(got)];
        if (got != expected) return fail(call + " answered " + hex(got) + ", expected " + hex(expected));
        return true;
    }

    // The library as just loaded, every channel closed and the time 0 (the
    // stand-in's extra), so channels are initialised again, with other
    // settings. It removes the observer too.
    bool restart() {
        tarn_can_reset_all();
        tarn_can_observe(&Sequence::observe, this);
        // Only channels, time and faults go back to the start. The totals of queued and lost
        // frames stay, since the test judges the whole run by them.
        model_.channels_ = {};
        model_.time_us = 0;
        model_.faults.clear();
        history_.push_back("tarn_can_reset_all()");
        return true;
    }

    // The bus time moves on, by up to a step of 0.02 s; never back. The
    // faults take effect.
    bool advance_time() {
        // The model's time must move before apply_faults(), which uses it both to find the active
        // faults and to stamp the frames they cause.
        model_.time_us += args_.below(20001);
        tarn_can_set_time(model_.time_us);
        model_.apply_faults(true);
        const std::string call = "tarn_can_set_time(" + std::to_string(model_.time_us) + ")";
        history_.push_back(call);
        return crossings_agree(call);
    }

    // A new fault schedule, after checking what the old one did.
    bool schedule() {
        // Has to come before the new schedule is set, as that discards the old faults and their
        // counts on both sides.
        if (!effects_agree()) return false;
        std::vector<TarnCanFault> faults;
        // One schedule in five is empty and ends all faults, which also brings channels back from
        // bus-off in the middle of a run.
        const std::uint32_t n = args_.chance(20) ? 0 : 1 + args_.below(6);
        for (std::uint32_t i = 0; i < n; ++i) faults.push_back(args_.fault(model_.time_us));
        std::string call = "tarn_can_set_faults(";
        for (const auto& f : faults)
            call += "{" + std::to_string(f.channel) + " kind " + std::to_string(f.kind) + " " + std::to_string(f.from_us) +
                    ".." + std::to_string(f.until_us) + " nth " + std::to_string(f.nth) + " rate " +
                    std::to_string(f.rate) + "}";
        call += ")";
        // The crossings are compared only when the answers agree. A new schedule can cause some at
        // once, when it takes a channel off the bus or lets it back.
        return check(call, tarn_can_set_faults(faults.data(), static_cast<std::int32_t>(n)), model_.set_faults(faults)) &&
               crossings_agree(call);
    }

    bool inject_error() {
        const std::int32_t h = args_.handle();
        CanMessage m{};
        m.id = args_.chance(95) ? args_.below(0x400) : args_.identifier();
        m.type = args_.chance(95) ? CAN_TYPE_STATUS : args_.type();
        m.length = args_.chance(90) ? 8 : args_.length();
        // All eight bytes are filled even when the length is shorter, so a library that passes on
        // bytes beyond the length is caught.
        for (auto& b : m.data) b = static_cast<std::uint8_t>(args_.below(256));
        const bool record = args_.chance(98);
        const std::string call = "tarn_can_inject_error(" + std::to_string(h) + ", " + (record ? describe(m) : "null") + ")";
        return check(call, tarn_can_inject_error(h, record ? &m : nullptr), model_.inject_error(h, record ? &m : nullptr)) &&
               crossings_agree(call);
    }

    bool initialise() {
        const std::int32_t h = args_.handle(), rate = args_.bitrate(), mode = args_.id_mode();
        // The model's initialise does not take the two reserved arguments: whatever their value,
        // the library must answer and behave as if they were not there.
        const std::int32_t reserved = args_.chance(80) ? 0 : args_.any_int();
        const auto reserved16 = static_cast<std::uint16_t>(args_.chance(80) ? 0 : args_.below(0x10000));
        const std::string call = "initialise(" + std::to_string(h) + ", " + std::to_string(rate) + ", " +
                                 std::to_string(mode) + ", " + std::to_string(reserved) + ", " +
                                 std::to_string(reserved16) + ")";
        return check(call, can_initialise(h, rate, mode, reserved, reserved16), model_.initialise(h, rate, mode)) &&
               crossings_agree(call);
    }
    bool reset() {
        const std::int32_t h = args_.handle();
        return check("reset(" + std::to_string(h) + ")", can_reset(h), model_.reset(h));
    }
    // Channel 84 is asked rarely, so its overrun often outlives the frames
    // queued before it and the status answers "overrun" on an empty queue.
    bool status() {
        std::int32_t h = args_.handle();
        if (h == 84 && !args_.chance(5)) h = 81 + static_cast<std::int32_t>(args_.below(3));
        return check("status(" + std::to_string(h) + ")", can_status(h), model_.status(h));
    }
    bool read() {
        const std::int32_t h = args_.handle();
        const bool record = args_.chance(98);
        const bool timestamp = args_.chance(30);
        CanMessage got;
        // A fixed pattern in the record and the time stamp shows whether the library wrote to
        // them. A read that yields no frame must leave both as they were.
        std::memset(&got, 0xA5, sizeof got);
        const CanMessage untouched = got;
        std::uint64_t stamp = 0xA5A5A5A5A5A5A5A5u;
        const CanStatus s = can_read(h, record ? &got : nullptr, timestamp ? &stamp : nullptr);
        Stamped expected{};
        const CanStatus e = model_.read(h, record, expected);
        const std::string call = "read(" + std::to_string(h) + (record ? ", record" : ", null") +
                                 (timestamp ? ", timestamp)" : ", null)");
        if (!check(call, s, e)) return false;
        if (e == CAN_OK || e == CAN_RX_PENDING) {
            // Adds the frame to the line check() has just written, so it must come after that call
            // and before anything else is logged.
            history_.back() += " " + describe(got);
            if (!same_frame(got, expected.message))
                return fail(call + " read " + describe(got) + ", expected " + describe(expected.message));
            if (timestamp && stamp != expected.time_us)
                return fail(call + " stamped " + std::to_string(stamp) + ", expected " + std::to_string(expected.time_us));
        } else if (std::memcmp(&got, &untouched, sizeof got) != 0 || stamp != 0xA5A5A5A5A5A5A5A5u) {
            return fail(call + " answered " + hex(s) + " but wrote the record or the timestamp");
        }
        return true;
    }
    bool write() {
        const std::int32_t h = args_.handle();
        CanMessage m{};
        m.id = args_.identifier();
        m.type = args_.type();
        m.length = args_.length();
        for (auto& b : m.data) b = static_cast<std::uint8_t>(args_.below(256));
        const bool record = args_.chance(98);
        const std::string call = "write(" + std::to_string(h) + ", " + (record ? describe(m) : "null") + ")";
        return check(call, can_write(h, record ? &m : nullptr), model_.write(h, record ? &m : nullptr)) &&
               crossings_agree(call);
    }
    bool inject() {
        const std::int32_t h = args_.handle();
        CanMessage m{};
        m.id = args_.identifier();
        m.type = args_.type();
        m.length = args_.length();
        for (auto& b : m.data) b = static_cast<std::uint8_t>(args_.below(256));
        const bool record = args_.chance(98);
        const std::string call = "tarn_can_inject(" + std::to_string(h) + ", " + (record ? describe(m) : "null") + ")";
        return check(call, tarn_can_inject(h, record ? &m : nullptr), model_.inject(h, record ? &m : nullptr)) &&
               crossings_agree(call);
    }
    bool filter() {
        const std::int32_t h = args_.handle(), mode = args_.filter_mode();
        std::int32_t from = args_.bound(mode), to = args_.bound(mode);
        // Two independent bounds are often the wrong way round. Swapping most of these gives more
        // filters that take effect, and the rest still test the refusal.
        if (from > to && args_.chance(80)) std::swap(from, to);
        const std::string call = "filter(" + std::to_string(h) + ", " + std::to_string(from) + ", " +
                                 std::to_string(to) + ", " + std::to_string(mode) + ")";
        return check(call, can_filter(h, from, to, mode), model_.filter(h, from, to, mode));
    }

    std::uint64_t seed_;
    Arguments args_;
    Model model_;
    std::uint64_t index_ = 0;
    std::string failure_;
    std::deque<std::string> history_;
    std::vector<Crossing> seen_crossing;
};

class BusProperty : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(BusProperty, AgreesWithTheModelOperationByOperation) {
    // A seed from the environment replaces the parameter in each instance, so all of them then run
    // the same sequence.
    const std::uint64_t seed = env_number("TARN_PROPERTY_SEED", GetParam());
    const std::uint64_t ops = env_number("TARN_PROPERTY_OPS", 200000);
    Sequence run(seed);
    for (std::uint64_t i = 0; i < ops; ++i) {
        ASSERT_TRUE(run.step(i)) << run.failure();
        // With the default 200000 operations this drains ten times. It checks queue contents that
        // random reads might not reach for a long time, and leaves every open queue empty in both
        // library and model.
        if (i % 20000 == 19999) {
            ASSERT_TRUE(run.drain_all()) << run.failure();
        }
    }
    // Covers the operations after the last regular drain when the number set is not a multiple of
    // 20000.
    ASSERT_TRUE(run.drain_all()) << run.failure();

    // The run went everywhere it should: frames queued and lost at full
    // queues, and every answer of every operation seen.
    EXPECT_GT(run.model().frames_queued, ops / 10);
    EXPECT_GT(run.model().frames_lost, 0u);
    // The keys are spelt as check() and hex() write them, with upper-case digits and no padding.
    // Some answers are rare, so a run of few operations may miss one and fail here although
    // library and model agree.
    for (const char* answer :
         {"initialise -> 0x0", "initialise -> 0x400", "initialise -> 0x800", "initialise -> 0x100",
          "reset -> 0x0", "reset -> 0x200", "status -> 0x0", "status -> 0x20", "status -> 0x22",
          "read -> 0x0", "read -> 0x1", "read -> 0x20", "read -> 0x800", "read -> 0x200", "write -> 0x0",
          "write -> 0x800", "write -> 0x1000", "write -> 0x2000", "write -> 0x4000", "filter -> 0x0",
          "filter -> 0x8000", "tarn_can_inject -> 0x0", "tarn_can_inject -> 0x100", "tarn_can_inject -> 0x800",
          "tarn_can_inject -> 0x1000", "tarn_can_inject -> 0x2000", "tarn_can_inject -> 0x4000",
          "write -> 0x40000", "write -> 0x80000", "tarn_can_inject -> 0x40000", "tarn_can_inject -> 0x80000",
          "status -> 0x10000", "status -> 0x20000", "status -> 0x40000", "status -> 0x10020", "status -> 0x20020",
          "tarn_can_inject_error -> 0x0", "tarn_can_inject_error -> 0x1000", "tarn_can_inject_error -> 0x40000",
          "tarn_can_set_faults -> 0x0", "tarn_can_set_faults -> 0x800"})
        EXPECT_GT(run.seen[answer], 0u) << answer;
}

// Fixed seeds, so every ordinary run repeats the same three sequences.
INSTANTIATE_TEST_SUITE_P(Seeds, BusProperty, ::testing::Values(1u, 2u, 3u));

}  // namespace
