#include "platform/PropertyList.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

#include <plist/plist.h>

namespace ovra::platform {
namespace {

using PlistHandle = std::unique_ptr<void, decltype(&plist_free)>;

nlohmann::json toJson(plist_t node, int depth) {
    // Nesting is bounded so a hostile file cannot exhaust the stack.
    if (depth > 64) throw std::runtime_error("property list nested too deeply");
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
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) throw std::runtime_error("property list too large");
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (root == nullptr) throw std::runtime_error("not a property list");
    PlistHandle owner(root, &plist_free);
    return toJson(root, 0);
}

}  // namespace ovra::platform
