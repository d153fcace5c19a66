/*
 * Keeps settings in an XML property list by teaching QSettings that file format. A value travels
 * from JSON to QVariant on its way into QSettings, and back to JSON when the file is written or a
 * caller reads it. Reads call sync before looking and changes call it afterwards, because the file
 * is shared with other processes.
 */
#include "platform/Defaults.hpp"

#include <stdexcept>

#include <QIODevice>
#include <QSettings>
#include <QStringList>
#include <QVariant>

#include "platform/Folders.hpp"
#include "platform/PropertyList.hpp"

namespace ovra::platform {
namespace {

// Converts recursively, so nested arrays and objects keep their shape. Null and other kinds
// without a case become an invalid QVariant.
QVariant toVariant(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            return value.get<bool>();
        case nlohmann::json::value_t::number_integer:
            return QVariant::fromValue(value.get<qlonglong>());
        // Unsigned numbers keep their own type: 18446744073709551615 would turn into -1 as a
        // qlonglong.
        case nlohmann::json::value_t::number_unsigned:
            return QVariant::fromValue(value.get<qulonglong>());
        case nlohmann::json::value_t::number_float:
            return value.get<double>();
        case nlohmann::json::value_t::string:
            return QString::fromStdString(value.get<std::string>());
        case nlohmann::json::value_t::array: {
            QVariantList list;
            for (const auto& element : value) list.push_back(toVariant(element));
            return list;
        }
        case nlohmann::json::value_t::object: {
            QVariantMap map;
            for (const auto& [key, member] : value.items())
                map.insert(QString::fromStdString(key), toVariant(member));
            return map;
        }
        default:
            return {};
    }
}

// The reverse of toVariant. An invalid QVariant, which QSettings returns for an absent key, falls
// to the default and becomes null, as does a type without a case.
nlohmann::json toJson(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Bool:
            return value.toBool();
        case QMetaType::Int:
        case QMetaType::LongLong:
            return value.toLongLong();
        case QMetaType::UInt:
        case QMetaType::ULongLong:
            return value.toULongLong();
        case QMetaType::Double:
            return value.toDouble();
        case QMetaType::QString:
            return value.toString().toStdString();
        case QMetaType::QStringList:
        // toList also converts a QStringList, so both kinds of list share this branch.
        case QMetaType::QVariantList: {
            nlohmann::json array = nlohmann::json::array();
            for (const QVariant& element : value.toList()) array.push_back(toJson(element));
            return array;
        }
        case QMetaType::QVariantMap: {
            nlohmann::json object = nlohmann::json::object();
            const QVariantMap map = value.toMap();
            for (auto entry = map.begin(); entry != map.end(); ++entry)
                object[entry.key().toStdString()] = toJson(entry.value());
            return object;
        }
        default:
            return nullptr;
    }
}

// Each top-level key becomes one setting; a nested dictionary stays a single map value. Returning
// false tells QSettings that the file is not in this format.
bool readPropertyListFile(QIODevice& device, QSettings::SettingsMap& map) {
    const QByteArray bytes = device.readAll();
    // An empty file counts as having no settings, not as a malformed one.
    if (bytes.isEmpty()) return true;
    try {
        const nlohmann::json root = parsePropertyList(std::string_view(bytes.constData(), bytes.size()));
        if (!root.is_object()) return false;
        for (const auto& [key, member] : root.items())
            map.insert(QString::fromStdString(key), toVariant(member));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool writePropertyListFile(QIODevice& device, const QSettings::SettingsMap& map) {
    nlohmann::json root = nlohmann::json::object();
    for (auto entry = map.begin(); entry != map.end(); ++entry)
        root[entry.key().toStdString()] = toJson(entry.value());
    const std::string xml = xmlPropertyList(root);
    // A partial write counts as a failure, as an error does.
    return device.write(xml.data(), static_cast<qint64>(xml.size())) == static_cast<qint64>(xml.size());
}

// Registration happens once per process, on first use: each call to registerFormat takes another
// of Qt's limited custom format slots. Keys are case-sensitive, so Theme and theme are separate
// settings.
QSettings::Format propertyListFormat() {
    static const QSettings::Format format =
        QSettings::registerFormat("plist", readPropertyListFile, writePropertyListFile, Qt::CaseSensitive);
    return format;
}

}  // namespace

// The path in file_ is used to create settings_, so file_ has to be the earlier member in the
// class.
Defaults::Defaults(const std::string& suite)
    : file_(homeFolder() + "/Library/Preferences/" + suite + ".plist"),
      settings_(std::make_unique<QSettings>(QString::fromStdString(file_), propertyListFormat())) {}

Defaults::~Defaults() = default;
// A moved-from object no longer holds a QSettings; it may only be destroyed or assigned to, since
// the other methods dereference settings_ unchecked.
Defaults::Defaults(Defaults&&) noexcept = default;
Defaults& Defaults::operator=(Defaults&&) noexcept = default;

// Returns null for an absent key.
nlohmann::json Defaults::value(const std::string& key) const {
    // Another process may have written since the last look.
    settings_->sync();
    return toJson(settings_->value(QString::fromStdString(key)));
}

bool Defaults::set(const std::string& key, const nlohmann::json& value) {
    // Null already means absent when read back, so storing it amounts to removing the key.
    if (value.is_null()) return remove(key);
    settings_->setValue(QString::fromStdString(key), toVariant(value));
    return writeThrough();
}

bool Defaults::remove(const std::string& key) {
    settings_->remove(QString::fromStdString(key));
    return writeThrough();
}

// For callers that want failure as an exception; set and remove report it through their result.
void Defaults::save(const std::string& key, const nlohmann::json& value) {
    if (!set(key, value)) throw std::runtime_error("设置未能保存，请检查“偏好设置”文件夹的权限。");
}

// Another process reads the file, not this object: a change that did not reach it is not saved.
bool Defaults::writeThrough() {
    // sync writes pending changes and also takes in those made by other processes. It must come
    // before status(), since setValue and remove alone change only what is held in memory.
    settings_->sync();
    return settings_->status() != QSettings::AccessError;
}

}  // namespace ovra::platform
