#pragma once
// Little-endian values in a byte array: the writers, and a reader that checks
// every read against what is left and raises its owner's error when too little is.
#include "platform/Exception.h"

#include <QByteArray>
#include <QtEndian>

#include <cstring>

namespace provider {

template <class T>
void put(QByteArray &out, T v) {
    char b[sizeof(T)];
    qToLittleEndian(v, b);
    out.append(b, sizeof(T));
}

inline void putDouble(QByteArray &out, double d) {
    quint64 bits;
    std::memcpy(&bits, &d, sizeof bits);
    put<quint64>(out, bits);
}

class LittleEndianReader {
public:
    using EndsEarly = kesta::Exception (*)();
    LittleEndianReader(const QByteArray &b, EndsEarly endsEarly)
        : p_(b.constData()), left_(b.size()), endsEarly_(endsEarly) {}
    qsizetype left() const { return left_; }
    void need(qsizetype n) const {
        if (n < 0 || left_ < n) throw endsEarly_();
    }
    template <class T>
    T get() {
        need(sizeof(T));
        const T v = qFromLittleEndian<T>(p_);
        p_ += sizeof(T);
        left_ -= sizeof(T);
        return v;
    }
    double getDouble() {
        const quint64 bits = get<quint64>();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    QByteArray bytes(qsizetype n) {
        need(n);
        QByteArray b(p_, n);
        p_ += n;
        left_ -= n;
        return b;
    }

private:
    const char *p_;
    qsizetype left_;
    EndsEarly endsEarly_;
};

} // namespace provider
