#pragma once
// A Windows profile (ini) file with the semantics of the Windows profile
// routines, which the configuration file was always read and written through:
//  - section and key names match without regard to case; the first section and
//    the first key of a name count;
//  - a value is the text after the first '=' with its surrounding blanks
//    removed; quotes mean nothing;
//  - integers are decimal, or hexadecimal after "0x", "0X" or "$"; a missing or
//    malformed number reads as the caller's default; Booleans are integers,
//    any number but 0 being true, and are written "1" and "0".
// Every read goes to the disk; every write is on disk when it returns, made
// atomically (temporary file and rename) and serialised within the process per
// file, so writers on different threads never lose each other's keys. Other
// sections, keys, comments and their order and spelling are kept. A new file is
// readable and writable by its owner only. Text is in the locale's 8-bit
// encoding; a file that starts with a UTF-8 byte order mark is read and
// written as UTF-8. CR LF line ends are read, and kept when the file has them.
#include <QString>

#include <functional>

namespace ini {

class IniFile {
public:
    explicit IniFile(QString path);

    const QString &fileName() const { return path_; }

    QString readString(const QString &section, const QString &key, const QString &defaultValue) const;
    int readInteger(const QString &section, const QString &key, int defaultValue) const;
    bool readBool(const QString &section, const QString &key, bool defaultValue) const;

    // Raise kesta::IniFileError ("Unable to write to <path>") when the file
    // cannot be written; the file is then as it was.
    void writeString(const QString &section, const QString &key, const QString &value);
    void writeInteger(const QString &section, const QString &key, int value);
    void writeBool(const QString &section, const QString &key, bool value);

    bool sectionExists(const QString &section) const;
    bool valueExists(const QString &section, const QString &key) const;
    void deleteKey(const QString &section, const QString &key);
    void eraseSection(const QString &section);

private:
    struct Document;
    void modify(const std::function<bool(Document &)> &change);

    QString path_;
};

// The number a profile value stands for, or defaultValue (see above).
int parseInteger(const QString &text, int defaultValue);

} // namespace ini
