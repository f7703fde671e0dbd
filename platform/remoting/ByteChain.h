#pragma once
// Bytes in pieces that live elsewhere, kept alive by the chain's holders: a
// value a message sends without copying it (the events a session collects,
// straight from the shared event log). The pieces never change while a chain
// holds them.
#include <QByteArray>

#include <cstddef>
#include <memory>
#include <vector>

namespace remoting {

class ByteChain {
public:
    struct Piece {
        const char *data;
        std::size_t size;
    };

    // Bytes held by a holder given with hold(); a piece that continues the
    // last one in memory extends it.
    void append(const char *data, std::size_t size) {
        if (!size) return;
        if (!pieces_.empty() && pieces_.back().data + pieces_.back().size == data)
            pieces_.back().size += size;
        else
            pieces_.push_back({data, size});
        size_ += size;
    }
    // Bytes the chain holds itself.
    void append(QByteArray bytes) {
        if (bytes.isEmpty()) return;
        auto held = std::make_shared<const QByteArray>(std::move(bytes));
        append(held->constData(), std::size_t(held->size()));
        holders_.push_back(std::move(held));
    }
    void hold(std::shared_ptr<const void> holder) { holders_.push_back(std::move(holder)); }
    void append(const ByteChain &other) {
        for (const Piece &p : other.pieces_) append(p.data, p.size);
        holders_.insert(holders_.end(), other.holders_.begin(), other.holders_.end());
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::vector<Piece> &pieces() const { return pieces_; }

    void appendTo(QByteArray &out) const {
        out.reserve(out.size() + qsizetype(size_));
        for (const Piece &p : pieces_) out.append(p.data, qsizetype(p.size));
    }
    QByteArray joined() const {
        QByteArray out;
        appendTo(out);
        return out;
    }

private:
    std::vector<Piece> pieces_;
    std::vector<std::shared_ptr<const void>> holders_;
    std::size_t size_ = 0;
};

} // namespace remoting
