#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QWidget>

#include "tests/ui/UiTesting.hpp"

namespace ovra::test {

// One place of the window: how to bring a fresh world there, and the window it shows there (a sheet; null for
// the main window).
struct WindowPlace {
    std::string name;
    std::function<QWidget*(UiWorld&)> prepare;
};

// Every page and sheet of the window, in the states worth looking at.
std::vector<WindowPlace> windowPlaces();

// Brings a fresh `world` to the place named `name`; the sheet it shows there, else null.
QWidget* bringTo(UiWorld& world, const std::string& name);

// The names of the places, for a test run at each, and a place's name as a test's name.
std::vector<std::string> windowPlaceNames();
std::string placeTestName(const testing::TestParamInfo<std::string>& place);

// The sheet on screen; null when there is none.
QWidget* openSheet();

}  // namespace ovra::test
