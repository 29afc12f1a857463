// Object layouts of the functional classes that other modules look into: the
// chip's selected mode (read by acquisition) and the callback records of
// acquisition and monitor (released by Device.finalize()). Each starts with
// the fields of FunctionalObject.
#pragma once
#include "core.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace kelo {

// Callback records by key, in insertion order.
class RecordMap {
    std::vector<std::pair<std::string, PyRef*>> items_;

public:
    PyRef* get(const std::string& key) const {
        for (auto& [k, r] : items_)
            if (k == key) return r;
        return nullptr;
    }
    void put(const std::string& key, PyRef* rec) { items_.emplace_back(key, rec); }
    void erase(const PyRef* rec) {
        std::erase_if(items_, [&](auto& item) { return item.second == rec; });
    }
    // The callables, taken out of the records for the caller to drop.
    void take_all(std::vector<PyObject*>& out) {
        for (auto& item : items_)
            if (item.second->obj) out.push_back(std::exchange(item.second->obj, nullptr));
    }
    void forget() { items_.clear(); }
};

// The registrations of one acquisition channel.
struct Channel {
    std::string key;              // the identifier up to its first NUL
    PyRef* current = nullptr;     // the record the library holds for the channel
    std::string mode;             // the mode it was registered for; empty for raw data
    bool active = false;          // an acquisition was begun and has not ended
    std::vector<PyRef*> retired;  // replaced while that acquisition could deliver to them
    bool empty() const { return !current && !active && retired.empty(); }
};

struct Channels {
    RegistrationLock lock;
    std::vector<Channel> items;

    Channel* find(const std::string& key) {
        for (auto& c : items)
            if (c.key == key) return &c;
        return nullptr;
    }
    Channel& at(const std::string& key) {
        if (Channel* c = find(key)) return *c;
        items.emplace_back().key = key;
        return items.back();
    }
    void drop_if_empty(const std::string& key) {
        std::erase_if(items, [&](const Channel& c) { return c.key == key && c.empty(); });
    }
    bool holds(const PyRef* rec) const {
        for (auto& c : items)
            if (c.current == rec || std::find(c.retired.begin(), c.retired.end(), rec) != c.retired.end()) return true;
        return false;
    }
};

constexpr size_t kModeSize = 30;

struct ChipObject {
    PyObject_HEAD
    PyObject* context;
    char mode[kModeSize];  // NUL-terminated identifier of the selected mode
};

struct AcquisitionObject {
    PyObject_HEAD
    PyObject* context;
    PyRef* data_func_ref;  // record of the latest registration attempt
    PyObject* chip;
    Channels* channels;    // accepted registrations by channel
};

// One record per monitor and event kind, handed to the library with every
// registration; a registration swaps the callable in it.
struct MonitorObject {
    PyObject_HEAD
    PyObject* context;
    RecordMap* onValueChanged;
    RecordMap* onAvailChanged;
};

// Frees a record that no registration field and no library call holds;
// what the library may still deliver to is kept.
inline void free_if_unheld(AcquisitionObject* acq, PyRef* rec) {
    if (rec && rec != acq->data_func_ref && !rec->pending && !(acq->channels && acq->channels->holds(rec))) free_record(rec);
}

inline void take(PyRef* rec, std::vector<PyObject*>& out) {
    if (rec && rec->obj) out.push_back(std::exchange(rec->obj, nullptr));
}

// Dropping a callable may run any code, so the callables are taken out of
// the records first and dropped once the records are consistent.
inline void drop_all(std::vector<PyObject*>& objs) {
    for (PyObject* o : objs) Py_DECREF(o);
}

// Drops every callable; records no acquisition can deliver to go.
inline void finalize_acquisition(AcquisitionObject* acq) {
    std::vector<PyObject*> objs;
    PyRef* attempt = std::exchange(acq->data_func_ref, nullptr);
    take(attempt, objs);
    std::vector<PyRef*> done;
    if (acq->channels)
        for (auto& c : acq->channels->items) {
            take(c.current, objs);
            for (PyRef* r : c.retired) take(r, objs);
            if (!c.active) done.insert(done.end(), c.retired.begin(), c.retired.end()), c.retired.clear();
        }
    free_if_unheld(acq, attempt);
    for (PyRef* r : done) free_if_unheld(acq, r);
    drop_all(objs);
}

inline void finalize_monitor(MonitorObject* mon) {
    std::vector<PyObject*> objs;
    if (mon->onValueChanged) mon->onValueChanged->take_all(objs);
    if (mon->onAvailChanged) mon->onAvailChanged->take_all(objs);
    drop_all(objs);
}

}  // namespace kelo
