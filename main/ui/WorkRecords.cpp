/*
 * Keeps a list of works as compact JSON text beside the few fields that filtering needs. append()
 * adds new records and prepares their search text, matching() returns positions in the list, and
 * at() parses one position back into a record. Positions stay valid until the list is cleared,
 * since append() adds at the end.
 */
#include "ui/WorkRecords.hpp"

#include <algorithm>
#include <unordered_set>

#include <QLocale>

namespace ovra {

void WorkRecords::append(const Json& batch) {
    std::unordered_set<std::string> known;
    known.reserve(entries_.size() + batch.size());
    for (const Entry& entry : entries_) known.insert(entry.key);
    // Grown by half at least, so that many small batches do not copy the list each time, and by exactly
    // the batch when it is large.
    if (entries_.capacity() < entries_.size() + batch.size())
        entries_.reserve(std::max(entries_.size() + batch.size(), entries_.capacity() * 3 / 2));
    const QLocale locale;
    for (const Json& record : batch) {
        Entry entry;
        const std::string id = text(record, "id");
        const std::string kind = text(record, "kind");
        entry.key = id + '\0' + kind;
        // A repeat within the same batch is skipped as well as one from an earlier batch; the
        // first stays.
        if (!known.insert(entry.key).second) continue;
        entry.kind = kind == "image" ? Kind::image : kind == "psd" ? Kind::psd : Kind::other;
        entry.part = !text(record, "psd_parent_id").empty();
        entry.searchText =
            locale.toLower(QString::fromStdString(text(record, "prompt") + id + text(record, "model")));
        entry.searchText.squeeze();
        // By default dump() throws on invalid UTF-8; this handler puts a replacement character
        // there instead.
        entry.text = record.dump(-1, ' ', false, Json::error_handler_t::replace);
        entry.text.shrink_to_fit();
        entries_.push_back(std::move(entry));
    }
}

Json WorkRecords::at(size_t index) const {
    // Parses anew on each call and throws when `index` is past the end.
    return parseJson(entries_.at(index).text);
}

std::vector<size_t> WorkRecords::matching(int choice, const QString& typed) const {
    // Lower-cased the same way as searchText in append(), or the two would not match.
    const QString needle = QLocale().toLower(typed);
    std::vector<size_t> shown;
    for (size_t index = 0; index < entries_.size(); ++index) {
        const Entry& entry = entries_[index];
        if (entry.kind == Kind::other || entry.part) continue;
        if (choice < 0 || choice > 2 || (choice == 1 && entry.kind != Kind::image) ||
            (choice == 2 && entry.kind != Kind::psd))
            continue;
        if (!needle.isEmpty() && !entry.searchText.contains(needle)) continue;
        shown.push_back(index);
    }
    return shown;
}

}  // namespace ovra
