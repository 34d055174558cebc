// The SocketCAN library's rules that need no kernel: the filter list the
// kernel gets for each of the stand-in's filters, proven exact over random
// ranges; the interfaces TARN_CAN_INTERFACES names; records and frames; error
// frames and the bus state, also as the stand-in's bus logs of the fault
// examples tell it.
//
// Seeded: TARN_SOCKETCAN_SEED=<n> reruns one seed, which a failure names.
#include <gtest/gtest.h>

#include <linux/can/error.h>
#include <linux/can/netlink.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "files.h"
#include "rules.h"
#include "text.h"

namespace {

using namespace tarn::socketcan;

// The seed is settled once per process, at the first call, so every generator in these tests
// starts from the same number and the number in a failure message is the one that was used. Text
// that is no number reads as 0 through strtoull, which is still a repeatable seed.
std::uint64_t seed() {
    static const std::uint64_t s = [] {
        const char* text = std::getenv("TARN_SOCKETCAN_SEED");
        return text != nullptr ? std::strtoull(text, nullptr, 10) : std::random_device{}();
    }();
    return s;
}

// ---- Filters --------------------------------------------------------------------

// Whether the kernel's CAN_RAW filter list passes a frame: as
// net/can/af_can.c registers each entry (an 11-bit entry's mask cut to 11
// bits and the flags) and matches it, (can_id & mask) == (entry & mask).
bool kernel_passes(const KernelFilters& filters, canid_t frame) {
    // One matching entry is enough, as the kernel delivers a frame that any filter of the list
    // takes. With the entry 0x100 and the mask 0x700 plus CAN_EFF_FLAG, frame 0x1AB gives 0x100
    // and passes; the same identifier as a 29-bit frame keeps CAN_EFF_FLAG after masking, so it
    // differs and is refused.
    for (const auto& f : filters.list()) {
        canid_t mask = f.can_mask;
        // The mask tests the format bit and the entry leaves it clear, so this entry can only
        // match 11-bit frames. CAN_RTR_FLAG survives the cut, so an entry that told data from
        // remote frames would still do so here.
        if ((mask & CAN_EFF_FLAG) != 0 && (f.can_id & CAN_EFF_FLAG) == 0)
            mask &= CAN_SFF_MASK | CAN_EFF_FLAG | CAN_RTR_FLAG;
        if ((frame & mask) == (f.can_id & mask)) return true;
    }
    // An empty list passes nothing, which is how a filter that no frame can satisfy is expressed.
    return false;
}

// The filter of every library of tarn's, the stand-in's too, and the id
// mode, for the same frame.
bool stand_in_passes(std::int32_t from, std::int32_t to, std::int32_t mode, bool extended_ids, canid_t frame) {
    // The id mode is applied before the range: a 29-bit frame on a channel that takes none is
    // refused even when its number lies within from..to.
    const bool extended = (frame & CAN_EFF_FLAG) != 0;
    if (extended && !extended_ids) return false;
    // The mask strips the format, remote and error flags, leaving the bare identifier. The remote
    // flag is not handed on, so a data frame and a remote request with one identifier get the same
    // answer.
    return tarn::can_filter_passes(from, to, mode, extended, frame & (extended ? CAN_EFF_MASK : CAN_SFF_MASK));
}

// Every kind of frame with identifier id: 11- or 29-bit, data or remote.
std::vector<canid_t> kinds(std::uint32_t id) {
    // Identifier 0x123 gives four frames, as it fits both formats; 0x800 gives two, because it
    // exists only as a 29-bit identifier.
    std::vector<canid_t> out;
    for (canid_t flags : {0u, CAN_RTR_FLAG}) {
        if (id <= CAN_SFF_MASK) out.push_back(id | flags);
        out.push_back(id | CAN_EFF_FLAG | flags);
    }
    return out;
}

// The list is the range cut into aligned power-of-two blocks, in order, that
// touch each other and cover from..to and nothing else.
void expect_blocks(const KernelFilters& filters, std::uint32_t from, std::uint32_t to, bool extended) {
    // The ASSERTs below leave only this helper, not the test that called it, so a caller still
    // goes on to its frame-by-frame comparison after a bad block.
    const std::uint64_t all = extended ? CAN_EFF_MASK : CAN_SFF_MASK;
    std::uint64_t next = from;
    for (const auto& f : filters.list()) {
        ASSERT_EQ(f.can_id & CAN_EFF_FLAG, extended ? CAN_EFF_FLAG : 0u);
        // Each entry must test the format bit, or an 11-bit range would also let in 29-bit frames
        // with matching low bits. It must leave the remote and error bits out of the test, so that
        // data and remote frames pass alike.
        ASSERT_EQ(f.can_mask & (CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG), CAN_EFF_FLAG);
        const std::uint64_t base = f.can_id & all;
        // The identifier bits the mask ignores, plus one, are the number of identifiers the entry
        // takes. For the mask 0x700 on 11 bits the ignored bits are 0x0FF, so the size is 0x100.
        const std::uint64_t size = (~f.can_mask & all) + 1;
        // A power of two shares no bit with its predecessor. A mask with a hole in it, such as
        // 0x7FD, ignores only bit 1, gives size 3, and fails here.
        ASSERT_EQ(size & (size - 1), 0u) << "mask " << std::hex << f.can_mask << " is no block";
        ASSERT_EQ(base % size, 0u) << "block at " << std::hex << base << " is not aligned";
        // Comparing with the end of the previous block catches gaps, overlaps and entries out of
        // order in one test; for the first entry, next is still from.
        ASSERT_EQ(base, next) << "gap or overlap at " << std::hex << next;
        next = base + size;
    }
    // The last block must end exactly at to. An empty list fails here too, since next is then
    // still from, which is not above to in the ranges tested.
    EXPECT_EQ(next, std::uint64_t{to} + 1);
    // The bound is 20 entries for 11 bits and 56 for 29 bits.
    EXPECT_LE(filters.count, extended ? 2 * 29 - 2 : 2 * 11 - 2);
}

TEST(SocketCanFilters, ElevenBitRangesPassExactlyTheirFramesForEveryIdentifier) {
    std::mt19937_64 random(seed());
    std::vector<std::pair<std::int32_t, std::int32_t>> ranges = {
        {0, 0}, {0, 0x7FF}, {0x7FF, 0x7FF}, {1, 0x7FE}, {0x100, 0x2FF}, {0x3FF, 0x400}, {0x123, 0x123}};
    // Two free draws are swapped into order, because a range with from above to is no valid filter
    // and would not test the cover.
    for (int i = 0; i < 200; ++i) {
        std::uint32_t a = random() % 0x800, b = random() % 0x800;
        if (a > b) std::swap(a, b);
        ranges.emplace_back(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b));
    }
    // The 11-bit space is small enough to try whole: 2048 identifiers in four kinds make 8192
    // frames for each range and id mode. The 29-bit kinds of the same numbers are included, so an
    // entry that forgot the format bit would show up.
    for (const auto& [from, to] : ranges) {
        for (const bool extended_ids : {false, true}) {
            const KernelFilters filters = kernel_filters(from, to, 0, extended_ids);
            SCOPED_TRACE("seed " + std::to_string(seed()) + ", mode 0, " + std::to_string(from) + ".." +
                         std::to_string(to) + (extended_ids ? ", id mode 1" : ", id mode 0"));
            expect_blocks(filters, static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to), false);
            for (std::uint32_t id = 0; id <= CAN_SFF_MASK; ++id)
                for (const canid_t frame : kinds(id))
                    ASSERT_EQ(kernel_passes(filters, frame), stand_in_passes(from, to, 0, extended_ids, frame))
                        << "frame " << std::hex << frame;
        }
    }
}

TEST(SocketCanFilters, TwentyNineBitRangesPassExactlyTheirFrames) {
    std::mt19937_64 random(seed());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges = {
        {0, CAN_EFF_MASK}, {0, 0}, {CAN_EFF_MASK, CAN_EFF_MASK}, {1, CAN_EFF_MASK - 1}, {0x800, 0x1000}};
    for (int i = 0; i < 500; ++i) {
        std::uint32_t a = random() % (CAN_EFF_MASK + 1), b = random() % (CAN_EFF_MASK + 1);
        // Two free draws over 29 bits nearly always lie far apart, so every second range is kept
        // under 5000 identifiers wide to try short covers as well.
        if (i % 2 == 0) b = a + static_cast<std::uint32_t>(random() % 5000);  // narrow ones too
        // The narrow case can run past the top: from 0x1FFFFFFF it may add up to 4999. Cutting b
        // back to the highest identifier keeps the range valid and also yields some that end
        // exactly at the top.
        if (b > CAN_EFF_MASK) b = CAN_EFF_MASK;
        if (a > b) std::swap(a, b);
        ranges.emplace_back(a, b);
    }
    for (const auto& [from, to] : ranges) {
        const KernelFilters filters =
            kernel_filters(static_cast<std::int32_t>(from), static_cast<std::int32_t>(to), 1, true);
        SCOPED_TRACE("seed " + std::to_string(seed()) + ", mode 1, " + std::to_string(from) + ".." +
                     std::to_string(to));
        expect_blocks(filters, from, to, true);
        // The identifiers where a wrong list would differ first: the bounds,
        // every block's edges and their neighbours; then random ones.
        std::vector<std::uint32_t> ids = {0, CAN_EFF_MASK, from, to};
        // Both neighbours are guarded, since from - 1 would wrap at 0 and to + 1 would leave the
        // 29-bit space at the top.
        if (from > 0) ids.push_back(from - 1);
        if (to < CAN_EFF_MASK) ids.push_back(to + 1);
        // The edges come from the list under test itself, so a block that is one identifier too
        // long or too short is probed exactly where it goes wrong.
        for (const auto& f : filters.list()) {
            const std::uint32_t base = f.can_id & CAN_EFF_MASK;
            const std::uint32_t last = base + (~f.can_mask & CAN_EFF_MASK);
            // For a block at 0, base - 1 wraps to 0xFFFFFFFF, and for a block ending at the top,
            // last + 1 is 0x20000000; the test on the next line drops both.
            for (const std::uint32_t id : {base, last, base - 1, last + 1})
                if (id <= CAN_EFF_MASK) ids.push_back(id);
        }
        // Draws over the whole space mostly miss a narrow range and so check refusals; the second
        // lot is drawn from inside from..to and checks what must pass.
        for (int i = 0; i < 200; ++i) ids.push_back(static_cast<std::uint32_t>(random() % (CAN_EFF_MASK + 1)));
        for (int i = 0; i < 200; ++i)
            ids.push_back(from + static_cast<std::uint32_t>(random() % (std::uint64_t{to} - from + 1)));
        // Identifiers up to 0x7FF also come as 11-bit frames here, which a mode 1 filter has to
        // refuse even when the number is in range.
        for (const std::uint32_t id : ids)
            for (const canid_t frame : kinds(id))
                ASSERT_EQ(kernel_passes(filters, frame), stand_in_passes(static_cast<std::int32_t>(from),
                                                                         static_cast<std::int32_t>(to), 1, true, frame))
                    << "frame " << std::hex << frame;
    }
}

TEST(SocketCanFilters, TheWorstRangesNeedTheMostBlocksAndFitTheList) {
    // 1..max-1 is the range whose cover needs the most blocks.
    EXPECT_EQ(kernel_filters(1, static_cast<std::int32_t>(CAN_SFF_MASK - 1), 0, true).count, 2u * 11 - 2);
    // Block sizes double from 1 up to the middle and then halve again. On 11 bits, ten blocks
    // cover 1..0x3FF and ten more 0x400..0x7FE, 20 in all; on 29 bits it is 28 and 28, so 56.
    // Equality with max_filters shows that the worst cover just fits the list.
    EXPECT_EQ(kernel_filters(1, static_cast<std::int32_t>(CAN_EFF_MASK - 1), 1, true).count, max_filters);
    // The whole space is a single aligned block, so the widest range is among the cheapest.
    EXPECT_EQ(kernel_filters(0, static_cast<std::int32_t>(CAN_EFF_MASK), 1, true).count, 1u);
    // The range holds 0x200 identifiers but starts at 0x100, which is no multiple of 0x200, so one
    // block cannot cover it and it splits into 0x100..0x1FF and 0x200..0x2FF.
    const KernelFilters two = kernel_filters(0x100, 0x2FF, 0, false);
    ASSERT_EQ(two.count, 2u);
    EXPECT_EQ(two.entries[0].can_id, 0x100u);
    EXPECT_EQ(two.entries[0].can_mask, 0x700u | CAN_EFF_FLAG);
    EXPECT_EQ(two.entries[1].can_id, 0x200u);
}

TEST(SocketCanFilters, OpenAndImpossibleFiltersFollowTheIdMode) {
    for (const bool extended_ids : {false, true}) {
        // In mode 2 the two bounds carry no meaning, so the zeros are placeholders. Only the id
        // mode can still make a difference, hence both of its values are tried.
        const KernelFilters open = kernel_filters(0, 0, 2, extended_ids);
        for (const std::uint32_t id : {0u, 0x123u, 0x7FFu, 0x1ABCDEF0u, CAN_EFF_MASK})
            for (const canid_t frame : kinds(id))
                EXPECT_EQ(kernel_passes(open, frame), stand_in_passes(0, 0, 2, extended_ids, frame))
                    << std::hex << frame << (extended_ids ? " id mode 1" : " id mode 0");
    }
    // 29-bit frames only, on a channel that takes none: nothing passes.
    EXPECT_EQ(kernel_filters(0, 0x100, 1, false).count, 0u);
}

TEST(SocketCanFilters, RefusesWhatTheStandInRefuses) {
    struct Case {
        std::int32_t from, to, mode;
        bool valid;
    };
    // The upper bound depends on the mode: 0x7FF is the last identifier allowed in mode 0 and
    // 0x1FFFFFFF in mode 1. Reversed and negative bounds are refused in both, while mode 2 takes
    // even -7..-9 because its bounds go unused. Modes outside 0 to 2 are refused whatever the
    // bounds.
    const Case cases[] = {
        {0, 0x7FF, 0, true},         {0, 0x800, 0, false},    {0x10, 0x0F, 0, false}, {-1, 5, 0, false},
        {0, 0x1FFFFFFF, 1, true},    {0, 0x20000000, 1, false}, {5, -1, 1, false},    {-7, -9, 2, true},
        {0, 0, 3, false},            {0, 0, -1, false},       {0x7FF, 0x7FF, 0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarn::can_valid_filter(c.from, c.to, c.mode), c.valid) << c.from << ".." << c.to << " mode " << c.mode;
}

// ---- Channels to interfaces ------------------------------------------------------------

std::string names_of(const InterfaceMap& map) {
    // For a malformed value only the problem is shown; the names are left out, so these tests say
    // nothing about them in that case.
    if (map.malformed) return "malformed: " + map.problem;
    std::string out;
    for (int i = 0; i < CAN_CHANNELS; ++i) {
        // Index i stands for handle 81 + i, and an empty name means that the channel has no
        // interface.
        const char* name = map.names[static_cast<std::size_t>(i)].data();
        if (name[0] != 0) out += (out.empty() ? "" : " ") + std::to_string(81 + i) + "=" + name;
    }
    return out;
}

TEST(SocketCanInterfaces, TheVariableNamesEachChannelsInterface) {
    struct Case {
        const char* value;
        const char* names;
    };
    // Unset and empty both give the default of can0 to can7, but a value that names some channel
    // leaves the others without an interface. Entries are split at commas only, so in
    // "81=can0;82=can1" everything after the first equals sign is taken as one name. 4294967377 is
    // 2^32 + 81, which would pass for 81 if the number were cut to 32 bits.
    const Case cases[] = {
        {nullptr, "81=can0 82=can1 83=can2 84=can3 85=can4 86=can5 87=can6 88=can7"},
        {"", "81=can0 82=can1 83=can2 84=can3 85=can4 86=can5 87=can6 88=can7"},
        {"81=can0,82=vcan0", "81=can0 82=vcan0"},
        {" 88 = vcan7 , 81=can0 ", "81=can0 88=vcan7"},
        {"83=vcan0,84=vcan0", "83=vcan0 84=vcan0"},  // two channels, one bus
        {"81=abcdefghijklmno", "81=abcdefghijklmno"},  // 15 characters, the most a name has
        {"81=can0;82=can1", "malformed: \"can0;82=can1\" is not an interface name"},
        {"81=can0,", "malformed: entry \"\" is not HANDLE=INTERFACE"},
        {"can0", "malformed: entry \"can0\" is not HANDLE=INTERFACE"},
        {"80=can0", "malformed: \"80\" is not a channel handle, 81 to 88"},
        {"089=can0", "malformed: \"089\" is not a channel handle, 81 to 88"},
        // Leading zeros name the same handle, however many.
        {"081=can0", "81=can0"},
        {"0081=can0", "81=can0"},
        {"00000000000000000000000082=can1", "82=can1"},
        {"081=can0,81=can1", "malformed: channel 81 is named twice"},
        // Numbers past any int, and signs, are no handle.
        {"4294967377=vcan0", "malformed: \"4294967377\" is not a channel handle, 81 to 88"},
        {"99999999999999999999999=vcan0", "malformed: \"99999999999999999999999\" is not a channel handle, 81 to 88"},
        {"-81=can0", "malformed: \"-81\" is not a channel handle, 81 to 88"},
        {"+81=can0", "malformed: \"+81\" is not a channel handle, 81 to 88"},
        {"x1=can0", "malformed: \"x1\" is not a channel handle, 81 to 88"},
        {"=can0", "malformed: \"\" is not a channel handle, 81 to 88"},
        {"81=can0,81=can1", "malformed: channel 81 is named twice"},
        {"81=", "malformed: \"\" is not an interface name"},
        {"81=a/b", "malformed: \"a/b\" is not an interface name"},
        // Bytes the kernel refuses in a name: 0xA0 (its space test takes
        // it, also inside a UTF-8 character), ':' and '%'.
        {"81=a\xA0" "b", "malformed: \"a\xA0" "b\" is not an interface name"},
        {"81=c\xC3\xA0n0", "malformed: \"c\xC3\xA0n0\" is not an interface name"},
        {"81=a:b", "malformed: \"a:b\" is not an interface name"},
        {"81=can%d", "malformed: \"can%d\" is not an interface name"},
        {"81=c\xC3\xA4n0", "81=c\xC3\xA4n0"},  // other UTF-8 is a name
        {"81=a b", "malformed: \"a b\" is not an interface name"},
        {"81=..", "malformed: \"..\" is not an interface name"},
        {"81=abcdefghijklmnop", "malformed: \"abcdefghijklmnop\" is not an interface name"},
        {"81=a\nb", "malformed: \"a\\nb\" is not an interface name"},
        {"81=a\x1B[31m", "malformed: \"a\\x1B[31m\" is not an interface name"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names_of(map_interfaces(c.value)), c.names) << (c.value != nullptr ? c.value : "(unset)");
}

TEST(SocketCanInterfaces, ALongMalformedValueIsCutInItsMessage) {
    // 300 characters are far past the 15 a name may have, so the value is refused for its length,
    // and also past the 100 bytes a message quotes.
    const std::string value = "81=" + std::string(300, 'x');
    const InterfaceMap map = map_interfaces(value.c_str());
    ASSERT_TRUE(map.malformed);
    // As every message of tarn's quotes a value: its first 100 bytes.
    EXPECT_EQ(map.problem, "\"" + std::string(100, 'x') + "...\" is not an interface name");
}

// ---- Records and frames --------------------------------------------------------------------

CanMessage record(std::uint32_t id, std::uint8_t type, std::uint8_t length) {
    CanMessage m{id, type, length, {}, {}};
    // All eight bytes are filled whatever the length, so a test can tell bytes that were cleared
    // from bytes that were copied. The loop does not follow length, so a record of length 9 can be
    // built without writing past the array.
    for (std::uint8_t i = 0; i < 8; ++i) m.data[i] = static_cast<std::uint8_t>(0xA0 + i);
    return m;
}

TEST(SocketCanFrames, RecordsBecomeFramesAndComeBackAsTheStandInDeliversThem) {
    struct Case {
        CanMessage sent;
        canid_t can_id;
    };
    const Case cases[] = {
        {record(0x123, 0, 3), 0x123},
        {record(0x7FF, 0, 8), 0x7FF},
        {record(0x000, 0, 0), 0x000},
        {record(0x456, 1, 4), 0x456 | CAN_RTR_FLAG},
        {record(0x1ABCDEF0, 2, 8), 0x1ABCDEF0 | CAN_EFF_FLAG},
        {record(0x00000005, 2, 1), 0x5 | CAN_EFF_FLAG},  // a small 29-bit identifier stays 29-bit
        {record(0x1FFFFFFF, 3, 0), 0x1FFFFFFF | CAN_EFF_FLAG | CAN_RTR_FLAG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sent.id) + " type " + std::to_string(c.sent.type));
        // The conversion is only tried on records that pass the check, on a channel that takes
        // 29-bit identifiers.
        ASSERT_EQ(tarn::can_check_record(c.sent, true), CAN_OK);
        const can_frame f = to_frame(c.sent);
        EXPECT_EQ(f.can_id, c.can_id);
        EXPECT_EQ(f.len, c.sent.length);
        const bool remote = (c.sent.type & CAN_TYPE_REMOTE) != 0;
        // A data frame carries all eight bytes of the record, also those past its length; a remote
        // request carries zeros. For 0x123 with length 3, data[3] of the frame is still 0xA3.
        for (int i = 0; i < 8; ++i) EXPECT_EQ(f.data[i], remote ? 0 : c.sent.data[i]) << i;

        const CanMessage got = to_record(f);
        EXPECT_EQ(got.id, c.sent.id);
        EXPECT_EQ(got.type, c.sent.type);
        EXPECT_EQ(got.length, c.sent.length);
        // On the way back the bytes past the length are cleared: for that same record, data[0] to
        // data[2] return as 0xA0 to 0xA2 and data[3] onwards as 0.
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(got.data[i], remote || i >= c.sent.length ? 0 : c.sent.data[i]) << i;
    }
}

TEST(SocketCanFrames, AReceivedRemoteRequestCarriesNoData) {
    can_frame f{};
    f.can_id = 0x321 | CAN_RTR_FLAG;
    f.len = 5;
    std::memset(f.data, 0x77, sizeof f.data);  // vcan passes on whatever the sender left there
    const CanMessage m = to_record(f);
    EXPECT_EQ(m.type, CAN_TYPE_REMOTE);
    // The length of a remote request is the number of bytes asked for, so it is kept although the
    // data is cleared.
    EXPECT_EQ(m.length, 5);
    for (const std::uint8_t b : m.data) EXPECT_EQ(b, 0);
}

TEST(SocketCanFrames, RefusesWhatTheStandInRefuses) {
    struct Case {
        CanMessage m;
        bool extended_ids;
        CanStatus word;
    };
    // Rows with two things wrong fix the order of the checks, since the caller sees only the first
    // word. The limits are tried from both sides: 0x7FF and 0x800 for 11 bits, 0x1FFFFFFF and
    // 0x20000000 for 29.
    const Case cases[] = {
        {record(0x7FF, 0, 8), false, CAN_OK},
        {record(0x800, 0, 8), true, CAN_BAD_ID},
        {record(0x800, 1, 0), true, CAN_BAD_ID},
        {record(0x1FFFFFFF, 2, 8), true, CAN_OK},
        {record(0x20000000, 2, 8), true, CAN_BAD_ID},
        {record(0x123, 2, 8), false, CAN_BAD_TYPE},  // 29-bit on a channel in id mode 0
        {record(0x123, 4, 8), true, CAN_BAD_TYPE},
        {record(0x123, CAN_TYPE_STATUS, 8), true, CAN_BAD_TYPE},
        {record(0x123, 0, 9), true, CAN_BAD_LENGTH},
        {record(0x800, 0, 9), true, CAN_BAD_LENGTH},  // the length is checked before the identifier
        {record(0x123, 8, 9), true, CAN_BAD_TYPE},    // and the type before both
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarn::can_check_record(c.m, c.extended_ids), c.word)
            << std::hex << c.m.id << " type " << int{c.m.type} << " length " << int{c.m.length};
}

// ---- The bus, from error frames ------------------------------------------------------------

can_frame error_frame(canid_t classes, std::uint8_t controller = 0) {
    can_frame f{};
    f.can_id = CAN_ERR_FLAG | classes;
    f.len = CAN_ERR_DLC;
    // In an error frame, data[1] holds the controller's status bits, which count only when the
    // CAN_ERR_CRTL class is set in the identifier.
    f.data[1] = controller;
    return f;
}

TEST(SocketCanBus, ErrorFramesMoveTheStateAsTheControllerReportsIt) {
    struct Step {
        can_frame frame;
        CanStatus word;  // the state word after it
    };
    // The steps share one report, so each word depends on the frames before it and the order of
    // the rows matters. Where a frame says several things, passive wins over warning, bus off wins
    // over a controller status, and a restart wins over a warning sent with it.
    const Step steps[] = {
        {error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_WARNING), CAN_BUS_WARNING},
        {error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING), CAN_BUS_WARNING},
        {error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE), CAN_BUS_PASSIVE},
        {error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_WARNING), CAN_BUS_PASSIVE},
        {error_frame(CAN_ERR_PROT), CAN_BUS_PASSIVE},  // other classes change nothing
        {error_frame(CAN_ERR_BUSOFF), CAN_BUS_OFF},
        {error_frame(CAN_ERR_RESTARTED), CAN_OK},
        {error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING), CAN_BUS_WARNING},
        {error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_ACTIVE), CAN_OK},
        {error_frame(CAN_ERR_CRTL | CAN_ERR_BUSOFF, CAN_ERR_CRTL_TX_PASSIVE), CAN_BUS_OFF},
        {error_frame(CAN_ERR_CRTL | CAN_ERR_RESTARTED, CAN_ERR_CRTL_TX_WARNING), CAN_OK},
    };
    BusReport report;
    int i = 0;
    for (const Step& s : steps) {
        apply_error_frame(s.frame, report);
        EXPECT_EQ(state_word(report.state), s.word) << "after frame " << i;
        // State changes alone must not raise the two flags, which tell of a missing
        // acknowledgement and of lost frames.
        EXPECT_FALSE(report.no_ack);
        EXPECT_FALSE(report.lost_frames);
        ++i;
    }
}

// The stand-in's golden bus logs of the fault examples, their error frames
// read as this library reads them: step by step, each probed channel's state
// from its own error frames is the bus-state word its tarn_probe showed.
TEST(SocketCanBus, TheStandInsFaultLogsTellTheStatesItsStatusAnswered) {
    struct Probe {
        const char* example;
        std::int32_t channel;
        const char* column;
    };
    const Probe probes[] = {{"faults", 81, "probe81:0"}, {"faults", 83, "probe83:0"},
                            {"bus_errors", 81, "probe81:0"}, {"bus_errors", 82, "probe82:0"}};
    for (const Probe& p : probes) {
        SCOPED_TRACE(std::string(p.example) + " " + p.column);
        const std::string examples = TARN_TEST_EXAMPLES_DIR;
        const auto rows = text::split(files::read(examples + "/" + p.example + ".csv"), '\n');
        const auto header = text::split(rows.at(0), ',');
        // A missing column gives header.size(), which the assertion below turns into a failure
        // before the index is used.
        const auto column = static_cast<std::size_t>(std::find(header.begin(), header.end(), p.column) - header.begin());
        ASSERT_LT(column, header.size());

        // (1000000000.020000) ch81 20000204#0030000000000000: the step, the
        // channel, the identifier and the data.
        struct Error {
            std::uint64_t step;
            can_frame frame;
        };
        std::vector<Error> errors;
        for (const std::string& line : text::split(files::read(examples + "/" + p.example + ".log"), '\n')) {
            unsigned long long seconds = 0, micros = 0;
            int channel = 0;
            unsigned id = 0;
            char data[17] = {};
            // Lines that do not yield all five fields, ordinary frames and other channels are
            // skipped. The width 16 leaves room for the terminating zero in the 17 bytes of data.
            if (std::sscanf(line.c_str(), "(%llu.%6llu) ch%d %8x#%16s", &seconds, &micros, &channel, &id, data) != 5 ||
                (id & CAN_ERR_FLAG) == 0 || channel != p.channel)
                continue;
            can_frame f{};
            f.can_id = id;
            f.len = 8;
            // Two hex digits make one byte, so all 16 digits are needed; stoul throws on an empty
            // pair. In the sample line above, data[1] becomes 0x30, the receive and transmit
            // passive bits together, which reads as error passive.
            for (int i = 0; i < 8; ++i) f.data[i] = static_cast<std::uint8_t>(std::stoul(std::string(data + 2 * i, 2), nullptr, 16));
            // Log time starts at second 1000000000 and a step lasts 20000 microseconds. The
            // sample's .020000 gives 20000 / 20000 = step 1, and the division rounds down, so a
            // frame at .039999 still belongs to step 1.
            errors.push_back({((seconds - 1'000'000'000) * 1'000'000 + micros) / 20'000, f});
        }
        // Without any error frame the loop below would compare nothing but the initial state.
        ASSERT_FALSE(errors.empty());

        BusReport report;
        std::size_t next = 0;
        // Row 0 is the header, so step k stands in row k + 1.
        for (std::size_t k = 0; k + 1 < rows.size(); ++k) {
            // Every frame up to and including step k is applied before the comparison, in log
            // order. next is kept from one step to the next, so no frame is applied twice.
            for (; next < errors.size() && errors[next].step <= k; ++next) apply_error_frame(errors[next].frame, report);
            const auto word = static_cast<CanStatus>(std::stoul(text::split(rows[k + 1], ',').at(column)));
            // The probed word may carry other status bits as well, so only the three bus-state
            // bits are compared.
            EXPECT_EQ(state_word(report.state), word & (CAN_BUS_WARNING | CAN_BUS_PASSIVE | CAN_BUS_OFF)) << "step " << k;
        }
    }
}

TEST(SocketCanBus, MissingAcknowledgementsAndControllerOverflowsAreReported) {
    BusReport report;
    // A missing acknowledgement sets its own flag and leaves the bus state alone, as the check for
    // active further down confirms.
    apply_error_frame(error_frame(CAN_ERR_ACK), report);
    EXPECT_TRUE(report.no_ack);
    EXPECT_FALSE(report.lost_frames);
    // An overflow arrives in the same class and byte as the state bits, so it has to be told from
    // them: it marks lost frames without moving the state.
    apply_error_frame(error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_OVERFLOW), report);
    EXPECT_TRUE(report.lost_frames);
    EXPECT_EQ(report.state, BusState::active);
    // A raw CAN socket receives only the error classes its error filter names, so a class missing
    // from this mask would never reach apply_error_frame.
    EXPECT_NE(error_classes() & CAN_ERR_ACK, 0u);
    EXPECT_EQ(error_classes() & (CAN_ERR_CRTL | CAN_ERR_BUSOFF | CAN_ERR_RESTARTED),
              CAN_ERR_CRTL | CAN_ERR_BUSOFF | CAN_ERR_RESTARTED);
}

TEST(SocketCanBus, TheKernelsReportedStateStartsTheChannel) {
    EXPECT_EQ(state_of_netlink(CAN_STATE_ERROR_ACTIVE), BusState::active);
    EXPECT_EQ(state_of_netlink(CAN_STATE_ERROR_WARNING), BusState::warning);
    EXPECT_EQ(state_of_netlink(CAN_STATE_ERROR_PASSIVE), BusState::passive);
    EXPECT_EQ(state_of_netlink(CAN_STATE_BUS_OFF), BusState::off);
    // A stopped controller reports no error condition, so it starts as active rather than as bus
    // off.
    EXPECT_EQ(state_of_netlink(CAN_STATE_STOPPED), BusState::active);
}

TEST(SocketCanSystemCalls, AFailedSendSaysWhy) {
    // A full device queue and a full socket buffer are reported by different error numbers, but to
    // the caller both mean that there is no room to send.
    EXPECT_EQ(send_failure(ENOBUFS), CAN_TX_FULL);
    EXPECT_EQ(send_failure(EAGAIN), CAN_TX_FULL);
    EXPECT_EQ(send_failure(ENETDOWN), CAN_INTERFACE_DOWN);
    EXPECT_EQ(send_failure(ENXIO), CAN_NO_INTERFACE);
    EXPECT_EQ(send_failure(ENODEV), CAN_NO_INTERFACE);
    // These are the same two errors that send_failure answers with CAN_NO_INTERFACE. An interface
    // that is only down still exists, so ENETDOWN must not count as gone.
    EXPECT_TRUE(interface_gone(ENODEV));
    EXPECT_TRUE(interface_gone(ENXIO));
    EXPECT_FALSE(interface_gone(ENETDOWN));
    EXPECT_FALSE(interface_gone(EAGAIN));
}

}  // namespace
