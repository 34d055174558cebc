// A host over another vendor's adapter library: the recording library has
// the six operations and none of the stand-in's extras.
#include <gtest/gtest.h>

#include "recording_adapter.h"
#include "tarn/bus_extras.h"

TEST(VendorLibrary, LacksTheExtrasAndTheHostIsToldWhy) {
    recording_reset();  // the recording library is loaded and in use
    std::string why;
    EXPECT_FALSE(tarn::buslog::BusExtras::find(why));
    EXPECT_NE(why.find("lacks tarn_can_set_time"), std::string::npos) << why;
    EXPECT_NE(why.find("CanAdapter"), std::string::npos) << "names the library: " << why;
    EXPECT_NE(why.find("stand-in"), std::string::npos) << why;
}
