// Event messages in the flatbuffer layout of the facilities' ev44 schema
// (and an44, the same table with a per-event int16 weight): a table of
// vectors, written front to back at memory speed. No Python in here.
//
// Layout of one message (offsets in bytes, every field at its alignment):
//   0  root offset (u32) -> table      4  file identifier "ev44" / "an44"
//   8  vtable: size, table size, one u16 per field (source_name, message_id,
//      reference_time, reference_time_index, time_of_flight, pixel_id, weight)
//  28  table: soffset to the vtable, message_id (i64), then the uoffsets
//      of the vectors and the string, which follow the table in that order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace kelo::flat {

// A read-only strided run of unsigned integers of 2, 4 or 8 bytes.
struct Column {
    const uint8_t* base = nullptr;
    ptrdiff_t stride = 0;
    int width = 0;  // bytes of one item; 0: absent
    uint64_t at(size_t i) const {
        const uint8_t* p = base + (ptrdiff_t)i * stride;
        switch (width) {
            case 2: { uint16_t v; std::memcpy(&v, p, 2); return v; }
            case 4: { uint32_t v; std::memcpy(&v, p, 4); return v; }
            default: { uint64_t v; std::memcpy(&v, p, 8); return v; }
        }
    }
};

constexpr int64_t kSpan = std::numeric_limits<int32_t>::max();  // one pulse's time_of_flight range

// ToA ticks of 1.5625 ns (25/16 ns) since the shutter's rising edge -> whole
// ns, rounded down. A tick is longer than a ns, so ceil(ns * 16 / 25) gives
// the ticks back exactly.
// (Wrapping arithmetic: ToAs that are not times give wrong times, never undefined behaviour.)
inline int64_t ticks_to_ns(int64_t ticks) { return (int64_t)((uint64_t)ticks * 25) >> 4; }  // arithmetic shift: floor
inline int64_t wrap_add(int64_t a, int64_t b) { return (int64_t)((uint64_t)a + (uint64_t)b); }
inline bool within_span(int64_t lo_ticks, int64_t hi_ticks) {
    return (__int128)ticks_to_ns(hi_ticks) - ticks_to_ns(lo_ticks) <= kSpan;
}

constexpr size_t kTableAt = 28;                                  // (kTableAt + 4) % 8 == 0: message_id aligned

struct Pulse {
    size_t first;   // hit index
    int64_t ticks;  // its earliest ToA, ticks since the shutter's rising edge
    int64_t base() const { return ticks_to_ns(ticks); }
};

struct Message {
    size_t first, end;           // hits
    size_t pulse0, pulses;       // into Plan::pulses
    size_t bytes;                // encoded size
    // offsets of the length words of the vectors and the string
    size_t ref, index, tof, pixel, weight, source;
};

struct Plan {
    std::vector<Pulse> pulses;
    std::vector<Message> messages;
};

inline size_t align(size_t v, size_t a) { return (v + a - 1) / a * a; }

class Encoder {
public:
    Column address, toa, tot;  // tot.width == 0: ev44, else an44 with the ToT as weight
    uint64_t shutter_ticks = 0;
    size_t n = 0;
    size_t source_len = 0;

    bool weighted() const { return tot.width != 0; }
    size_t fields() const { return weighted() ? 7 : 6; }
    size_t per_hit() const { return weighted() ? 10 : 8; }
    size_t table_bytes() const { return 4 + 8 + 4 * (fields() - 1); }  // soffset, message_id, uoffsets
    int64_t rel(size_t i) const { return (int64_t)(toa.at(i) - shutter_ticks); }  // wraps to the signed difference
    int64_t rel_ns(size_t i) const { return ticks_to_ns(rel(i)); }

    // Size of a message of `hits` hits in `pulses` pulses; fills the offsets.
    size_t layout(Message& m, size_t hits, size_t pulses) const {
        size_t pos = kTableAt + table_bytes();
        if ((pos + 4) % 8) pos += 4;                        // i64 data 8-aligned
        m.ref = pos;
        pos += 4 + 8 * pulses;
        m.index = pos;
        pos += 4 + 4 * pulses;
        m.tof = pos;
        pos += 4 + 4 * hits;
        m.pixel = pos;
        pos += 4 + 4 * hits;
        if (weighted()) {
            m.weight = pos;
            pos = align(pos + 4 + 2 * hits, 4);
        }
        m.source = pos;
        pos += 4 + source_len + 1;
        return align(pos, 8);
    }

    // Messages of at most max_bytes each (at least one hit a message).
    // A message is one pulse unless its hits span more than int32 ns.
    Plan plan(size_t max_bytes) const {
        Plan p;
        Message probe{};
        size_t fixed = layout(probe, 0, 1);
        size_t cap = max_bytes > fixed ? (max_bytes - fixed) / per_hit() : 0;
        cap = std::max<size_t>(cap, 1);
        size_t a = 0;
        do {
            size_t b = std::min(n, a + cap);
            auto [lo, hi] = range(a, b);
            Message m{};
            m.first = a;
            m.pulse0 = p.pulses.size();
            if (b == a || within_span(lo, hi)) {
                p.pulses.push_back({a, b == a ? 0 : lo});
                m.end = b;
            } else {
                // pulses cut where the span would overflow; each costs 12 bytes
                size_t i = a, pulses = 0;
                while (i < n) {
                    int64_t plo = rel(i), phi = plo;
                    size_t start = i;
                    if (i > a && layout(m, i + 1 - a, pulses + 1) > max_bytes) break;
                    for (++i; i < n; ++i) {
                        int64_t t = rel(i);
                        int64_t nlo = std::min(plo, t), nhi = std::max(phi, t);
                        if (!within_span(nlo, nhi) || layout(m, i + 1 - a, pulses + 1) > max_bytes) break;
                        plo = nlo, phi = nhi;
                    }
                    p.pulses.push_back({start, plo});
                    ++pulses;
                }
                m.end = i;
            }
            m.pulses = p.pulses.size() - m.pulse0;
            m.bytes = layout(m, m.end - m.first, m.pulses);
            p.messages.push_back(m);
            a = m.end;
        } while (a < n);
        return p;
    }

    // Writes message m into out (m.bytes, zeroed by the writer here).
    void write(uint8_t* out, const Plan& p, const Message& m, const char* source, int64_t message_id, int64_t reference_ns) const {
        std::memset(out, 0, std::min<size_t>(m.bytes, m.ref + 4));
        auto u16 = [&](size_t at, uint16_t v) { std::memcpy(out + at, &v, 2); };
        auto u32 = [&](size_t at, uint32_t v) { std::memcpy(out + at, &v, 4); };
        auto i64 = [&](size_t at, int64_t v) { std::memcpy(out + at, &v, 8); };
        const size_t T = kTableAt, nf = fields();
        u32(0, (uint32_t)T);
        std::memcpy(out + 4, weighted() ? "an44" : "ev44", 4);
        u16(8, (uint16_t)(4 + 2 * nf));
        u16(10, (uint16_t)table_bytes());
        // field order of the schema: source_name, message_id, reference_time,
        // reference_time_index, time_of_flight, pixel_id, weight
        const uint16_t slot[7] = {12, 4, 16, 20, 24, 28, 32};
        for (size_t f = 0; f < nf; ++f) u16(12 + 2 * f, slot[f]);
        u32(T, (uint32_t)(T - 8));  // soffset: the vtable is 20 bytes before the table
        i64(T + 4, message_id);
        const size_t targets[7] = {m.source, 0, m.ref, m.index, m.tof, m.pixel, m.weight};
        for (size_t f = 0; f < nf; ++f)
            if (f != 1) u32(T + slot[f], (uint32_t)(targets[f] - (T + slot[f])));
        size_t hits = m.end - m.first;
        // pulses
        u32(m.ref, (uint32_t)m.pulses);
        u32(m.index, (uint32_t)m.pulses);
        for (size_t k = 0; k < m.pulses; ++k) {
            const Pulse& q = p.pulses[m.pulse0 + k];
            i64(m.ref + 4 + 8 * k, wrap_add(reference_ns, q.base()));
            u32(m.index + 4 + 4 * k, (uint32_t)(q.first - m.first));
        }
        // events, pulse by pulse
        u32(m.tof, (uint32_t)hits);
        u32(m.pixel, (uint32_t)hits);
        int32_t* tof = (int32_t*)(out + m.tof + 4);
        uint32_t* pixel = (uint32_t*)(out + m.pixel + 4);
        for (size_t k = 0; k < m.pulses; ++k) {
            const Pulse& q = p.pulses[m.pulse0 + k];
            size_t end = k + 1 < m.pulses ? p.pulses[m.pulse0 + k + 1].first : m.end;
            times(tof + (q.first - m.first), q.first, end, q.ticks);
        }
        copy(address, pixel, m.first, m.end);
        if (weighted()) {
            u32(m.weight, (uint32_t)hits);
            int16_t* w = (int16_t*)(out + m.weight + 4);
            weights(w, m.first, m.end);
            size_t tail = m.weight + 4 + 2 * hits;
            std::memset(out + tail, 0, m.source - tail);
        }
        size_t len = source_len;
        u32(m.source, (uint32_t)len);
        std::memcpy(out + m.source + 4, source, len);
        std::memset(out + m.source + 4 + len, 0, m.bytes - (m.source + 4 + len));
    }

private:
    // The loops of the data path, one per column width: the compiler
    // vectorises each of them.
    template <class T>
    static const T* typed(const Column& c, size_t i) { return (const T*)(c.base + (ptrdiff_t)i * c.stride); }

    template <class T>
    std::pair<int64_t, int64_t> range_of(size_t a, size_t b) const {
        const ptrdiff_t s = toa.stride / (ptrdiff_t)sizeof(T);
        const T* p = typed<T>(toa, a);
        const uint64_t sh = shutter_ticks;
        int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
        for (size_t i = 0; i < b - a; ++i) {
            int64_t t = (int64_t)((uint64_t)p[(ptrdiff_t)i * s] - sh);
            lo = std::min(lo, t);
            hi = std::max(hi, t);
        }
        return {lo, hi};
    }
    std::pair<int64_t, int64_t> range(size_t a, size_t b) const {
        if (toa.width == 8 && toa.stride % 8 == 0) return range_of<uint64_t>(a, b);
        if (toa.width == 4 && toa.stride % 4 == 0) return range_of<uint32_t>(a, b);
        int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
        for (size_t i = a; i < b; ++i) lo = std::min(lo, rel(i)), hi = std::max(hi, rel(i));
        return {lo, hi};
    }

    // ns since the pulse's earliest hit in 32-bit arithmetic: from a whole
    // multiple of 16 ticks (25 ns) below it, d ticks are 25 * (d / 16) +
    // floor(25 * (d % 16) / 16) ns, and a pulse spans less than 2**32 ticks.
    template <class T>
    void times_of(int32_t* out, size_t a, size_t b, int64_t first) const {
        const ptrdiff_t s = toa.stride / (ptrdiff_t)sizeof(T);
        const T* p = typed<T>(toa, a);
        const int64_t b16 = first & ~(int64_t)15;
        const uint64_t from = shutter_ticks + (uint64_t)b16;
        const uint32_t off = (uint32_t)(ticks_to_ns(b16) - ticks_to_ns(first));  // in (-25, 0], modulo 2**32
        for (size_t i = 0; i < b - a; ++i) {
            uint32_t d = (uint32_t)((uint64_t)p[(ptrdiff_t)i * s] - from);
            out[i] = (int32_t)(25 * (d >> 4) + ((25 * (d & 15)) >> 4) + off);
        }
    }
    void times(int32_t* out, size_t a, size_t b, int64_t first) const {
        if (toa.width == 8 && toa.stride % 8 == 0) return times_of<uint64_t>(out, a, b, first);
        if (toa.width == 4 && toa.stride % 4 == 0) return times_of<uint32_t>(out, a, b, first);
        for (size_t i = a; i < b; ++i) out[i - a] = (int32_t)(uint32_t)((uint64_t)rel_ns(i) - (uint64_t)ticks_to_ns(first));
    }
    static void copy(const Column& c, uint32_t* out, size_t a, size_t b) {
        if (c.width == 4 && c.stride % 4 == 0) {
            const ptrdiff_t s = c.stride / 4;
            const uint32_t* p = typed<uint32_t>(c, a);
            if (s == 1) {
                std::memcpy(out, p, 4 * (b - a));
                return;
            }
            for (size_t i = 0; i < b - a; ++i) out[i] = p[(ptrdiff_t)i * s];
            return;
        }
        for (size_t i = a; i < b; ++i) out[i - a] = (uint32_t)c.at(i);
    }
    template <class T>
    void weights_of(int16_t* out, size_t a, size_t b) const {
        const ptrdiff_t s = tot.stride / (ptrdiff_t)sizeof(T);
        const T* p = typed<T>(tot, a);
        for (size_t i = 0; i < b - a; ++i) out[i] = (int16_t)std::min<T>(p[(ptrdiff_t)i * s], (T)INT16_MAX);
    }
    void weights(int16_t* out, size_t a, size_t b) const {
        if (tot.width == 2 && tot.stride % 2 == 0) return weights_of<uint16_t>(out, a, b);
        if (tot.width == 4 && tot.stride % 4 == 0) return weights_of<uint32_t>(out, a, b);
        for (size_t i = a; i < b; ++i) out[i - a] = (int16_t)std::min<uint64_t>(tot.at(i), INT16_MAX);
    }
};

// ----------------------------------------------------------------- reading

// A received ev44/an44 message, every offset and length checked against the
// buffer before use: damaged or foreign bytes give an error text, never a
// read outside the message.
class Reader {
    const uint8_t* b_;
    size_t size_;
    size_t table_ = 0, vtable_ = 0, vt_size_ = 0, tbl_size_ = 0;

    template <class T>
    T get(size_t at) const {
        T v;
        std::memcpy(&v, b_ + at, sizeof v);
        return v;
    }
    // the field's offset in the table, 0 when absent
    size_t field(size_t id, size_t bytes) const {
        size_t slot = 4 + 2 * id;
        if (slot + 2 > vt_size_) return 0;
        size_t off = get<uint16_t>(vtable_ + slot);
        return off && off + bytes <= tbl_size_ ? off : 0;
    }

public:
    const char* error = nullptr;
    bool weighted = false;
    std::string source;
    int64_t message_id = 0;
    struct Vec {
        size_t at = 0, n = 0;  // first element, elements
    } ref, index, tof, pixel, weight;

    Reader(const uint8_t* b, size_t size) : b_(b), size_(size) {
        if (size < 8) {
            error = "shorter than a message";
            return;
        }
        if (std::memcmp(b + 4, "ev44", 4) == 0)
            weighted = false;
        else if (std::memcmp(b + 4, "an44", 4) == 0)
            weighted = true;
        else {
            error = "not an ev44 or an44 message";
            return;
        }
        table_ = get<uint32_t>(0);
        if (table_ + 4 > size) {
            error = "root table outside the message";
            return;
        }
        int64_t vt = (int64_t)table_ - get<int32_t>(table_);
        if (vt < 0 || (size_t)vt + 4 > size) {
            error = "vtable outside the message";
            return;
        }
        vtable_ = (size_t)vt;
        vt_size_ = get<uint16_t>(vtable_);
        tbl_size_ = get<uint16_t>(vtable_ + 2);
        if (vt_size_ < 4 || vtable_ + vt_size_ > size || table_ + tbl_size_ > size) {
            error = "vtable or table outside the message";
            return;
        }
        if (size_t off = field(1, 8)) message_id = get<int64_t>(table_ + off);
        Vec name;
        if (!vector(0, 1, &name)) return;
        source.assign((const char*)b_ + name.at, name.n);
        if (!vector(2, 8, &ref) || !vector(3, 4, &index) || !vector(4, 4, &tof) || !vector(5, 4, &pixel)) return;
        if (weighted && !vector(6, 2, &weight)) return;
        if (tof.n != pixel.n || (weighted && weight.n != tof.n && weight.n != 0)) {
            error = "time_of_flight, pixel_id and weight differ in length";
            return;
        }
        if (ref.n != index.n) {
            error = "reference_time and reference_time_index differ in length";
            return;
        }
        int64_t last = 0;
        for (size_t j = 0; j < index.n; ++j) {
            int64_t k = get<int32_t>(index.at + 4 * j);
            if (k < last || (size_t)k > tof.n || (j == 0 && k != 0 && tof.n)) {
                error = "reference_time_index out of order or range";
                return;
            }
            last = k;
        }
        if (tof.n && !ref.n) error = "events without a reference time";
    }

    // A vector (or the string, elem 1) of field `id`; absent: empty.
    bool vector(size_t id, size_t elem, Vec* v) {
        *v = {};
        size_t off = field(id, 4);
        if (!off) return true;
        size_t pos = table_ + off;
        uint64_t at = (uint64_t)pos + get<uint32_t>(pos);
        if (at + 4 > size_) {
            error = "a vector outside the message";
            return false;
        }
        uint64_t n = get<uint32_t>((size_t)at);
        if (at + 4 + n * elem > size_) {
            error = "a vector longer than the message";
            return false;
        }
        *v = {(size_t)at + 4, (size_t)n};
        return true;
    }

    // The hits: addresses, ToA ticks (ceil of ns * 16 / 25 since the
    // shutter, plus shutter_ticks) and, when tot is given, the weights.
    void hits(uint32_t* address, uint64_t* toa, uint16_t* tot, int64_t rise_ns, uint64_t shutter_ticks) const {
        if (pixel.n) std::memcpy(address, b_ + pixel.at, 4 * pixel.n);
        for (size_t j = 0; j < ref.n; ++j) {
            size_t a = (size_t)get<int32_t>(index.at + 4 * j);
            size_t e = j + 1 < ref.n ? (size_t)get<int32_t>(index.at + 4 * (j + 1)) : tof.n;
            // base = 25 q + r, 0 <= r < 25: q whole ticks of 16, then ceil((r + tof) * 16 / 25)
            int64_t base = wrap_add(get<int64_t>(ref.at + 8 * j), (int64_t)(0 - (uint64_t)rise_ns));
            int64_t q = base / 25, r = base % 25;
            if (r < 0) r += 25, q -= 1;
            uint64_t from = shutter_ticks + (uint64_t)q * 16;
            for (size_t i = a; i < e; ++i) {
                int64_t x = (r + get<int32_t>(tof.at + 4 * i)) * 16;
                int64_t t = x >= 0 ? (x + 24) / 25 : -((-x) / 25);
                toa[i] = from + (uint64_t)t;
            }
        }
        if (tot) {
            if (weight.n)
                std::memcpy(tot, b_ + weight.at, 2 * weight.n);
            else
                std::memset(tot, 0, 2 * tof.n);
        }
    }
};

}  // namespace kelo::flat
