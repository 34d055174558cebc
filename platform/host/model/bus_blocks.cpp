#include "bus_blocks.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "tarn/buslog.h"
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
        replay_.emplace(file_, start_);
        if (replay_->before_start() > 0)
            warn("replay '" + block_ + "': " + std::to_string(replay_->before_start()) + " frames of " +
                 file_.string() + " lie before its start and are not played");
    }
    bool uses_bus() const override { return true; }
    // Frames due at step 0 are played at step 1: ahead of the blocks of step 0
    // no channel is open yet, and they would reach no one.
    void before_blocks(std::int64_t k, const buslog::BusExtras* bus) override {
        if (bus == nullptr || !replay_ || k == 0) return;
        replay_->play_until(step_time_us(k), [&](const CanMessage& m) {
            const CanStatus s = bus->inject(channel_, m);
            if (s != 0 && refused_++ == 0) first_refusal_ = s;
        });
    }
    void terminate() override {
        // A channel the model opened sends under its own rules: in id mode 0
        // it refuses 29-bit frames, as it would the model's own.
        if (refused_ > 0) {
            char status[16];
            std::snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(first_refusal_));
            warn("replay '" + block_ + "': channel " + std::to_string(channel_) + " refused " +
                 std::to_string(refused_) + " of the frames of " + file_.string() + " (status " + status + " first)");
        }
        refused_ = 0;
    }

private:
    std::string block_;
    std::filesystem::path file_;
    std::int32_t channel_;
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
    if (!(channel >= CAN_FIRST_CHANNEL && channel < CAN_FIRST_CHANNEL + CAN_CHANNELS) || channel != std::floor(channel))
        p.fail("channel", "'channel' must be one of the stand-in's channels, 81 to 88");
    std::optional<std::uint64_t> start;
    if (p.has("start")) {
        const double seconds = p.number("start");
        if (!(seconds >= 0.0 && seconds < 1e12))
            p.fail("start", "'start' must be a number of seconds from 0 up");
        start = static_cast<std::uint64_t>(std::llround(seconds * 1e6));
    }
    return std::make_unique<ReplayBlock>(p.block(), p.model_directory() / file, static_cast<std::int32_t>(channel),
                                    start);
}

BusHooks::BusHooks(buslog::BusLogWriter* log, std::vector<BuiltinBlock*> on_bus,
                   const std::filesystem::path& block_dir, std::vector<std::string>& warnings)
    : on_bus_(std::move(on_bus)) {
    const bool needed = log != nullptr || !on_bus_.empty();
    needed_ = needed;
    extras_ = needed ? buslog::BusExtras::load(block_dir, why_) : buslog::BusExtras::find(why_);
    if (!extras_) {
        if (needed) warnings.push_back(why_ + "; the run goes on without bus trace and replay");
        return;
    }
    for (std::int32_t ch = 0; ch < CAN_CHANNELS; ++ch)
        extras_->channel_stats(CAN_FIRST_CHANNEL + ch, at_start_[static_cast<std::size_t>(ch)]);
    if (log != nullptr) {
        extras_->observe(&buslog::BusLogWriter::observe, log);
        observing_ = true;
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
        c.sent = end.sent - start.sent;
        c.received = end.received - start.received;
        c.refused = end.refused - start.refused;
        c.lost = end.lost - start.lost;
        if (end.id_mode >= 0 || *c.sent + *c.received + *c.refused + *c.lost > 0) summary.channels.push_back(c);
    }
}

BusHooks::~BusHooks() {
    if (observing_) extras_->observe(nullptr, nullptr);
}

}  // namespace tarn::sim
