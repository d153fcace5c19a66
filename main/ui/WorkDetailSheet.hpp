#pragma once

#include <string>

#include <QImage>
#include <QString>

#include "Core/JsonValues.hpp"
#include "platform/Image.hpp"

namespace ovra {

// The description beside a work's preview: the prompt of an image, or what a PSD work still needs.
QString recordDescription(const Json& record);

// The suggested file name of a saved work: "Ovra-" + its id + `extension`, with every character that
// could leave the folder the user picks replaced.
std::string suggestedName(const Json& record, const std::string& extension);

// A copy of a decoded picture that Qt can draw; made off the main thread, so only small pictures reach it.
QImage displayImage(const platform::Picture& picture);

}  // namespace ovra
