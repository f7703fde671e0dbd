#pragma once
// The value model shared by messages, serializers and wire classes: binary
// streams, structures and arrays, the class registry, and the serializer
// interface through which wire classes read and write their elements.
#include "platform/Exception.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>
#include <QVariant>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace remoting {

// ---- error helpers -------------------------------------------------------

inline kesta::Exception ROException(const QString &m) { return kesta::Exception(m, QStringLiteral("EROException")); }

// Asking an object for an interface it does not implement.
inline kesta::Exception InterfaceNotSupported() {
    return kesta::Exception(QStringLiteral("Interface not supported"), QStringLiteral("EIntfCastError"));
}

// The object as interface I; raises InterfaceNotSupported when it is not one.
template <class I, class T>
I &interfaceCast(T *object) {
    auto *i = dynamic_cast<I *>(object);
    if (!i) throw InterfaceNotSupported();
    return *i;
}

// ---- GUID text -------------------------------------------------------------

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case: the one text form of a
// session identifier wherever it is stored or compared.
QString guidText(const QUuid &id);
// Accepts exactly the 38-character braced form, digits of either case.
// Raises EConvertError for anything else.
QUuid parseGuid(const QString &text);

// ---- date and time -------------------------------------------------------

// Day count since 1899-12-30 local time; the fraction is the time of day.
double toDayCount(const QDateTime &local);
QDateTime fromDayCount(double days);

// ---- persistent objects --------------------------------------------------

class Persistent {
public:
    virtual ~Persistent() = default;
    virtual QString className() const = 0;
    // The generic assignment refuses every source it does not know.
    virtual void Assign(const Persistent *source);
};

class FileSpan; // FileBytes.h

// A byte stream with a position, in memory. A stream may also refer to a
// stretch of a file (FileSpan) or, read in by the endpoint, to the bytes of the
// request it came with (valid until that request is answered: an operation
// keeps nothing it received, and copies what it must keep). Reading its bytes
// in the process reads a file's stretch into memory once.
class TROBinaryMemoryStream : public Persistent {
public:
    TROBinaryMemoryStream() = default;
    explicit TROBinaryMemoryStream(QByteArray bytes) : data_(std::move(bytes)) {}
    explicit TROBinaryMemoryStream(std::shared_ptr<const FileSpan> span) : span_(std::move(span)) {}
    QString className() const override { return QStringLiteral("TROBinaryMemoryStream"); }
    void Assign(const Persistent *source) override;

    const QByteArray &bytes() const;
    qint64 size() const;
    // The file stretch the stream refers to; null once its bytes are in memory.
    const std::shared_ptr<const FileSpan> &fileSpan() const { return span_; }
    qint64 position() const { return pos_; }
    void seek(qint64 pos) { pos_ = std::clamp<qint64>(pos, 0, bytes().size()); }
    void clear() {
        span_.reset();
        data_.clear();
        pos_ = 0;
    }
    void write(const QByteArray &b);
    QByteArray read(qint64 n);
    // Empties this stream and copies all of source from its start; both end at their end.
    void copyFrom(TROBinaryMemoryStream &source);

private:
    mutable QByteArray data_;
    mutable std::shared_ptr<const FileSpan> span_;
    qint64 pos_ = 0;
};
using Binary = TROBinaryMemoryStream;

// ---- complex types ---------------------------------------------------------

class TROComplexType;
class TROArray;
class Serializer;

// What the platform knows of a wire class: its name and how to make one.
struct TypeInfo {
    QString name;
    std::function<TROComplexType *()> create;
    bool isArray = false;
};

class TROComplexType : public Persistent {
public:
    virtual const TypeInfo &typeInfo() const = 0;
    QString className() const override { return typeInfo().name; }
    // Base part of a structure's assignment: anything that is no wire type at all
    // is refused by the generic assignment; a wire type is accepted here and the
    // derived class copies what it knows.
    void Assign(const Persistent *source) override;
    virtual void ReadComplex(Serializer &s) = 0;
    virtual void WriteComplex(Serializer &s) const = 0;
    // The value of a named element, for searches; invalid when there is none.
    virtual QVariant propertyValue(const QString &) const { return {}; }
};

enum SearchOption : unsigned { soIgnoreCase = 1 };
using SearchOptions = unsigned;

// Arrays own their elements. Storage length (capacity) and Count are separate.
class TROArray : public TROComplexType {
public:
    ~TROArray() override = default;
    virtual int Count() const = 0;
    virtual const TypeInfo &GetItemType() const = 0;
    virtual const TypeInfo &GetItemClass() const = 0;
    virtual TROComplexType *GetItemRef(int index) const = 0;
    virtual void SetItemRef(int index, TROComplexType *ref) = 0;
    virtual void Resize(int count) = 0;
    virtual void Delete(int index) = 0;
    virtual void Clear() = 0;
    virtual int capacity() const = 0;
    int GetIndex(const QString &propertyName, const QVariant &value, int start = 0, SearchOptions options = 0) const;
    TROComplexType *Search(const QString &propertyName, const QVariant &value, int start = 0,
                           SearchOptions options = 0) const;
    void Assign(const Persistent *source) override;

protected:
    virtual void GrowStorage() = 0;
};

// Capacity after growth from length l: by l div 4 above 64, by 16 from 9 to 64, by 4 up to 8.
inline int grownCapacity(int l) { return l > 64 ? l + l / 4 : (l > 8 ? l + 16 : l + 4); }

QString outOfBounds(int index); // "Array index out of bounds (%d)."

// The array family: one template for every element class.
template <class Elem, class Self>
class ArrayOf : public TROArray {
public:
    ArrayOf() = default;
    ~ArrayOf() override { Clear(); }
    ArrayOf(const ArrayOf &) = delete;
    ArrayOf &operator=(const ArrayOf &) = delete;

    static const TypeInfo &staticTypeInfo();
    const TypeInfo &typeInfo() const override { return staticTypeInfo(); }
    int Count() const override { return count_; }
    const TypeInfo &GetItemType() const override { return Elem::staticTypeInfo(); }
    const TypeInfo &GetItemClass() const override { return Elem::staticTypeInfo(); }
    int capacity() const override { return static_cast<int>(items_.size()); }

    TROComplexType *GetItemRef(int index) const override {
        check(index);
        return items_[index];
    }
    void SetItemRef(int index, TROComplexType *ref) override {
        check(index);
        Elem *e = static_cast<Elem *>(ref);
        if (items_[index] != e) {
            delete items_[index];
            items_[index] = e;
        }
    }
    Elem *ItemAt(int index) const { return static_cast<Elem *>(GetItemRef(index)); }
    void ReplaceItemAt(int index, Elem *e) { SetItemRef(index, e); }
    Elem *operator[](int index) const { return ItemAt(index); }

    Elem *Add() {
        Elem *e = new Elem;
        Add(e);
        return e;
    }
    int Add(Elem *value) {
        const int n = count_;
        if (n == capacity()) GrowStorage();
        items_[n] = value;
        ++count_;
        return n;
    }
    void Delete(int index) override {
        if (index < 0 || index >= count_) throw ROException(QStringLiteral("Invalid index %1").arg(index));
        delete items_[index];
        for (int i = index; i < count_ - 1; ++i) items_[i] = items_[i + 1];
        items_.resize(count_ - 1);
        --count_;
    }
    void Clear() override {
        for (int i = 0; i < count_; ++i) delete items_[i];
        items_.clear();
        count_ = 0;
    }
    void Resize(int n) override {
        if (n < 0) n = 0;
        if (n == count_) return;
        for (int i = count_ - 1; i >= n; --i) {
            delete items_[i];
            items_[i] = nullptr;
        }
        items_.resize(n, nullptr);
        for (int i = count_; i < n; ++i) items_[i] = new Elem;
        count_ = n;
    }
    void Assign(const Persistent *source) override {
        auto *src = dynamic_cast<const Self *>(source);
        if (!src) {
            TROArray::Assign(source);
            return;
        }
        if (src == this) return;
        Clear();
        for (int i = 0; i < src->Count(); ++i) {
            Elem *s = src->ItemAt(i);
            if (!s) {
                Add(nullptr);
                continue;
            }
            Elem *e = static_cast<Elem *>(s->typeInfo().create());
            e->Assign(s);
            Add(e);
        }
    }
    void ReadComplex(Serializer &s) override;
    void WriteComplex(Serializer &s) const override;

protected:
    void GrowStorage() override { items_.resize(grownCapacity(capacity()), nullptr); }

private:
    void check(int index) const {
        if (index < 0 || index >= count_) throw ROException(outOfBounds(index));
    }
    int count_ = 0;
    std::vector<Elem *> items_;
};

// ---- serializer -------------------------------------------------------------

// How wire classes and messages read and write values. The binary serializer
// ignores names and answers RecordStrictOrder false; the XML one goes by name.
class Serializer {
public:
    virtual ~Serializer() = default;
    virtual bool RecordStrictOrder() const = 0;
    virtual void ChangeClass(const QString &className) = 0;
    virtual void WriteUnicodeString(const QString &name, const QString &v, int arrayElementId = -1) = 0;
    virtual void ReadUnicodeString(const QString &name, QString &v, int arrayElementId = -1, int maxLength = -1) = 0;
    virtual void WriteAnsiString(const QString &name, const QByteArray &v, int arrayElementId = -1) = 0;
    virtual void ReadAnsiString(const QString &name, QByteArray &v, int arrayElementId = -1, int maxLength = -1) = 0;
    virtual void WriteInteger(const QString &name, qint32 v) = 0;
    virtual void ReadInteger(const QString &name, qint32 &v) = 0;
    virtual void WriteInt64(const QString &name, qint64 v) = 0;
    virtual void ReadInt64(const QString &name, qint64 &v) = 0;
    virtual void WriteBoolean(const QString &name, bool v) = 0;
    virtual void ReadBoolean(const QString &name, bool &v) = 0;
    virtual void WriteDateTime(const QString &name, const QDateTime &v) = 0;
    virtual void ReadDateTime(const QString &name, QDateTime &v) = 0;
    // null writes "absent"; a read hands back a new stream (the caller's) or null.
    virtual void WriteBinary(const QString &name, const Binary *v, int arrayElementId = -1) = 0;
    virtual void ReadBinary(const QString &name, Binary *&v, int arrayElementId = -1) = 0;
    virtual QString GetArrayElementName(const TypeInfo &itemType, const TROComplexType *ref) const {
        Q_UNUSED(ref);
        return itemType.name;
    }
    // Structures and arrays; null is "absent". Reads hand back a new object or null.
    virtual void WriteStruct(const QString &name, const TROComplexType *v, const TypeInfo &cls, int index = -1) = 0;
    virtual void ReadStruct(const QString &name, const TypeInfo &cls, TROComplexType *&out, int index = -1) = 0;
    virtual void WriteArray(const QString &name, const TROArray *v, const TypeInfo &cls) = 0;
    virtual void ReadArray(const QString &name, const TypeInfo &cls, TROArray *&out) = 0;
};

// Owning forms of the reads that hand back a new object; null where it is absent.
inline std::unique_ptr<Binary> readBinary(Serializer &s, const QString &name) {
    Binary *b = nullptr;
    s.ReadBinary(name, b);
    return std::unique_ptr<Binary>(b);
}

template <class T>
std::unique_ptr<T> readArray(Serializer &s, const QString &name) {
    TROArray *a = nullptr;
    s.ReadArray(name, T::staticTypeInfo(), a);
    return std::unique_ptr<T>(static_cast<T *>(a));
}

template <class T>
std::unique_ptr<T> readStruct(Serializer &s, const QString &name) {
    TROComplexType *v = nullptr;
    s.ReadStruct(name, T::staticTypeInfo(), v);
    return std::unique_ptr<T>(static_cast<T *>(v));
}

// An object passed in and out of an operation: the operation may put another
// object in value. Both belong to the holder, and each is freed once however
// the call ends.
template <class T>
struct InOutObject {
    explicit InOutObject(std::unique_ptr<T> read) : in(std::move(read)), value(in.get()) {}
    ~InOutObject() {
        if (value != in.get()) delete value;
    }
    InOutObject(const InOutObject &) = delete;
    InOutObject &operator=(const InOutObject &) = delete;
    std::unique_ptr<T> in;
    T *value;
};

// Each array class names its own type: Self::arrayTypeInfo().
template <class Elem, class Self>
const TypeInfo &ArrayOf<Elem, Self>::staticTypeInfo() {
    return Self::arrayTypeInfo();
}

template <class Elem, class Self>
void ArrayOf<Elem, Self>::WriteComplex(Serializer &s) const {
    s.ChangeClass(typeInfo().name);
    for (int i = 0; i < count_; ++i) {
        const QString name = s.GetArrayElementName(GetItemType(), GetItemRef(i));
        s.WriteStruct(name, items_[i], GetItemClass(), i);
    }
}

template <class Elem, class Self>
void ArrayOf<Elem, Self>::ReadComplex(Serializer &s) {
    for (int i = 0; i < count_; ++i) {
        const QString name = s.GetArrayElementName(GetItemType(), GetItemRef(i));
        TROComplexType *out = nullptr;
        s.ReadStruct(name, GetItemClass(), out, i);
        ReplaceItemAt(i, static_cast<Elem *>(out));
    }
}

// Wraps an element read error of the common family as the structures report it.
[[noreturn]] void rethrowFieldReadError(const QString &field);

// One element of a structure read into its field through a temporary: a read
// that fails leaves the field as it was and raises the wrapped error. A stream
// read in replaces the field's own, which is destroyed.
void readElement(Serializer &s, const QString &name, QString &field);
void readElement(Serializer &s, const QString &name, QByteArray &field);
void readElement(Serializer &s, const QString &name, std::unique_ptr<Binary> &field);

// ---- registry of wire classes -------------------------------------------------

void RegisterROClass(const TypeInfo &t);
void UnregisterROClass(const TypeInfo &t);
const TypeInfo *FindROClass(const QString &name); // case ignored

// Exception classes known on the client side (see the proxy's error texts).
void RegisterExceptionClass(const QString &className);
bool IsExceptionClassRegistered(const QString &className);

} // namespace remoting
