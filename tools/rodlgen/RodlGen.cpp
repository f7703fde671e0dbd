// rodlgen: writes the glue of a service library from its definition (.rodl)
// and the properties file beside it, at build time.
//
//   rodlgen DEFINITION PROPERTIES OUTPUT_FOLDER INCLUDE_PREFIX
//
// For a library L it writes, into OUTPUT_FOLDER:
//   L_Intf.h/.cpp  names, wire classes of the structures and arrays, the service
//                  interfaces and their proxies, the event writers (server side),
//                  receiver interfaces and event invokers (client side), and the
//                  registrations made when the program is loaded;
//   L_Invk.h/.cpp  the server-side invoker of each service.
// INCLUDE_PREFIX is the folder the generated files include each other by
// ("server/service"). A file whose text is unchanged is not written again.
//
// Every operation follows the same rules, which live here once:
//  - a request carries the In and InOut parameters in the definition's order; a
//    response, named after the operation followed by "Response", carries Result
//    first, then the Out and InOut parameters in that order;
//  - an operation with neither a result nor an Out or InOut parameter answers
//    with roNoResponse, unless the definition marks it ForceAsyncResponse;
//  - objects read as parameters and object results belong to the invoker and are
//    freed on every way out (an InOut object replaced by the operation: both);
//    the proxy frees nothing, and objects it reads pass to its caller;
//  - the proxy empties text and variant Out parameters before it sends.
// A parameter that cannot be read fails inside the message's read with
// "Error reading parameter %s: ..." before the operation runs.
//
// The properties file (see docs/remoting.md) gives what the definition has no
// place for: per operation "before-login", "never-blocks", "proves-agent"; per
// service "implemented-by: Class header"; per library "binary-values: variant".
#include "platform/remoting/Rodl.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>

using namespace remoting;

namespace {

[[noreturn]] void fail(const QString &message) { throw std::runtime_error(message.toStdString()); }

QString quoted(const QString &text) { return QStringLiteral("QStringLiteral(\"%1\")").arg(text); }

// ---- the properties file ------------------------------------------------------

struct ServiceProperties {
    QString implementationClass; // the service object's class, instead of the interface
    QString implementationHeader;
    QMap<QString, QStringList> operations;
};

struct Properties {
    bool variants = false; // Binary parameters carry variants
    QMap<QString, ServiceProperties> services;
    QString loginOperation; // the one that proves an agent
};

const RodlOperation *findOperation(const RodlService &s, const QString &name) {
    for (const RodlInterface &i : s.interfaces)
        for (const RodlOperation &o : i.operations)
            if (o.name == name) return &o;
    return nullptr;
}

Properties readProperties(const QString &path, const LibraryModel &model) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) fail(QStringLiteral("%1: cannot be read").arg(path));
    Properties props;
    const RodlService *service = nullptr;
    int lineNo = 0;
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    for (QString line : lines) {
        ++lineNo;
        auto error = [&](const QString &m) { fail(QStringLiteral("%1:%2: %3").arg(path).arg(lineNo).arg(m)); };
        const qsizetype hash = line.indexOf(QLatin1Char('#'));
        if (hash >= 0) line.truncate(hash);
        line = line.trimmed();
        if (line.isEmpty()) continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            const QString name = line.mid(1, line.size() - 2).trimmed();
            service = model.findService(name);
            if (!service || service->name != name) error(QStringLiteral("no service %1 in the definition").arg(name));
            props.services[name];
            continue;
        }
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words[0].endsWith(QLatin1Char(':'))) {
            const QString key = words[0].chopped(1);
            const QStringList values = words.mid(1);
            if (!service && key == QLatin1String("binary-values") && values.size() == 1 &&
                (values[0] == QLatin1String("binary") || values[0] == QLatin1String("variant"))) {
                props.variants = values[0] == QLatin1String("variant");
            } else if (service && key == QLatin1String("implemented-by") && values.size() == 2) {
                ServiceProperties &sp = props.services[service->name];
                sp.implementationClass = values[0];
                sp.implementationHeader = values[1];
            } else {
                error(QStringLiteral("unknown setting \"%1\"").arg(line));
            }
            continue;
        }
        if (!service) error(QStringLiteral("an operation outside a [service] section"));
        const QString op = words[0];
        if (!findOperation(*service, op)) error(QStringLiteral("no operation %1 in %2").arg(op, service->name));
        QStringList &list = props.services[service->name].operations[op];
        for (const QString &p : words.mid(1)) {
            static const QSet<QString> known{QStringLiteral("before-login"), QStringLiteral("never-blocks"),
                                             QStringLiteral("proves-agent")};
            if (!known.contains(p)) error(QStringLiteral("unknown property \"%1\"").arg(p));
            if (p == QLatin1String("proves-agent")) {
                if (!props.loginOperation.isEmpty()) error(QStringLiteral("a second proves-agent"));
                props.loginOperation = op;
            }
            if (!list.contains(p)) list << p;
        }
    }
    return props;
}

// ---- types ------------------------------------------------------------------------

enum class Kind { WideString, AnsiString, Integer, Int64, Boolean, DateTime, Binary, Variant, Struct, Array };

struct Type {
    Kind kind;
    QString name; // the class of a structure or an array

    bool object() const { return kind == Kind::Binary || kind == Kind::Struct || kind == Kind::Array; }

    QString value() const {
        switch (kind) {
        case Kind::WideString:
            return QStringLiteral("QString");
        case Kind::AnsiString:
            return QStringLiteral("QByteArray");
        case Kind::Integer:
            return QStringLiteral("qint32");
        case Kind::Int64:
            return QStringLiteral("qint64");
        case Kind::Boolean:
            return QStringLiteral("bool");
        case Kind::DateTime:
            return QStringLiteral("QDateTime");
        case Kind::Binary:
            return QStringLiteral("remoting::Binary");
        case Kind::Variant:
            return QStringLiteral("QVariant");
        case Kind::Struct:
        case Kind::Array:
            return name;
        }
        return {};
    }
    // A local, a result: objects are owned.
    QString owned() const { return object() ? QStringLiteral("std::unique_ptr<%1>").arg(value()) : value(); }
    QString init() const {
        if (kind == Kind::Integer || kind == Kind::Int64) return QStringLiteral(" = 0");
        if (kind == Kind::Boolean) return QStringLiteral(" = false");
        return {};
    }
    bool byReference() const {
        return kind == Kind::WideString || kind == Kind::AnsiString || kind == Kind::DateTime || kind == Kind::Variant;
    }
    QString in() const {
        if (object()) return QStringLiteral("const %1 *").arg(value());
        return byReference() ? QStringLiteral("const %1 &").arg(value()) : value();
    }
    QString out() const { return owned() + QStringLiteral(" &"); }
    QString inOut() const { return object() ? value() + QStringLiteral(" *&") : value() + QStringLiteral(" &"); }
    // Emptied by the proxy before it sends.
    bool emptiedBeforeCall() const {
        return kind == Kind::WideString || kind == Kind::AnsiString || kind == Kind::Variant || object();
    }

    // The serializer's word for a plain value (ReadX/WriteX); empty for objects and variants.
    QString plain() const {
        switch (kind) {
        case Kind::WideString:
            return QStringLiteral("UnicodeString");
        case Kind::AnsiString:
            return QStringLiteral("AnsiString");
        case Kind::Integer:
            return QStringLiteral("Integer");
        case Kind::Int64:
            return QStringLiteral("Int64");
        case Kind::Boolean:
            return QStringLiteral("Boolean");
        case Kind::DateTime:
            return QStringLiteral("DateTime");
        default:
            return {};
        }
    }
    // Date-times travel as such, not as bare numbers.
    QString note() const { return kind == Kind::DateTime ? QStringLiteral("   // paIsDateTime") : QString(); }

    // A statement that reads the parameter `name` of msg into `target` (of owned()).
    QString read(const QString &name, const QString &target) const {
        if (plain().isEmpty()) return QStringLiteral("%1 = %2;").arg(target, readExpression(name));
        return QStringLiteral("msg.Read%1(%2, %3);%4").arg(plain(), quoted(name), target, note());
    }
    // Objects and variants: an expression that reads the parameter.
    QString readExpression(const QString &name) const {
        const QString n = quoted(name);
        switch (kind) {
        case Kind::Binary:
            return QStringLiteral("remoting::readBinary(msg, %1)").arg(n);
        case Kind::Struct:
            return QStringLiteral("remoting::readStruct<%1>(msg, %2)").arg(this->name, n);
        case Kind::Array:
            return QStringLiteral("remoting::readArray<%1>(msg, %2)").arg(this->name, n);
        case Kind::Variant:
            return QStringLiteral("provider::readVariant(msg, %1)").arg(n);
        default:
            fail(QStringLiteral("no read expression for %1").arg(value()));
        }
    }
    // A statement that writes `expression` (a value, or a pointer to an object) as `name`.
    QString write(const QString &name, const QString &expression) const {
        const QString n = quoted(name);
        if (!plain().isEmpty()) return QStringLiteral("msg.Write%1(%2, %3);%4").arg(plain(), n, expression, note());
        switch (kind) {
        case Kind::Binary:
            return QStringLiteral("msg.WriteBinary(%1, %2);").arg(n, expression);
        case Kind::Struct:
            return QStringLiteral("msg.WriteStruct(%1, %2, %3::staticTypeInfo());").arg(n, expression, this->name);
        case Kind::Array:
            return QStringLiteral("msg.WriteArray(%1, %2, %3::staticTypeInfo());").arg(n, expression, this->name);
        default:
            return QStringLiteral("provider::writeVariant(msg, %1, %2);").arg(n, expression);
        }
    }
};

// ---- the library as the generator sees it -------------------------------------------

struct Param {
    QString name;
    Type type;
    enum Direction { In, Out, InOut, Result } direction;
    bool sent() const { return direction == In || direction == InOut; }
    bool answered() const { return direction != In; }
};

struct Operation {
    QString name;
    std::vector<Param> params; // Result excluded, definition order
    std::optional<Param> result;
    bool forceAsyncResponse = false;
    QStringList properties;

    bool noResponse() const {
        return !result && !forceAsyncResponse &&
               std::none_of(params.begin(), params.end(), [](const Param &p) { return p.answered(); });
    }
};

struct Service {
    QString name;
    QString iid;
    std::vector<Operation> operations;
    QString implementationClass, implementationHeader;
    QString iface() const { return QLatin1Char('I') + name; }
    QString object() const { return implementationClass.isEmpty() ? iface() : implementationClass; }
};

struct Sink {
    QString name;
    QString iid;
    std::vector<Operation> events;
};

struct Element {
    QString name;
    Type type;
};

struct Struct {
    QString name;
    std::vector<Element> elements; // declared order
};

struct Library {
    QString name;
    bool variants = false;
    QString loginOperation;
    std::vector<Struct> structs;
    std::vector<RodlArray> arrays;
    std::vector<Service> services;
    std::vector<Sink> sinks;
};

const QSet<QString> &reservedNames() {
    // The generated code's own names, and words C++ keeps for itself.
    static const QSet<QString> names{QStringLiteral("instance"), QStringLiteral("msg"),    QStringLiteral("options"),
                                     QStringLiteral("service"),  QStringLiteral("sender"), QStringLiteral("target"),
                                     QStringLiteral("delete"),   QStringLiteral("new"),    QStringLiteral("class"),
                                     QStringLiteral("default")};
    return names;
}

QString uidText(const QUuid &id) { return id.toString(QUuid::WithBraces).toUpper(); }

Type typeOf(const LibraryModel &m, const QString &dataType, bool variants) {
    const QString t = dataType.toLower();
    if (t == QLatin1String("widestring")) return {Kind::WideString, {}};
    if (t == QLatin1String("ansistring")) return {Kind::AnsiString, {}};
    if (t == QLatin1String("integer")) return {Kind::Integer, {}};
    if (t == QLatin1String("int64")) return {Kind::Int64, {}};
    if (t == QLatin1String("boolean")) return {Kind::Boolean, {}};
    if (t == QLatin1String("datetime")) return {Kind::DateTime, {}};
    if (t == QLatin1String("binary")) return {variants ? Kind::Variant : Kind::Binary, {}};
    if (const RodlStruct *s = m.findStruct(dataType)) return {Kind::Struct, s->name};
    if (const RodlArray *a = m.findArray(dataType)) return {Kind::Array, a->name};
    fail(QStringLiteral("the data type %1 is not supported").arg(dataType));
}

Operation operationOf(const LibraryModel &m, const RodlOperation &o, bool variants, bool event) {
    Operation op;
    op.name = o.name;
    op.forceAsyncResponse = o.forceAsyncResponse;
    for (const RodlParam &p : o.params) {
        if (reservedNames().contains(p.name))
            fail(QStringLiteral("%1: the parameter name %2 is reserved by the generator").arg(o.name, p.name));
        Param param{p.name, typeOf(m, p.dataType, variants), Param::In};
        if (p.flag == QLatin1String("Result"))
            param.direction = Param::Result;
        else if (p.flag == QLatin1String("Out"))
            param.direction = Param::Out;
        else if (p.flag == QLatin1String("InOut"))
            param.direction = Param::InOut;
        else if (p.flag != QLatin1String("In") && !(event && p.flag.isEmpty()))
            fail(QStringLiteral("%1: unknown flag %2 of %3").arg(o.name, p.flag, p.name));
        if (event && param.direction != Param::In) fail(QStringLiteral("event %1: parameters are In").arg(o.name));
        if (param.direction == Param::Result) {
            if (op.result) fail(QStringLiteral("%1: two results").arg(o.name));
            op.result = param;
        } else {
            op.params.push_back(param);
        }
    }
    return op;
}

Library libraryOf(const LibraryModel &m, const Properties &props) {
    Library lib;
    lib.name = m.name;
    lib.variants = props.variants;
    lib.loginOperation = props.loginOperation;
    for (const RodlStruct &s : m.structs) {
        Struct st{s.name, {}};
        for (const RodlParam &e : s.elements) {
            const Type t = typeOf(m, e.dataType, false);
            if (t.kind != Kind::WideString && t.kind != Kind::AnsiString && t.kind != Kind::Binary)
                fail(QStringLiteral("%1.%2: structure elements are text or Binary").arg(s.name, e.name));
            st.elements.push_back({e.name, t});
        }
        lib.structs.push_back(std::move(st));
    }
    for (const RodlArray &a : m.arrays) {
        if (!m.findStruct(a.elementType)) fail(QStringLiteral("%1: array elements are structures").arg(a.name));
        lib.arrays.push_back(a);
    }
    for (const RodlService &s : m.services) {
        if (s.interfaces.size() != 1) fail(QStringLiteral("%1: one interface per service").arg(s.name));
        const ServiceProperties sp = props.services.value(s.name);
        Service svc{s.name, uidText(s.interfaces[0].uid), {}, sp.implementationClass, sp.implementationHeader};
        for (const RodlOperation &o : s.interfaces[0].operations) {
            Operation op = operationOf(m, o, props.variants, false);
            op.properties = sp.operations.value(o.name);
            svc.operations.push_back(std::move(op));
        }
        lib.services.push_back(std::move(svc));
    }
    for (const RodlService &s : m.eventSinks) {
        if (s.interfaces.size() != 1) fail(QStringLiteral("%1: one interface per sink").arg(s.name));
        Sink sink{s.name, uidText(s.interfaces[0].uid), {}};
        for (const RodlOperation &o : s.interfaces[0].operations) sink.events.push_back(operationOf(m, o, false, true));
        lib.sinks.push_back(std::move(sink));
    }
    return lib;
}

// ---- code ------------------------------------------------------------------------

class Code {
public:
    Code &operator<<(const QString &line) {
        text_ += line;
        text_ += QLatin1Char('\n');
        return *this;
    }
    Code &operator<<(const char *line) { return *this << QString::fromUtf8(line); }
    const QString &text() const { return text_; }

private:
    QString text_;
};

QString libraryConstant(const Library &l) { return QStringLiteral("k%1Name").arg(l.name); }
QString serviceConstant(const Service &s) { return QStringLiteral("k%1Name").arg(s.name); }
QString sinkConstant(const Sink &s) { return QStringLiteral("k%1Sink").arg(s.name); }

QString signature(const Operation &op, const QString &qualified, bool withSender) {
    QStringList params;
    if (withSender) params << QStringLiteral("const QUuid &sender");
    for (const Param &p : op.params) {
        const QString type = p.direction == Param::In    ? p.type.in()
                             : p.direction == Param::Out ? p.type.out()
                                                         : p.type.inOut();
        params << type +
                      (type.endsWith(QLatin1Char('&')) || type.endsWith(QLatin1Char('*')) ? QString()
                                                                                          : QStringLiteral(" ")) +
                      p.name;
    }
    const QString ret = op.result ? op.result->type.owned() : QStringLiteral("void");
    return QStringLiteral("%1 %2(%3)").arg(ret, qualified, params.join(QStringLiteral(", ")));
}

QString banner(const QString &definition, const QString &properties) {
    return QStringLiteral("// Generated by tools/rodlgen from %1 and %2: do not edit.\n"
                          "// Change those and build again.")
        .arg(definition, properties);
}

void structDeclaration(Code &c, const Struct &s) {
    c << QStringLiteral("class %1 : public remoting::TROComplexType {").arg(s.name) << "public:"
      << "    static const remoting::TypeInfo &staticTypeInfo();"
      << "    const remoting::TypeInfo &typeInfo() const override { return staticTypeInfo(); }"
      << "    void Assign(const remoting::Persistent *source) override;"
      << "    void ReadComplex(remoting::Serializer &s) override;"
      << "    void WriteComplex(remoting::Serializer &s) const override;"
      << "    QVariant propertyValue(const QString &name) const override;"
      << "";
    for (const Element &e : s.elements) {
        if (e.type.kind == Kind::Binary) {
            c << QStringLiteral("    // Never null: a missing stream is made on the first read and kept.")
              << QStringLiteral("    remoting::Binary *%1() const;").arg(e.name)
              << QStringLiteral("    void set%1(remoting::Binary *v);   // takes ownership").arg(e.name)
              << QStringLiteral("    bool has%1() const { return f%1 != nullptr; }").arg(e.name);
        } else {
            c << QStringLiteral("    const %1 &%2() const { return f%2; }").arg(e.type.value(), e.name)
              << QStringLiteral("    void set%2(const %1 &v) { f%2 = v; }").arg(e.type.value(), e.name);
        }
    }
    c << ""
      << "private:";
    for (const Element &e : s.elements)
        c << QStringLiteral("    %1%2 f%3;")
                 .arg(e.type.kind == Kind::Binary ? QStringLiteral("mutable ") : QString(), e.type.owned(), e.name);
    c << "};"
      << "";
}

QString elementWrite(const Element &e) {
    if (e.type.kind == Kind::Binary) return QStringLiteral("s.WriteBinary(%1, f%2.get());").arg(quoted(e.name), e.name);
    return QStringLiteral("s.Write%1(%2, f%3);").arg(e.type.plain(), quoted(e.name), e.name);
}

void structDefinition(Code &c, const Struct &s) {
    c << QStringLiteral("// ---- %1").arg(s.name) << ""
      << QStringLiteral("const remoting::TypeInfo &%1::staticTypeInfo() {").arg(s.name)
      << QStringLiteral("    static const remoting::TypeInfo t{%1, [] { return static_cast<remoting::TROComplexType "
                        "*>(new %2); },")
             .arg(quoted(s.name), s.name)
      << "                                      false};"
      << "    return t;"
      << "}"
      << "";
    for (const Element &e : s.elements) {
        if (e.type.kind != Kind::Binary) continue;
        c << QStringLiteral("remoting::Binary *%1::%2() const {").arg(s.name, e.name)
          << QStringLiteral("    if (!f%1) f%1 = std::make_unique<remoting::Binary>();").arg(e.name)
          << QStringLiteral("    return f%1.get();").arg(e.name) << "}"
          << "" << QStringLiteral("void %1::set%2(remoting::Binary *v) {").arg(s.name, e.name)
          << QStringLiteral("    if (v != f%1.get()) f%1.reset(v);").arg(e.name) << "}"
          << "";
    }
    c << QStringLiteral("void %1::Assign(const remoting::Persistent *source) {").arg(s.name)
      << "    TROComplexType::Assign(source);"
      << QStringLiteral("    auto *from = dynamic_cast<const %1 *>(source);").arg(s.name)
      << "    if (!from || from == this) return;";
    for (const Element &e : s.elements) {
        if (e.type.kind == Kind::Binary)
            c << QStringLiteral("    if (from->f%1)").arg(e.name)
              << QStringLiteral("        %1()->copyFrom(*from->f%1);").arg(e.name) << "    else"
              << QStringLiteral("        f%1.reset();").arg(e.name);
        else
            c << QStringLiteral("    f%1 = from->f%1;").arg(e.name);
    }
    c << "}"
      << "";
    // Binary messages carry the elements in alphabetical order, SOAP in declared order.
    std::vector<Element> alphabetical = s.elements;
    std::stable_sort(alphabetical.begin(), alphabetical.end(), [](const Element &a, const Element &b) {
        return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
    });
    c << QStringLiteral("void %1::WriteComplex(remoting::Serializer &s) const {").arg(s.name)
      << "    if (s.RecordStrictOrder()) {" << QStringLiteral("        s.ChangeClass(%1);").arg(quoted(s.name));
    for (const Element &e : s.elements) c << QStringLiteral("        ") + elementWrite(e);
    c << "    } else {";
    for (const Element &e : alphabetical) c << QStringLiteral("        ") + elementWrite(e);
    c << "    }"
      << "}"
      << "";
    c << QStringLiteral("void %1::ReadComplex(remoting::Serializer &s) {").arg(s.name)
      << "    if (s.RecordStrictOrder()) {";
    for (const Element &e : s.elements)
        c << QStringLiteral("        remoting::readElement(s, %1, f%2);").arg(quoted(e.name), e.name);
    c << "    } else {";
    for (const Element &e : alphabetical)
        c << QStringLiteral("        remoting::readElement(s, %1, f%2);").arg(quoted(e.name), e.name);
    c << "    }"
      << "}"
      << "";
    c << QStringLiteral("QVariant %1::propertyValue(const QString &name) const {").arg(s.name);
    if (std::all_of(s.elements.begin(), s.elements.end(), [](const Element &e) { return e.type.kind == Kind::Binary; }))
        c << "    Q_UNUSED(name);";
    for (const Element &e : s.elements) {
        if (e.type.kind == Kind::Binary) continue;
        const QString value = e.type.kind == Kind::AnsiString
                                  ? QStringLiteral("QString::fromLocal8Bit(f%1)").arg(e.name)
                                  : QStringLiteral("f%1").arg(e.name);
        c << QStringLiteral("    if (name.compare(QLatin1String(\"%1\"), Qt::CaseInsensitive) == 0) return %2;")
                 .arg(e.name, value);
    }
    c << "    return {};"
      << "}"
      << "";
}

// ---- the proxy ---------------------------------------------------------------------

void proxyMethod(Code &c, const Library &l, const Service &s, const Operation &op) {
    c << signature(op, QStringLiteral("T%1_Proxy::%2").arg(s.name, op.name), false) + QStringLiteral(" {");
    for (const Param &p : op.params) {
        if (p.direction != Param::Out || !p.type.emptiedBeforeCall()) continue;
        c << (p.type.object()                ? QStringLiteral("    %1.reset();").arg(p.name)
              : p.type.kind == Kind::Variant ? QStringLiteral("    %1 = QVariant();").arg(p.name)
                                             : QStringLiteral("    %1.clear();").arg(p.name));
    }
    if (op.result) c << QStringLiteral("    %1 Result%2;").arg(op.result->type.owned(), op.result->type.init());
    QStringList writes, reads;
    for (const Param &p : op.params)
        if (p.sent()) writes << p.type.write(p.name, p.name);
    auto readBack = [&](const Param &p) {
        if (p.direction == Param::InOut && p.type.object())
            return QStringLiteral("%1 = %2.release();").arg(p.name, p.type.readExpression(p.name));
        return p.type.read(p.name, p.name);
    };
    if (op.result) reads << readBack(*op.result);
    for (const Param &p : op.params)
        if (p.answered()) reads << readBack(p);
    auto lambda = [](const QStringList &statements) {
        if (statements.isEmpty()) return QStringLiteral("{}");
        QString body = QStringLiteral("[&](remoting::IROMessage &msg) {\n");
        for (const QString &st : statements) body += QStringLiteral("             ") + st + QLatin1Char('\n');
        return body + QStringLiteral("         }");
    };
    c << QStringLiteral("    Call(%1, %2,").arg(libraryConstant(l), quoted(op.name))
      << QStringLiteral("         %1,").arg(lambda(writes)) << QStringLiteral("         %1);").arg(lambda(reads));
    if (op.result) c << "    return Result;";
    c << "}"
      << "";
}

// ---- the invoker -------------------------------------------------------------------

QString invokerSignature(const QString &qualified) {
    return QStringLiteral("void %1(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,\n"
                          "        remoting::TROResponseOptions &options)")
        .arg(qualified);
}

QString propertyFlags(const Operation &op) {
    QStringList flags;
    if (op.properties.contains(QLatin1String("before-login"))) flags << QStringLiteral("remoting::opBeforeLogin");
    if (op.properties.contains(QLatin1String("never-blocks"))) flags << QStringLiteral("remoting::opNeverBlocks");
    return flags.join(QStringLiteral(" | "));
}

void invokerHandler(Code &c, const Library &l, const Service &s, const Operation &op) {
    c << invokerSignature(QStringLiteral("T%1_Invoker::Invoke_%2").arg(s.name, op.name)) + QStringLiteral(" {");
    QStringList args;
    for (const Param &p : op.params) {
        const Type &t = p.type;
        if (p.direction == Param::InOut && t.object()) {
            c << QStringLiteral("    remoting::InOutObject<%1> %2(%3);")
                     .arg(t.value(), p.name, t.readExpression(p.name));
            args << p.name + QStringLiteral(".value");
            continue;
        }
        if (p.sent() && (t.object() || t.kind == Kind::Variant)) {
            c << QStringLiteral("    %1 %2 = %3;").arg(t.owned(), p.name, t.readExpression(p.name));
        } else {
            c << QStringLiteral("    %1 %2%3;").arg(t.owned(), p.name, t.init());
            if (p.sent()) c << QStringLiteral("    ") + t.read(p.name, p.name);
        }
        args << (p.direction == Param::In && t.object() ? p.name + QStringLiteral(".get()") : p.name);
    }
    c << QStringLiteral("    %1 &service = remoting::interfaceCast<%1>(instance);").arg(s.object());
    const QString call = QStringLiteral("service.%1(%2);").arg(op.name, args.join(QStringLiteral(", ")));
    if (op.result)
        c << QStringLiteral("    %1%2 Result = %3")
                 .arg(op.result->type.object() ? QString() : QStringLiteral("const "), op.result->type.owned(), call);
    else
        c << QStringLiteral("    ") + call;
    c << QStringLiteral("    msg.InitializeResponseMessage(%1, %2, %3);")
             .arg(libraryConstant(l), serviceConstant(s), quoted(op.name + QStringLiteral("Response")));
    auto written = [](const Param &p) {
        if (!p.type.object()) return p.name;
        return p.name + (p.direction == Param::InOut ? QStringLiteral(".value") : QStringLiteral(".get()"));
    };
    if (op.result) c << QStringLiteral("    ") + op.result->type.write(op.result->name, written(*op.result));
    for (const Param &p : op.params)
        if (p.answered()) c << QStringLiteral("    ") + p.type.write(p.name, written(p));
    c << "    msg.Finalize();";
    c << (op.noResponse() ? QStringLiteral("    options = remoting::roNoResponse;")
                          : QStringLiteral("    Q_UNUSED(options);"));
    c << "}"
      << "";
}

// ---- files -------------------------------------------------------------------------

struct Output {
    QString name;
    QString text;
};

Output intfHeader(const Library &l, const QString &banner) {
    Code c;
    c << "#pragma once" << banner
      << QStringLiteral("// The contract of the service library %1: its names, the wire classes of its").arg(l.name)
      << "// structures and arrays, the service interfaces with their proxies, the event"
      << "// writers (server side) and the receivers' event invokers (client side)."
      << "// Ownership: objects passed in (streams, structures, arrays) stay the caller's;"
      << "// objects returned pass to the caller. AnsiString values are 8-bit text in the"
      << "// locale's encoding."
      << "#include \"platform/remoting/Client.h\""
      << "#include \"platform/remoting/EventRepository.h\""
      << "#include \"platform/remoting/Types.h\""
      << ""
      << "#include <QByteArray>"
      << "#include <QDateTime>"
      << "#include <QString>"
      << "#include <QUuid>"
      << "#include <QVariant>"
      << ""
      << "#include <memory>"
      << "";
    c << QStringLiteral("inline const QString %1 = %2;").arg(libraryConstant(l), quoted(l.name));
    for (const Service &s : l.services)
        c << QStringLiteral("inline const QString %1 = %2;").arg(serviceConstant(s), quoted(s.name));
    for (const Sink &s : l.sinks)
        c << QStringLiteral("inline const QString %1 = %2;").arg(sinkConstant(s), quoted(s.name));
    c << ""
      << "// The definition document as the endpoint serves it; defined beside the definition."
      << QStringLiteral("QByteArray %1Rodl();").arg(l.name) << "";
    if (!l.structs.empty())
        c << "// ---- structures"
          << "";
    for (const Struct &s : l.structs) structDeclaration(c, s);
    if (!l.arrays.empty())
        c << "// ---- arrays"
          << "";
    for (const RodlArray &a : l.arrays)
        c << QStringLiteral("class %1 : public remoting::ArrayOf<%2, %1> {").arg(a.name, a.elementType) << "public:"
          << "    static const remoting::TypeInfo &arrayTypeInfo();"
          << "};"
          << "";
    for (const Service &s : l.services) {
        c << QStringLiteral("// ---- service %1").arg(s.name) << "" << QStringLiteral("class %1 {").arg(s.iface())
          << "public:" << QStringLiteral("    static QUuid IID() { return QUuid(%1); }").arg(quoted(s.iid))
          << QStringLiteral("    virtual ~%1() = default;").arg(s.iface()) << "";
        for (const Operation &op : s.operations)
            c << QStringLiteral("    virtual ") + signature(op, op.name, false) + QStringLiteral(" = 0;");
        c << "};"
          << "" << QStringLiteral("class T%1_Proxy : public remoting::TROProxy, public %2 {").arg(s.name, s.iface())
          << "public:" << QStringLiteral("    T%1_Proxy(std::shared_ptr<remoting::IROMessage> message,").arg(s.name)
          << "              std::shared_ptr<remoting::IROTransportChannel> channel, bool cloneMessage = false,"
          << "              const QString &interfaceName = {});"
          << "";
        for (const Operation &op : s.operations)
            c << QStringLiteral("    ") + signature(op, op.name, false) + QStringLiteral(" override;");
        c << ""
          << "protected:"
          << QStringLiteral("    QString ServiceInterfaceName() const override { return %1; }").arg(serviceConstant(s))
          << "};"
          << "";
    }
    for (const Sink &s : l.sinks) {
        c << QStringLiteral("// ---- event sink %1").arg(s.name) << ""
          << QStringLiteral("class I%1_Writer : public virtual remoting::IROEventWriter {").arg(s.name)
          << "public:" << QStringLiteral("    static QUuid IID() { return QUuid(%1); }").arg(quoted(s.iid));
        for (const Operation &e : s.events)
            c << QStringLiteral("    virtual ") + signature(e, e.name, true) + QStringLiteral(" = 0;");
        c << "};"
          << "" << QStringLiteral("class T%1_Writer : public remoting::TROEventWriter, public I%1_Writer {").arg(s.name)
          << "public:"
          << "    using remoting::TROEventWriter::TROEventWriter;";
        for (const Operation &e : s.events)
            c << QStringLiteral("    ") + signature(e, e.name, true) + QStringLiteral(" override;");
        c << "};"
          << "" << QStringLiteral("// What a client that receives %1 implements.").arg(s.name)
          << QStringLiteral("class I%1 : public virtual remoting::IInterface {").arg(s.name)
          << "public:" << QStringLiteral("    static QUuid IID() { return I%1_Writer::IID(); }").arg(s.name);
        for (const Operation &e : s.events)
            c << QStringLiteral("    virtual ") + signature(e, e.name, false) + QStringLiteral(" = 0;");
        c << "};"
          << "" << QStringLiteral("class T%1_Invoker : public remoting::TROEventInvoker {").arg(s.name)
          << "public:" << QStringLiteral("    T%1_Invoker();").arg(s.name);
        for (const Operation &e : s.events)
            c << QStringLiteral("    static void Invoke_%1(remoting::IROMessage &msg, remoting::IInterface *target);")
                     .arg(e.name);
        c << "};"
          << "";
    }
    c << "// The registrations made when the program is loaded (a static object of the"
      << "// library's unit runs them), available to tests that unload and load again."
      << QStringLiteral("void Register%1();").arg(l.name) << QStringLiteral("void Unregister%1();").arg(l.name);
    return {l.name + QStringLiteral("_Intf.h"), c.text()};
}

Output intfSource(const Library &l, const QString &banner, const QString &prefix) {
    Code c;
    c << banner << QStringLiteral("#include \"%1/%2_Intf.h\"").arg(prefix, l.name) << "";
    if (!l.loginOperation.isEmpty()) c << "#include \"platform/remoting/Access.h\"";
    if (l.variants) c << "#include \"platform/provider/VariantBinary.h\"";
    c << "";
    for (const Struct &s : l.structs) structDefinition(c, s);
    for (const RodlArray &a : l.arrays)
        c << QStringLiteral("const remoting::TypeInfo &%1::arrayTypeInfo() {").arg(a.name)
          << QStringLiteral("    static const remoting::TypeInfo t{%1, [] { return "
                            "static_cast<remoting::TROComplexType *>(new %2); },")
                 .arg(quoted(a.name), a.name)
          << "                                      true};"
          << "    return t;"
          << "}"
          << "";
    for (const Service &s : l.services) {
        c << QStringLiteral("// ---- proxy of %1").arg(s.name) << ""
          << QStringLiteral("T%1_Proxy::T%1_Proxy(std::shared_ptr<remoting::IROMessage> message,").arg(s.name)
          << "        std::shared_ptr<remoting::IROTransportChannel> channel, bool cloneMessage, const QString "
             "&interfaceName)"
          << "    : TROProxy(std::move(message), std::move(channel), cloneMessage, interfaceName) {}"
          << "";
        for (const Operation &op : s.operations) proxyMethod(c, l, s, op);
    }
    for (const Sink &s : l.sinks) {
        c << QStringLiteral("// ---- writer and invoker of %1").arg(s.name) << "";
        for (const Operation &e : s.events) {
            c << signature(e, QStringLiteral("T%1_Writer::%2").arg(s.name, e.name), true) + QStringLiteral(" {")
              << QStringLiteral("    writeEvent(sender, %1, %2, %3, [&](remoting::IROMessage &msg) {")
                     .arg(libraryConstant(l), sinkConstant(s), quoted(e.name));
            if (e.params.empty()) c << "        Q_UNUSED(msg);";
            for (const Param &p : e.params) c << QStringLiteral("        ") + p.type.write(p.name, p.name);
            c << "    });"
              << "}"
              << "";
        }
        c << QStringLiteral("T%1_Invoker::T%1_Invoker() {").arg(s.name);
        for (const Operation &e : s.events)
            c << QStringLiteral("    RegisterHandler(%1, &Invoke_%2);").arg(quoted(e.name), e.name);
        c << "}"
          << "";
        for (const Operation &e : s.events) {
            c << QStringLiteral(
                     "void T%1_Invoker::Invoke_%2(remoting::IROMessage &msg, remoting::IInterface *target) {")
                     .arg(s.name, e.name);
            QStringList args;
            if (e.params.empty()) c << "    Q_UNUSED(msg);";
            for (const Param &p : e.params) {
                if (p.type.object() || p.type.kind == Kind::Variant) {
                    c << QStringLiteral("    %1 %2 = %3;").arg(p.type.owned(), p.name, p.type.readExpression(p.name));
                } else {
                    c << QStringLiteral("    %1 %2%3;").arg(p.type.owned(), p.name, p.type.init())
                      << QStringLiteral("    ") + p.type.read(p.name, p.name);
                }
                args << (p.type.object() ? p.name + QStringLiteral(".get()") : p.name);
            }
            c << QStringLiteral("    remoting::interfaceCast<I%1>(target).%2(%3);")
                     .arg(s.name, e.name, args.join(QStringLiteral(", ")))
              << "}"
              << "";
        }
    }
    c << "// ---- registrations"
      << "" << QStringLiteral("void Register%1() {").arg(l.name);
    for (const Struct &s : l.structs)
        c << QStringLiteral("    remoting::RegisterROClass(%1::staticTypeInfo());").arg(s.name);
    for (const RodlArray &a : l.arrays)
        c << QStringLiteral("    remoting::RegisterROClass(%1::staticTypeInfo());").arg(a.name);
    for (const Service &s : l.services)
        c << QStringLiteral("    remoting::RegisterProxyClass(%1::IID(),").arg(s.iface())
          << "        [](std::shared_ptr<remoting::IROMessage> m, std::shared_ptr<remoting::IROTransportChannel> c,"
          << "           bool clone, const QString &iface) -> std::shared_ptr<void> {"
          << QStringLiteral("            std::shared_ptr<%1> p = std::make_shared<T%2_Proxy>(std::move(m), "
                            "std::move(c), clone, iface);")
                 .arg(s.iface(), s.name)
          << "            return std::static_pointer_cast<void>(p);"
          << "        });";
    for (const Sink &s : l.sinks)
        c << QStringLiteral("    remoting::RegisterEventWriterClass(I%1_Writer::IID(),").arg(s.name)
          << "        [](remoting::EventRepository *r) -> std::shared_ptr<remoting::IROEventWriter> {"
          << QStringLiteral("            return std::make_shared<T%1_Writer>(r);").arg(s.name) << "        });"
          << QStringLiteral(
                 "    remoting::RegisterEventInvokerClass(%1, [] { return std::make_unique<T%2_Invoker>(); });")
                 .arg(sinkConstant(s), s.name);
    if (!l.loginOperation.isEmpty())
        c << QStringLiteral("    remoting::setLoginOperation(%1);").arg(quoted(l.loginOperation));
    c << "}"
      << "" << QStringLiteral("void Unregister%1() {").arg(l.name);
    for (const Struct &s : l.structs)
        c << QStringLiteral("    remoting::UnregisterROClass(%1::staticTypeInfo());").arg(s.name);
    for (const RodlArray &a : l.arrays)
        c << QStringLiteral("    remoting::UnregisterROClass(%1::staticTypeInfo());").arg(a.name);
    for (const Service &s : l.services)
        c << QStringLiteral("    remoting::UnregisterProxyClass(%1::IID());").arg(s.iface());
    for (const Sink &s : l.sinks)
        c << QStringLiteral("    remoting::UnregisterEventWriterClass(I%1_Writer::IID());").arg(s.name)
          << QStringLiteral("    remoting::UnregisterEventInvokerClass(%1);").arg(sinkConstant(s));
    if (!l.loginOperation.isEmpty()) c << "    remoting::setLoginOperation(QString());";
    c << "}"
      << ""
      << "namespace {"
      << "struct LoadTimeRegistration {" << QStringLiteral("    LoadTimeRegistration() { Register%1(); }").arg(l.name)
      << QStringLiteral("    ~LoadTimeRegistration() { Unregister%1(); }").arg(l.name) << "} g_registration;"
      << "} // namespace";
    return {l.name + QStringLiteral("_Intf.cpp"), c.text()};
}

Output invkHeader(const Library &l, const QString &banner) {
    Code c;
    c << "#pragma once" << banner
      << QStringLiteral("// Server-side dispatch of the services of %1: one handler per operation, each").arg(l.name)
      << "// reading the request's parameters, calling the service object and writing the"
      << "// response. The constructor gives each operation its declared properties."
      << "#include \"platform/remoting/Service.h\""
      << "";
    for (const Service &s : l.services) {
        c << QStringLiteral("class T%1_Invoker : public remoting::TROInvoker {").arg(s.name)
          << "public:" << QStringLiteral("    T%1_Invoker();").arg(s.name) << "";
        for (const Operation &op : s.operations)
            c << QStringLiteral("    static ") +
                     invokerSignature(QStringLiteral("Invoke_") + op.name)
                         .replace(QStringLiteral("\n        "), QStringLiteral("\n            ")) +
                     QLatin1Char(';');
        c << "};"
          << "";
    }
    return {l.name + QStringLiteral("_Invk.h"), c.text()};
}

Output invkSource(const Library &l, const QString &banner, const QString &prefix) {
    Code c;
    c << banner << QStringLiteral("#include \"%1/%2_Invk.h\"").arg(prefix, l.name) << ""
      << QStringLiteral("#include \"%1/%2_Intf.h\"").arg(prefix, l.name);
    QStringList headers;
    for (const Service &s : l.services)
        if (!s.implementationHeader.isEmpty() && !headers.contains(s.implementationHeader))
            headers << s.implementationHeader;
    if (l.variants) headers << QStringLiteral("platform/provider/VariantBinary.h");
    for (const QString &h : headers) c << QStringLiteral("#include \"%1\"").arg(h);
    c << "";
    for (const Service &s : l.services) {
        c << QStringLiteral("T%1_Invoker::T%1_Invoker() {").arg(s.name);
        for (const Operation &op : s.operations) {
            const QString flags = propertyFlags(op);
            c << QStringLiteral("    RegisterHandler(%1, &Invoke_%2%3);")
                     .arg(quoted(op.name), op.name, flags.isEmpty() ? QString() : QStringLiteral(", ") + flags);
        }
        c << "    abstract_ = false;"
          << "}"
          << "";
        for (const Operation &op : s.operations) invokerHandler(c, l, s, op);
    }
    return {l.name + QStringLiteral("_Invk.cpp"), c.text()};
}

void store(const QString &folder, const Output &o) {
    const QString path = folder + QLatin1Char('/') + o.name;
    const QByteArray bytes = o.text.toUtf8();
    QFile f(path);
    if (f.open(QIODevice::ReadOnly) && f.readAll() == bytes) return;
    f.close();
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) fail(QStringLiteral("%1: cannot be written").arg(path));
    f.write(bytes);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: rodlgen DEFINITION PROPERTIES OUTPUT_FOLDER INCLUDE_PREFIX\n");
        return 2;
    }
    const QString definition = QString::fromLocal8Bit(argv[1]);
    const QString properties = QString::fromLocal8Bit(argv[2]);
    const QString folder = QString::fromLocal8Bit(argv[3]);
    const QString prefix = QString::fromLocal8Bit(argv[4]);
    try {
        QFile f(definition);
        if (!f.open(QIODevice::ReadOnly)) fail(QStringLiteral("%1: cannot be read").arg(definition));
        const LibraryModel model = LibraryModel::parse(f.readAll());
        const Library lib = libraryOf(model, readProperties(properties, model));
        const QString b = banner(QFileInfo(definition).fileName(), QFileInfo(properties).fileName());
        if (!QDir().mkpath(folder)) fail(QStringLiteral("%1: cannot be made").arg(folder));
        for (const Output &o :
             {intfHeader(lib, b), intfSource(lib, b, prefix), invkHeader(lib, b), invkSource(lib, b, prefix)})
            store(folder, o);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "rodlgen: %s\n", e.what());
        return 1;
    }
    return 0;
}
