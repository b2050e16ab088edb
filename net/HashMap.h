// A small fixed-bucket hash map from integer keys to values.
//
// Used by the socket registry to find the object that owns a socket from the
// key its events carry. A key's bucket is the key modulo the bucket count;
// each bucket is a list searched from its head, new pairs go to its end, so a
// key inserted twice is found (and removed) in insertion order. The map owns
// only its pairs, not what the values point to. Not thread-safe: one thread
// owns a map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <utility>

template <class Value, size_t Buckets>
class CHashMap {
    static_assert(Buckets > 0, "a hash map needs at least one bucket");

public:
    using Key = uint64_t;

    CHashMap() = default;
    virtual ~CHashMap() = default;
    CHashMap(const CHashMap&) = delete;
    CHashMap& operator=(const CHashMap&) = delete;

    // Appends (key, value) to the key's bucket.
    virtual void Insert(Key key, Value value) { m_buckets[Bucket(key)].emplace_back(key, std::move(value)); }

    // The value of the first pair with this key, in `value`. False when none.
    virtual bool Lookup(Key key, Value& value) const {
        for (const auto& pair : m_buckets[Bucket(key)]) {
            if (pair.first == key) {
                value = pair.second;
                return true;
            }
        }
        return false;
    }

    // Erases the first pair with this key. False when none.
    virtual bool Remove(Key key) {
        auto& bucket = m_buckets[Bucket(key)];
        for (auto it = bucket.begin(); it != bucket.end(); ++it) {
            if (it->first == key) {
                bucket.erase(it);
                return true;
            }
        }
        return false;
    }

    size_t Count() const {
        size_t n = 0;
        for (const auto& bucket : m_buckets) n += bucket.size();
        return n;
    }

    static size_t Bucket(Key key) { return static_cast<size_t>(key % Buckets); }

private:
    std::list<std::pair<Key, Value>> m_buckets[Buckets];
};
