/*
 * Looks up headers without regard to case and fills a Response in one of two forms: text it owns,
 * or pieces of bytes it points at. Setting either form clears the other, and holdsBytes tells the
 * engine which one to send.
 */
#include "platform/remoting/HttpTypes.h"

#include "platform/text/AsciiCase.h"

namespace remoting {

namespace http {

bool NoCaseLess::operator()(const std::string &a, const std::string &b) const { return text::lessAscii(a, b); }

std::string Request::header(const std::string &name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

void Response::setText(std::string body, std::string contentType) {
    text_ = std::move(body);
    contentType_ = std::move(contentType);
    pieces_.clear();
    held_ = false;
}

void Response::setBytes(QByteArray head, QByteArray bytes, std::string contentType) {
    std::vector<Piece> pieces;
    // Empty arrays make no piece, so setBytes with only bytes gives one piece; with both empty it
    // gives none, yet the response still holds bytes.
    for (QByteArray *b : {&head, &bytes}) {
        if (b->isEmpty()) continue;
        // The piece's pointer aims into this shared array, which its owner keeps alive until the
        // piece is dropped.
        auto owner = std::make_shared<const QByteArray>(std::move(*b));
        pieces.push_back({owner->constData(), std::size_t(owner->size()), owner, false});
    }
    setPieces(std::move(pieces), std::move(contentType));
}

void Response::setPieces(std::vector<Piece> pieces, std::string contentType) {
    pieces_ = std::move(pieces);
    contentType_ = std::move(contentType);
    text_.clear();
    held_ = true;
}

} // namespace http

} // namespace remoting
