#pragma once
// One exception type for the whole program. Errors carry a class name as well as
// a message because both travel to remote clients and reach the log and the
// message boxes as they are.
#include <QString>
#include <exception>
#include <string>

namespace kesta {

class Exception : public std::exception {
public:
    explicit Exception(QString message, QString className = QStringLiteral("Exception"))
        : message_(std::move(message)), className_(std::move(className)),
          utf8_(message_.toStdString()) {}

    const QString &message() const noexcept { return message_; }
    const QString &className() const noexcept { return className_; }
    const char *what() const noexcept override { return utf8_.c_str(); }

private:
    QString message_;
    QString className_;
    std::string utf8_;
};

// The common kinds, named after the classes the clients and the log know them by.
inline Exception ConvertError(const QString &m) { return Exception(m, QStringLiteral("EConvertError")); }
inline Exception InOutError(const QString &m) { return Exception(m, QStringLiteral("EInOutError")); }
inline Exception IniFileError(const QString &m) { return Exception(m, QStringLiteral("EIniFileException")); }
inline Exception DatabaseError(const QString &m) { return Exception(m, QStringLiteral("EDatabaseError")); }

// Text of any exception, for logs and message boxes.
inline QString messageOf(const std::exception &e) {
    if (auto *k = dynamic_cast<const Exception *>(&e)) return k->message();
    return QString::fromUtf8(e.what());
}

} // namespace kesta
