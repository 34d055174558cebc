// The report page, made at build time by embed_page.cmake: the page up to
// where the run's data goes, and the rest after it.
#pragma once

#include <string_view>

namespace tarn::sim::report {

extern const std::string_view page_before_data;
extern const std::string_view page_after_data;

}  // namespace tarn::sim::report
