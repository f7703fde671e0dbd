#pragma once
// One exception type for the whole program. Errors carry a class name as well as
// a message because both travel to remote clients and reach the log as they are.
// Where the thrower can say in the operator's words what went wrong, it adds
// that text too: message boxes show it, and the message stays for the log.
#include <QString>
#include <exception>
#include <string>

namespace kesta {

class Exception : public std::exception {
public:
    explicit Exception(QString message, QString className = QStringLiteral("Exception"))
        : message_(std::move(message)), className_(std::move(className)), utf8_(message_.toStdString()) {}

    const QString &message() const noexcept { return message_; }
    const QString &className() const noexcept { return className_; }
    const char *what() const noexcept override { return utf8_.c_str(); }

    // The operator's text (empty when the thrower gave none).
    const QString &operatorText() const noexcept { return operatorText_; }
    Exception &&forOperator(QString text) && {
        operatorText_ = std::move(text);
        return std::move(*this);
    }

private:
    QString message_;
    QString className_;
    std::string utf8_;
    QString operatorText_;
};

// The common kinds, named after the classes the clients and the log know them by.
inline Exception ConvertError(const QString &m) { return Exception(m, QStringLiteral("EConvertError")); }
inline Exception InOutError(const QString &m) { return Exception(m, QStringLiteral("EInOutError")); }
inline Exception IniFileError(const QString &m) { return Exception(m, QStringLiteral("EIniFileException")); }
inline Exception DatabaseError(const QString &m) { return Exception(m, QStringLiteral("EDatabaseError")); }

// Text of any exception, for the log and the clients.
inline QString messageOf(const std::exception &e) {
    if (auto *k = dynamic_cast<const Exception *>(&e)) return k->message();
    return QString::fromUtf8(e.what());
}

// What a message box shows of an exception: its operator's text, else `fallback`.
inline QString operatorTextOf(const std::exception &e, const QString &fallback) {
    if (auto *k = dynamic_cast<const Exception *>(&e); k && !k->operatorText().isEmpty()) return k->operatorText();
    return fallback;
}

} // namespace kesta
