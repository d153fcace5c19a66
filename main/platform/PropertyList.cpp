#include "platform/PropertyList.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <plist/plist.h>

namespace ovra::platform {
namespace {

using PlistHandle = std::unique_ptr<void, decltype(&plist_free)>;

// Nesting is bounded so a hostile file cannot exhaust the stack, ours or libplist's.
constexpr int deepestNesting = 64;

[[noreturn]] void refuseNesting() {
    throw std::runtime_error("property list nested too deeply");
}

[[noreturn]] void refuseList() {
    throw std::runtime_error("not a property list");
}

// The depth of arrays and dictionaries in an XML property list, refused beyond `deepestNesting` before
// libplist builds (and, recursively, frees) the tree. Markup inside comments and CDATA does not count. XML
// never holds a NUL character; libplist would keep one in a text and abort when reading it back.
void checkXml(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) refuseList();
    int depth = 0;
    for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("<!--") || rest.starts_with("<![CDATA[")) {
            const size_t end = text.find(rest.starts_with("<!--") ? "-->" : "]]>", at);
            if (end == std::string_view::npos) return;
            at = end;
            continue;
        }
        const bool closing = rest.starts_with("</");
        const size_t nameStart = closing ? 2 : 1;
        const std::string_view name =
            rest.substr(nameStart, rest.find_first_of(" \t\r\n/>", nameStart) - nameStart);
        if (name != "array" && name != "dict") continue;
        const size_t end = rest.find('>');
        if (closing)
            depth = std::max(depth - 1, 0);
        else if (end == std::string_view::npos || rest[end - 1] != '/')
            if (++depth > deepestNesting) refuseNesting();
    }
}

uint64_t bigEndian(std::string_view bytes, size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t index = 0; index < width; ++index)
        value = value << 8 | static_cast<unsigned char>(bytes[at + index]);
    return value;
}

// A binary property list names its objects by number, so containers can share children: a few hundred
// bytes then stand for billions of values, and a chain of containers nests deeper than any stack. libplist
// follows every reference anew, so both are refused before it starts. A file that shares no container
// holds at most as many values as it has bytes (each one costs its parent a reference). Texts holding a NUL
// character are refused too: libplist reads them back through an assertion that aborts the process.
class BinaryListShape {
  public:
    explicit BinaryListShape(std::string_view bytes) : bytes_(bytes) {
        constexpr size_t header = 8;
        constexpr size_t trailer = 32;
        if (bytes.size() < header + trailer) refuseList();
        const size_t end = bytes.size() - trailer;
        offsetWidth_ = static_cast<unsigned char>(bytes[end + 6]);
        referenceWidth_ = static_cast<unsigned char>(bytes[end + 7]);
        const uint64_t count = bigEndian(bytes, end + 8, 8);
        top_ = bigEndian(bytes, end + 16, 8);
        table_ = bigEndian(bytes, end + 24, 8);
        if (offsetWidth_ < 1 || offsetWidth_ > 8 || referenceWidth_ < 1 || referenceWidth_ > 8 ||
            count == 0 || count > end || top_ >= count || table_ > end ||
            (end - table_) / offsetWidth_ < count)
            refuseList();
        shapes_.assign(count, Shape{});
    }

    void check() {
        if (shapeOf(top_, 0).values > bytes_.size())
            throw std::runtime_error("property list expands too far");
    }

  private:
    struct Shape {
        // Values counting every reference anew, capped just past the file's size; 0 while not known.
        uint64_t values = 0;
        // Containers below the object on its longest path.
        int height = 0;
    };

    // The count in an object's marker, or in the integer object after it, and where the content starts.
    std::pair<uint64_t, size_t> countAt(size_t at) const {
        const uint64_t count = static_cast<unsigned char>(bytes_[at]) & 0x0F;
        if (count != 0x0F) return {count, at + 1};
        // An integer object of 1, 2, 4 or 8 bytes.
        const auto marker = at + 1 < table_ ? static_cast<unsigned char>(bytes_[at + 1]) : 0;
        if (marker < 0x10 || marker > 0x13) refuseList();
        const size_t width = size_t{1} << (marker & 0x03);
        if (table_ - at - 2 < width) refuseList();
        return {bigEndian(bytes_, at + 2, width), at + 2 + width};
    }

    // Refuses an ASCII or UTF-16 text object that holds a NUL character.
    void checkText(size_t at, unsigned kind) const {
        const auto [count, start] = countAt(at);
        const uint64_t width = kind == 0x6 ? 2 : 1;
        if (count > (table_ - start) / width) refuseList();
        const std::string_view text = bytes_.substr(start, count * width);
        for (size_t unit = 0; unit < text.size(); unit += width)
            if (text[unit] == '\0' && (width == 1 || text[unit + 1] == '\0'))
                throw std::runtime_error("property list text holds a NUL character");
    }

    // The shape of object `index`, met `depth` containers below the top.
    Shape shapeOf(uint64_t index, int depth) {
        if (shapes_[index].values != 0) {
            if (depth + shapes_[index].height > deepestNesting) refuseNesting();
            return shapes_[index];
        }
        const size_t at = bigEndian(bytes_, table_ + index * offsetWidth_, offsetWidth_);
        if (at >= table_) refuseList();
        const unsigned kind = static_cast<unsigned char>(bytes_[at]) >> 4;
        if (kind == 0x5 || kind == 0x6) checkText(at, kind);
        // Arrays, sets and dictionaries (keys and values) refer to other objects.
        if (kind != 0xA && kind != 0xC && kind != 0xD) return shapes_[index] = Shape{1, 0};
        if (depth >= deepestNesting) refuseNesting();
        const auto [members, start] = countAt(at);
        const uint64_t references = kind == 0xD ? members * 2 : members;
        if (members > table_ || references > (table_ - start) / referenceWidth_) refuseList();
        const uint64_t cap = bytes_.size() + 1;
        Shape shape{1, 0};
        for (uint64_t reference = 0; reference < references && shape.values < cap; ++reference) {
            const uint64_t child = bigEndian(bytes_, start + reference * referenceWidth_, referenceWidth_);
            if (child >= shapes_.size()) refuseList();
            const Shape below = shapeOf(child, depth + 1);
            shape.values = std::min(cap, shape.values + below.values);
            shape.height = std::max(shape.height, below.height + 1);
        }
        return shapes_[index] = shape;
    }

    std::string_view bytes_;
    size_t offsetWidth_ = 0;
    size_t referenceWidth_ = 0;
    uint64_t top_ = 0;
    // Where the offset table starts: every object lies before it.
    uint64_t table_ = 0;
    std::vector<Shape> shapes_;
};

nlohmann::json toJson(plist_t node, int depth) {
    if (depth > deepestNesting) refuseNesting();
    switch (plist_get_node_type(node)) {
        case PLIST_DICT: {
            nlohmann::json object = nlohmann::json::object();
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            std::unique_ptr<void, decltype(&free)> iteratorOwner(iterator, &free);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, iterator, &key, &item);
                if (key == nullptr) break;
                std::unique_ptr<char, decltype(&free)> keyOwner(key, &free);
                object[key] = toJson(item, depth + 1);
            }
            return object;
        }
        case PLIST_ARRAY: {
            nlohmann::json array = nlohmann::json::array();
            uint32_t count = plist_array_get_size(node);
            for (uint32_t index = 0; index < count; ++index)
                array.push_back(toJson(plist_array_get_item(node, index), depth + 1));
            return array;
        }
        case PLIST_STRING: {
            char* value = nullptr;
            plist_get_string_val(node, &value);
            std::unique_ptr<char, decltype(&free)> owner(value, &free);
            return value == nullptr ? std::string() : std::string(value);
        }
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return value != 0;
        }
        case PLIST_UINT: {
            // Negative integers are stored in the same 64 bits.
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return static_cast<int64_t>(value);
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return value;
        }
        default:
            return nullptr;
    }
}

plist_t toPlist(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            plist_t dictionary = plist_new_dict();
            for (const auto& [key, member] : value.items())
                if (!member.is_null()) plist_dict_set_item(dictionary, key.c_str(), toPlist(member));
            return dictionary;
        }
        case nlohmann::json::value_t::array: {
            plist_t array = plist_new_array();
            for (const auto& element : value)
                if (!element.is_null()) plist_array_append_item(array, toPlist(element));
            return array;
        }
        case nlohmann::json::value_t::string:
            return plist_new_string(value.get_ref<const std::string&>().c_str());
        case nlohmann::json::value_t::boolean:
            return plist_new_bool(value.get<bool>() ? 1 : 0);
        case nlohmann::json::value_t::number_unsigned:
            return plist_new_uint(value.get<uint64_t>());
        case nlohmann::json::value_t::number_integer:
            return plist_new_uint(static_cast<uint64_t>(value.get<int64_t>()));
        case nlohmann::json::value_t::number_float:
            return plist_new_real(value.get<double>());
        default:
            throw std::invalid_argument("value has no property-list form");
    }
}

}  // namespace

std::string xmlPropertyList(const nlohmann::json& value) {
    PlistHandle root(toPlist(value), &plist_free);
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    std::unique_ptr<char, decltype(&free)> owner(xml, &free);
    if (xml == nullptr) throw std::runtime_error("property list could not be encoded");
    return std::string(xml, length);
}

nlohmann::json parsePropertyList(std::string_view bytes) {
    if (bytes.size() > std::numeric_limits<uint32_t>::max())
        throw std::runtime_error("property list too large");
    if (bytes.starts_with("bplist00"))
        BinaryListShape(bytes).check();
    else
        checkXml(bytes);
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (root == nullptr) throw std::runtime_error("not a property list");
    PlistHandle owner(root, &plist_free);
    return toJson(root, 0);
}

}  // namespace ovra::platform
