# Makes the C++ source that holds the report page: page/report.html with
# uPlot's script, style sheet and license, and the page's own script and style
# put in, cut in two where the run's data goes. Run by the build as
#   cmake -DPAGE_DIR=... -DUPLOT_DIR=... -DOUTPUT=... -P embed_page.cmake
cmake_minimum_required(VERSION 3.25)

file(READ ${PAGE_DIR}/report.html page)
file(READ ${PAGE_DIR}/report.js report_js)
file(READ ${PAGE_DIR}/report.css report_css)
file(READ ${UPLOT_DIR}/dist/uPlot.iife.min.js uplot_js)
file(READ ${UPLOT_DIR}/dist/uPlot.min.css uplot_css)
file(READ ${UPLOT_DIR}/LICENSE uplot_license)
file(READ ${UPLOT_DIR}/package.json uplot_package)
string(JSON uplot_version GET "${uplot_package}" version)

# A script that held "</script" would end its element early.
foreach(script uplot_js report_js)
  string(TOLOWER "${${script}}" lower)
  string(FIND "${lower}" "</script" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "embed_page: ${script} holds </script and cannot be put in the page as it is")
  endif()
endforeach()

string(REPLACE "&" "&amp;" uplot_license "${uplot_license}")
string(REPLACE "<" "&lt;" uplot_license "${uplot_license}")
string(REPLACE ">" "&gt;" uplot_license "${uplot_license}")

foreach(part UPLOT_VERSION UPLOT_LICENSE UPLOT_CSS REPORT_CSS UPLOT_JS REPORT_JS)
  string(TOLOWER ${part} name)
  string(FIND "${page}" "@${part}@" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "embed_page: report.html lacks @${part}@")
  endif()
  string(REPLACE "@${part}@" "${${name}}" page "${page}")
endforeach()

string(FIND "${page}" "@DATA@" at)
string(FIND "${page}" "@DATA@" last REVERSE)
if(at EQUAL -1 OR NOT at EQUAL last)
  message(FATAL_ERROR "embed_page: the page must hold @DATA@ exactly once")
endif()
string(SUBSTRING "${page}" 0 ${at} before)
math(EXPR after_at "${at} + 6")
string(SUBSTRING "${page}" ${after_at} -1 after)

function(bytes text out)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "0x\\1," hex "${hex}")
  string(REPEAT "0x..," 24 line)  # CMake's expressions have no {n}
  string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()
bytes("${before}" before_bytes)
bytes("${after}" after_bytes)

file(WRITE ${OUTPUT}.new "// Made by embed_page.cmake from page/ and uPlot ${uplot_version}; not to be edited.
#include \"page.h\"

namespace tarn::sim::report {

namespace {

const unsigned char before[] = {
${before_bytes}
};
const unsigned char after[] = {
${after_bytes}
};

}  // namespace

const std::string_view page_before_data(reinterpret_cast<const char*>(before), sizeof before);
const std::string_view page_after_data(reinterpret_cast<const char*>(after), sizeof after);

}  // namespace tarn::sim::report
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
