#pragma once
// A process-wide table of registered classes, safe to use from any thread.
#include <QHash>

#include <mutex>

namespace remoting {

template <class Key, class Value>
class Registry {
public:
    void insert(const Key &key, Value value) {
        std::lock_guard l(mutex_);
        table_.insert(key, std::move(value));
    }
    void remove(const Key &key) {
        std::lock_guard l(mutex_);
        table_.remove(key);
    }
    // The registered value, or an empty one.
    Value value(const Key &key) const {
        std::lock_guard l(mutex_);
        return table_.value(key);
    }
    QList<Value> values() const {
        std::lock_guard l(mutex_);
        return table_.values();
    }

private:
    mutable std::mutex mutex_;
    QHash<Key, Value> table_;
};

} // namespace remoting
