// A host over another vendor's adapter library: the recording library has
// the six operations and none of the stand-in's extras, and the host is told
// what the library cannot do and what to do instead.
#include <gtest/gtest.h>

#include <string>

#include "bus_extras.h"
#include "recording_adapter.h"

namespace {

TEST(VendorLibrary, LacksTheExtrasAndTheHostIsToldWhatItLosesAndWhatToDo) {
    recording_reset();  // the recording library is loaded and in use
    struct Case {
        const char* purpose;
        const char* says;
    };
    const Case cases[] = {
        {"bus traces and replay",
         "this library cannot log the bus or replay a trace; record the bus with candump -L, or play a trace into "
         "it with canplayer"},
        {"a model's faults", "this library cannot script bus faults; run the model over tarn's stand-in library"},
        {"a purpose of its own", "a purpose of its own need tarn's stand-in adapter library"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(tarn::buslog::BusExtras::find(why, c.purpose));
        EXPECT_NE(why.find("is not tarn's stand-in (it lacks tarn_can_set_time): "), std::string::npos) << why;
        EXPECT_NE(why.find("CanAdapter"), std::string::npos) << "names the library: " << why;
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
}

}  // namespace
