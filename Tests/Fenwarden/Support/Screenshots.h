#pragma once

#include <filesystem>
#include <string_view>

#include <QWidget>

namespace testsupport {

// Renders `widget` offscreen under the light and the dark palette into
// <build>/screenshots/<page>-<state>.png and <page>-<state>-dark.png, for
// reviews to look at; answers the light file's path. The widget keeps its
// own palette afterwards.
std::filesystem::path saveScreenshots(QWidget& widget, std::string_view page, std::string_view state);

}  // namespace testsupport
