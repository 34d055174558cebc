/*
 * Turns a model's replay settings and scripted faults into calls on the adapter library, and
 * reports afterwards what they did. make_replay checks the parameters and builds a block that does
 * its work in before_blocks, where it hands the due frames to the bus. BusHooks spans one run: its
 * constructor binds the library, records each channel's counts and installs the log observer and
 * the faults. After the steps, summarise subtracts those starting counts and note_faults reads the
 * fault effects. Both need the hooks alive, since the destructor removes the faults and the
 * observer.
 */
#include "bus_blocks.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "tarn/buslog.h"
#include "tarn/digits.h"
#include "tarn/quote.h"

namespace tarn::sim {

namespace {

class ReplayBlock final : public BuiltinBlock {
public:
    ReplayBlock(std::string block, std::filesystem::path file, std::int32_t channel, std::optional<std::uint64_t> start)
        : block_(std::move(block)), file_(std::move(file)), channel_(channel), start_(start) {}

    std::vector<int> output_widths() const override { return {}; }
    void step(std::int64_t, std::span<const std::span<double>>) override {}

    void prepare() override {
        // emplace discards any earlier schedule, so preparing again starts the file from its
        // beginning.
        replay_.emplace(file_, start_);
        if (replay_->before_start() > 0)
            warn("replay '" + block_ + "': " + std::to_string(replay_->before_start()) + " frames of " +
                 file_.string() + " lie before its start and are not played");
    }
    bool uses_bus() const override { return true; }
    std::vector<std::filesystem::path> files() const override { return {file_}; }
    // Frames due at step 0 are played at step 1: ahead of the blocks of step 0
    // no channel is open yet, and they would reach no one.
    void before_blocks(std::int64_t k, const buslog::BusExtras* bus) override {
        // bus is null when the run goes on without the extras, and replay_ is empty until prepare.
        // Returning at step 0 consumes nothing from the schedule, so the frames due then are still
        // there for step 1.
        if (bus == nullptr || !replay_ || k == 0) return;
        replay_->play_until(step_time_us(k), [&](const CanMessage& m) {
            // A scripted fault's words (bus off, not acknowledged) are that
            // fault's to note, not refusals of the replay's.
            const CanStatus s = bus->play(channel_, m);
            // The order of the tests matters: the counter sits last, so accepted frames and fault
            // statuses never reach it. It counts and picks the first refusal at once: two refusals
            // with statuses A then B leave refused_ at 2 and first_refusal_ at A.
            if (s != 0 && s != CAN_BUS_OFF && s != CAN_TX_NO_ACK && refused_++ == 0) first_refusal_ = s;
        });
    }
    void terminate() override {
        // A channel the model opened sends under its own rules: in id mode 0
        // it refuses 29-bit frames, as it would the model's own.
        if (refused_ > 0)
            warn("replay '" + block_ + "': channel " + std::to_string(channel_) + " refused " +
                 std::to_string(refused_) + " of the frames of " + file_.string() + " (status " +
                 std::string(text::HexWord(first_refusal_)) + " first)");
        // Makes a further run count from zero. first_refusal_ can stay, as the next first refusal
        // overwrites it.
        refused_ = 0;
    }

private:
    std::string block_;
    std::filesystem::path file_;
    std::int32_t channel_;
    // In microseconds; empty when the model gives no start.
    std::optional<std::uint64_t> start_;
    std::optional<buslog::ReplaySchedule> replay_;
    std::size_t refused_ = 0;
    CanStatus first_refusal_ = 0;
};

}  // namespace

std::unique_ptr<BuiltinBlock> make_replay(const Parameters& p) {
    const std::string file = p.text("file");
    if (file.empty()) p.fail("file", "'file' needs a file name");
    if (file.size() > text::max_shown_path)
        p.fail("file", "'file' is longer than " + std::to_string(text::max_shown_path) + " bytes: " + text::quote(file));
    const double channel = p.number("channel");
    // The range is tested in negated form so that NaN, which fails every comparison, is rejected
    // too. 81.5 passes the range but not the floor test. Both come before the cast to an integer
    // below.
    if (!(channel >= CAN_FIRST_CHANNEL && channel < CAN_FIRST_CHANNEL + CAN_CHANNELS) || channel != std::floor(channel))
        p.fail("channel", "'channel' must be one of the stand-in's channels, 81 to 88");
    std::optional<std::uint64_t> start;
    if (p.has("start")) {
        const double seconds = p.number("start");
        // NaN is rejected here as well. The upper limit keeps seconds * 1e6 below 1e18, which fits
        // the long long that llround returns; 1.5 becomes 1500000.
        if (!(seconds >= 0.0 && seconds < 1e12))
            p.fail("start", "'start' must be a number of seconds from 0 up, below 1000000000000");
        start = static_cast<std::uint64_t>(std::llround(seconds * 1e6));
    }
    // A relative file is taken from the model's directory; an absolute one replaces that directory
    // in the join.
    return std::make_unique<ReplayBlock>(p.block(), p.model_directory() / file, static_cast<std::int32_t>(channel),
                                    start);
}

namespace {

// A model's faults as the stand-in library takes them. A step past what the
// bus time can hold (some 585,000 years on) is taken as the end of the run.
std::vector<TarnCanFault> library_faults(const std::vector<Fault>& faults) {
    // The division rounds down, so a step up to last_step has a time of at most
    // TARN_CAN_FAULT_FOREVER - 1. FOREVER itself is kept for a fault without an end.
    constexpr std::int64_t last_step = static_cast<std::int64_t>((TARN_CAN_FAULT_FOREVER - 1) / step_time_us(1));
    const auto time = [](std::int64_t step) {
        return step <= last_step ? step_time_us(step) : TARN_CAN_FAULT_FOREVER - 1;
    };
    std::vector<TarnCanFault> out;
    for (const Fault& f : faults) {
        const std::uint64_t from = time(f.from_step);
        // Keeps the end after the start even when both steps lie past last_step: both times become
        // FOREVER - 1, and the end is then raised to FOREVER.
        const std::uint64_t until = f.until_step ? std::max(time(*f.until_step), from + 1) : TARN_CAN_FAULT_FOREVER;
        out.push_back({f.channel, f.kind, from, until, f.rate, f.nth, f.seed});
    }
    return out;
}

}  // namespace

void check_fault_extras(const Model& model, const std::filesystem::path& block_dir) {
    if (model.faults.empty()) return;
    std::string why;
    // Only a trial: the binding is dropped at once, and BusHooks makes its own for the run.
    if (!buslog::BusExtras::load(block_dir, why, "a model's faults"))
        throw ModelError(model.file, model.faults.front().line, "fault: " + why);
}

BusHooks::BusHooks(buslog::BusLogWriter* log, std::vector<BuiltinBlock*> on_bus,
                   const std::filesystem::path& block_dir, const std::vector<Fault>& faults,
                   std::vector<std::string>& warnings)
    : on_bus_(std::move(on_bus)) {
    const bool needed = log != nullptr || !on_bus_.empty() || !faults.empty();
    needed_ = needed;
    // A run that needs nothing from the bus only looks for a library already loaded, so that its
    // channels can still be summarised; it never loads one.
    extras_ = needed ? buslog::BusExtras::load(block_dir, why_) : buslog::BusExtras::find(why_);
    if (!extras_) {
        // Faults come first because a run must not go on without them, while a missing log or
        // replay costs only a warning. A run that needs neither stays silent here, and why_ is
        // kept for summarise.
        if (!faults.empty()) throw Error("the model's faults need tarn's stand-in adapter library: " + why_);
        if (needed) warnings.push_back(text::one_line(why_ + "; the run goes on without bus trace and replay"));
        return;
    }
    // The library counts from its loading, not from this run, so the counts so far are kept for
    // summarise to subtract.
    for (std::int32_t ch = 0; ch < CAN_CHANNELS; ++ch)
        extras_->channel_stats(CAN_FIRST_CHANNEL + ch, at_start_[static_cast<std::size_t>(ch)]);
    if (log != nullptr) {
        extras_->observe(&buslog::BusLogWriter::observe, log);
        observing_ = true;
    }
    if (!faults.empty()) {
        if (extras_->set_faults(library_faults(faults)) != CAN_OK)
            throw Error("the adapter library refused the model's faults");
        // Set only once the library has accepted the faults; note_faults and the destructor do
        // nothing about faults while it is zero.
        faults_ = faults.size();
    }
}

void BusHooks::summarise(RunSummary& summary, bool adapter_blocks) const {
    if (!extras_) {
        if (adapter_blocks || needed_) summary.channels_note = "Frames per channel are not known: " + why_ + ".";
        return;
    }
    for (std::int32_t ch = 0; ch < CAN_CHANNELS; ++ch) {
        const auto& start = at_start_[static_cast<std::size_t>(ch)];
        buslog::BusExtras::ChannelStats end{};
        if (extras_->channel_stats(CAN_FIRST_CHANNEL + ch, end) != CAN_OK) continue;
        ChannelSummary c;
        c.channel = CAN_FIRST_CHANNEL + ch;
        c.name = std::to_string(c.channel);
        c.bitrate_kbit = end.bitrate_kbit;
        // With 120 frames sent at the start and 450 at the end, this run sent 330. The bit rate
        // above is the final setting, not a difference.
        c.sent = end.sent - start.sent;
        c.received = end.received - start.received;
        c.refused = end.refused - start.refused;
        c.lost = end.lost - start.lost;
        // A channel with a non-negative id_mode at the end is listed even if it was quiet; another
        // only if one of its four counts moved.
        if (end.id_mode >= 0 || *c.sent + *c.received + *c.refused + *c.lost > 0) summary.channels.push_back(c);
    }
}

// Neither condition can hold without extras_, so it needs no test. The observer was given the log
// as its context, so the log must outlive these hooks.
BusHooks::~BusHooks() {
    if (faults_ > 0) extras_->set_faults({});
    if (observing_) extras_->observe(nullptr, nullptr);
}

// Effects are matched to model.faults by position, so the model must hold the same faults, in the
// same order, as those given to the constructor.
void BusHooks::note_faults(const Model& model, std::int64_t steps_run, std::vector<std::string>& notes) const {
    if (faults_ == 0) return;
    std::vector<TarnCanFaultEffect> effects(faults_);
    if (extras_->fault_effects(effects) != CAN_OK) return;
    for (std::size_t i = 0; i < faults_; ++i) {
        const Fault& f = model.faults[i];
        const TarnCanFaultEffect& e = effects[i];
        if (e.times_active == 0) {
            // The run ended before it began: a fault that says nothing would
            // read as one that did nothing.
            if (f.from_step < steps_run) continue;
            std::string why = "the run ran no step";
            if (steps_run > 0) {
                char last[32];
                // format_step_time returns a length and writes no terminator, hence the string
                // built from both. After 100 steps the last is step 99, shown as 1.98 s.
                why = "it starts after the run's last step, at " +
                      std::string(last, format_step_time(steps_run - 1, last)) + " s";
            }
            notes.push_back(ModelError(model.file, f.line, "note: " + describe_fault(f) + ": never took effect: " + why)
                                .what());
            continue;
        }
        const std::string steps = std::to_string(e.times_active) + (e.times_active == 1 ? " step" : " steps");
        const auto frames = [](std::uint64_t n, const char* what) {
            return std::to_string(n) + (n == 1 ? " frame " : " frames ") + what;
        };
        std::string effect;
        switch (f.kind) {
            case TARN_CAN_FAULT_BUS_OFF: effect = "off the bus for " + steps + ", " + frames(e.frames, "refused"); break;
            case TARN_CAN_FAULT_ERROR_PASSIVE: effect = "error passive or worse for " + steps; break;
            case TARN_CAN_FAULT_WARNING: effect = "at warning or worse for " + steps; break;
            case TARN_CAN_FAULT_NO_ACK: effect = frames(e.frames, "not acknowledged") + " in " + steps; break;
            // The plural follows the frames counted, not those lost: 1 of 40 reads "1 of 40 frames
            // lost".
            case TARN_CAN_FAULT_DROP:
                effect = std::to_string(e.frames) + " of " + frames(e.counted, "lost") + " in " + steps;
                break;
            // Any kind not named above is worded as error frames, so a new kind with another
            // effect needs its own case.
            default:
                effect = std::to_string(e.frames) + (e.frames == 1 ? " error frame" : " error frames") + " in " + steps;
                break;
        }
        // "file:line: note: ...", made one line as an error's message is.
        notes.push_back(ModelError(model.file, f.line, "note: " + describe_fault(f) + ": " + effect).what());
    }
}

}  // namespace tarn::sim
