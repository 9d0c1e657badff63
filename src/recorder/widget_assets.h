// The recorder widget's page files (widget/ in the source tree), carried in the program.
#pragma once

#include <string_view>

namespace quarn::recorder_widget::assets {

std::string_view index_html();
std::string_view widget_css();
std::string_view widget_js();

}  // namespace quarn::recorder_widget::assets
