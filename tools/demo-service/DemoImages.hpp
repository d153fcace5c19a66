#pragma once

#include <string>
#include <string_view>

namespace ovra::demo {

// Small generated pictures for the demo service, as complete PNG or PSD files.

// Digits drawn as seven-segment figures with a little noise, for the sign-in captcha.
std::string captchaPNG(std::string_view digits, unsigned seed);
// A QR code of `text`, as a payment provider would draw it.
std::string codePNG(std::string_view text);
// A colour gradient of the given size; `hue` tells works apart.
std::string gradientPNG(int width, int height, int hue);
// A flat RGB Photoshop document (version 1, 8 bits, no layers) with the same gradient.
std::string gradientPSD(int width, int height, int hue);

std::string base64(std::string_view bytes);

}  // namespace ovra::demo
