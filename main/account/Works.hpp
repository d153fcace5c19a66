#pragma once

#include <string>
#include <string_view>

#include "Core/JsonValues.hpp"
#include "platform/Image.hpp"

namespace ovra {

// Record and order ids go into request paths: the id when it matches "^[A-Za-z0-9_-]{1,128}$",
// otherwise AssistantError "记录编号无效".
std::string checkedID(const std::string& id);

// The artifact's "download_path" once its kind, path, digest and declared size are all acceptable;
// otherwise AssistantError "交付文件身份无效".
std::string artifactPath(const Json& artifact);

// The picture's size from its header alone; zero for what cannot be read.
platform::PixelSize imageDimensions(std::string_view bytes);

// A thumbnail for display, at most `maxSide` on its longer side and upright. Pictures above 40,000,000
// pixels are refused from their header before any pixel is decoded. Throws "图片格式或尺寸不可预览".
platform::Picture image(std::string_view bytes, int maxSide = 1400);

// The PNG bytes of a "data:image/png;base64," text (a captcha or a payment code); otherwise
// AssistantError "二维码或验证码格式无效".
std::string inlinePNG(std::string_view dataURL);

}  // namespace ovra
