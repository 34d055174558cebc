// modelDescription.xml's faults, each with its line, on descriptions small
// enough to read in the test.
#include <gtest/gtest.h>

#include "tarn/fmu.h"

namespace {

using tarn::fmu::DescriptionError;
using tarn::fmu::parse_description;

std::string fmi3(const std::string& variables, const std::string& cs = R"(<CoSimulation modelIdentifier="m"/>)") {
    return "<?xml version=\"1.0\"?>\n<fmiModelDescription fmiVersion=\"3.0\" modelName=\"m\" instantiationToken=\"t\">\n" +
           cs + "\n<ModelVariables>\n" + variables + "</ModelVariables>\n</fmiModelDescription>\n";
}

std::string fmi2(const std::string& variables) {
    return "<fmiModelDescription fmiVersion=\"2.0\" modelName=\"m\" guid=\"g\">\n<CoSimulation modelIdentifier=\"m\"/>\n"
           "<ModelVariables>\n" + variables + "</ModelVariables>\n</fmiModelDescription>\n";
}

TEST(Description, FaultsWithTheirLines) {
    const struct {
        std::string xml;
        // Counted from 1 within the xml text.
        std::size_t line;
        std::string says;
    } cases[] = {
        {"<fmiModelDescription fmiVersion=\"2.0\">\n<CoSimulation modelIdentifier=\"m\">\n</fmiModelDescription>", 3,
         "it is not well-formed XML: Start-end tags mismatch"},
        {"<other/>", 1, "the root element is not fmiModelDescription"},
        {"<fmiModelDescription/>", 1, "fmiModelDescription has no fmiVersion"},
        {fmi3("", R"(<CoSimulation modelIdentifier="../evil"/>)"), 3,
         "CoSimulation's modelIdentifier '../evil' is no file name: letters, digits and underscores, not starting "
         "with a digit"},
        {fmi3("<Float64 name=\"x\" valueReference=\"-1\"/>\n"), 5,
         "variable 'x': valueReference '-1' is no number from 0 to 4294967295"},
        {fmi3("<Float64 valueReference=\"1\"/>\n"), 5, "a variable has no name"},
        {fmi3("<Float64 name=\"x\" valueReference=\"1\" causality=\"inbound\"/>\n"), 5,
         "variable 'x': unknown causality 'inbound'"},
        {fmi3("<Float64 name=\"x\" valueReference=\"1\"/>\n<Int8 name=\"x\" valueReference=\"2\"/>\n"), 6,
         "variable 'x' appears twice (also at line 5)"},
        {fmi3("<Real name=\"x\" valueReference=\"1\"/>\n"), 5, "unknown variable type 'Real'"},
        {fmi3("<Float64 name=\"v\" valueReference=\"1\" start=\"1 2\"><Dimension start=\"3\"/></Float64>\n"), 5,
         "variable 'v' has 3 elements but 2 start values"},
        {fmi3("<Float64 name=\"v\" valueReference=\"1\"><Dimension valueReference=\"9\"/></Float64>\n"), 5,
         "variable 'v': dimension's valueReference '9' names no variable with a start value"},
        {fmi3("<Float64 name=\"v\" valueReference=\"1\"><Dimension start=\"0\"/></Float64>\n"), 5,
         "variable 'v' has a dimension of size 0"},
        {fmi2("<ScalarVariable name=\"x\" valueReference=\"1\"/>\n"), 4,
         "variable 'x' has no type (Real, Integer, Boolean, String or Enumeration)"},
        {fmi2("<ScalarVariable name=\"x\" valueReference=\"1\"><Real/><Integer/></ScalarVariable>\n"), 4,
         "variable 'x' has more than one type"},
    };
    for (const auto& c : cases) {
        try {
            parse_description(c.xml);
            // Not fatal, so one description that parses does not hide the results of the cases
            // after it.
            ADD_FAILURE() << "no error for " << c.xml;
        } catch (const DescriptionError& e) {
            // The whole text must match, and since says is a std::string this compares characters,
            // not pointers. The line is no part of the message and is checked on its own below.
            EXPECT_EQ(e.what(), c.says) << c.xml;
            EXPECT_EQ(e.line(), c.line) << c.xml;
        }
    }
}

// Defaults the standard gives: causality local, variability continuous for
// floating point and discrete for the rest; arrays sized by a structural
// parameter.
TEST(Description, DefaultsAndArrays) {
    // The first dimension of 'a' names value reference 1, which is 'n' with start 4; the second
    // gives its size, 2, directly.
    const auto d = parse_description(
        fmi3("<UInt64 name=\"n\" valueReference=\"1\" causality=\"structuralParameter\" variability=\"fixed\" start=\"4\"/>\n"
             "<Float32 name=\"a\" valueReference=\"2\" causality=\"output\"><Dimension valueReference=\"1\"/>"
             "<Dimension start=\"2\"/></Float32>\n<Int16 name=\"b\" valueReference=\"3\"/>\n"));
    // Fatal, because the checks below index up to variables[2].
    ASSERT_EQ(d.variables.size(), 3u);
    // The width is the product of the dimensions: 4 * 2 = 8.
    EXPECT_EQ(d.variables[1].width, 8u);
    EXPECT_EQ(d.variables[1].dimensions, (std::vector<std::uint64_t>{4, 2}));
    EXPECT_EQ(d.variables[1].variability, tarn::fmu::Variability::continuous);
    EXPECT_EQ(d.variables[2].causality, tarn::fmu::Causality::local);
    EXPECT_EQ(d.variables[2].variability, tarn::fmu::Variability::discrete);
    // Outputs are positions in variables, not value references: 'a' is at index 1 although its
    // reference is 2.
    EXPECT_EQ(d.outputs, std::vector<std::size_t>{1});
    EXPECT_TRUE(d.parameters.empty());  // a structural parameter is not set by a model
}

}  // namespace
