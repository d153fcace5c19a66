#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <QString>

#include "Core/JsonValues.hpp"

namespace ovra {

// The works loaded so far, kept small: each record as the JSON text it arrived in, with what the list
// filters on beside it (its id, kind, whether it is a PSD's part, and its search text already lower-cased),
// so that a keystroke in the search field walks plain strings. Main thread only.
class WorkRecords {
  public:
    // Adds the records of `batch` (an array) that are not held yet (same "id" and "kind"), in their order.
    void append(const Json& batch);
    void clear() { entries_.clear(); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // Record `index` as the service sent it.
    Json at(size_t index) const;

    // The indices of the image and PSD works (not the parts of a PSD) that the list shows for the kind
    // filter (0 all, 1 images, 2 PSD works; anything else none) and the typed text, in their order.
    std::vector<size_t> matching(int choice, const QString& typed) const;

  private:
    enum class Kind : unsigned char { image, psd, other };
    struct Entry {
        std::string text;
        std::string key;     // "id", a NUL and "kind": a record is held once
        QString searchText;  // prompt, id and model, lower-cased
        Kind kind = Kind::other;
        bool part = false;  // a part of a PSD work ("psd_parent_id" set)
    };
    std::vector<Entry> entries_;
};

}  // namespace ovra
