/*
 * Reads an XML service definition into a LibraryModel in one forward pass with QXmlStreamReader.
 * parse() checks the root Library element and takes its name, UID and version, then walks its
 * children. Services and event sinks go through readService(), structs and arrays are read in
 * place, enums are only counted, and anything else is skipped. Each loop calls
 * readNextStartElement() until it returns false at the end of its parent, and every branch
 * consumes its element fully, so the reader stays at the right depth. The find functions look
 * names up afterwards.
 */
#include "platform/remoting/Rodl.h"

#include "platform/Exception.h"

#include <QXmlStreamReader>

namespace remoting {

namespace {

// A missing attribute yields an empty string.
QString attr(const QXmlStreamReader &r, const char *n) { return r.attributes().value(QLatin1String(n)).toString(); }

// Children with any other tag are skipped. An item's own children are ignored as well, since only
// its Name, DataType and Flag attributes are taken.
std::vector<RodlParam> readParams(QXmlStreamReader &r, const char *itemTag) {
    std::vector<RodlParam> out;
    while (r.readNextStartElement()) {
        if (r.name() == QLatin1String(itemTag)) {
            out.push_back({attr(r, "Name"), attr(r, "DataType"), attr(r, "Flag")});
        }
        // Moves the reader past the end of the current child, whatever it holds.
        r.skipCurrentElement();
    }
    return out;
}

RodlService readService(QXmlStreamReader &r) {
    // A UID that does not parse gives a null QUuid.
    RodlService s{attr(r, "Name"), QUuid::fromString(attr(r, "UID")), {}};
    while (r.readNextStartElement()) {
        if (r.name() != QLatin1String("Interfaces")) {
            r.skipCurrentElement();
            continue;
        }
        while (r.readNextStartElement()) {
            if (r.name() != QLatin1String("Interface")) {
                r.skipCurrentElement();
                continue;
            }
            RodlInterface i{attr(r, "Name"), QUuid::fromString(attr(r, "UID")), {}, {}};
            while (r.readNextStartElement()) {
                if (r.name() == QLatin1String("Documentation")) {
                    // readElementText() reads through the end tag, so no skip follows.
                    i.documentation = r.readElementText();
                } else if (r.name() == QLatin1String("Operations")) {
                    while (r.readNextStartElement()) {
                        if (r.name() != QLatin1String("Operation")) {
                            r.skipCurrentElement();
                            continue;
                        }
                        // Only the exact text 1 turns ForceAsyncResponse on; any other text, or
                        // none at all, leaves it off.
                        RodlOperation op{attr(r, "Name"),
                                         QUuid::fromString(attr(r, "UID")),
                                         attr(r, "ForceAsyncResponse") == QLatin1String("1"),
                                         {}};
                        while (r.readNextStartElement()) {
                            // A second Parameters element replaces the list read from the first.
                            if (r.name() == QLatin1String("Parameters"))
                                op.params = readParams(r, "Parameter");
                            else
                                r.skipCurrentElement();
                        }
                        i.operations.push_back(std::move(op));
                    }
                } else {
                    r.skipCurrentElement();
                }
            }
            s.interfaces.push_back(std::move(i));
        }
    }
    return s;
}

} // namespace

LibraryModel LibraryModel::parse(const QByteArray &xml) {
    LibraryModel m;
    QXmlStreamReader r(xml);
    // An empty document, or one with any other root, is refused before anything else is read.
    if (!r.readNextStartElement() || r.name() != QLatin1String("Library"))
        throw kesta::Exception(QStringLiteral("Not a service definition"), QStringLiteral("EROException"));
    m.name = attr(r, "Name");
    m.uid = QUuid::fromString(attr(r, "UID"));
    m.version = attr(r, "Version");
    while (r.readNextStartElement()) {
        const auto n = r.name();
        if (n == QLatin1String("Services") || n == QLatin1String("EventSinks")) {
            const bool sinks = n == QLatin1String("EventSinks");
            while (r.readNextStartElement()) {
                // Each child of Services or EventSinks is read as a service, whatever its tag.
                RodlService s = readService(r);
                (sinks ? m.eventSinks : m.services).push_back(std::move(s));
            }
        } else if (n == QLatin1String("Structs")) {
            while (r.readNextStartElement()) {
                RodlStruct s{attr(r, "Name"),
                             QUuid::fromString(attr(r, "UID")),
                             attr(r, "AutoCreateParams") == QLatin1String("1"),
                             {}};
                while (r.readNextStartElement()) {
                    if (r.name() == QLatin1String("Elements"))
                        s.elements = readParams(r, "Element");
                    else
                        r.skipCurrentElement();
                }
                m.structs.push_back(std::move(s));
            }
        } else if (n == QLatin1String("Arrays")) {
            while (r.readNextStartElement()) {
                RodlArray a{attr(r, "Name"), QUuid::fromString(attr(r, "UID")), {}};
                while (r.readNextStartElement()) {
                    // If there are several ElementType children, the last one wins; each is
                    // skipped after its attribute is read, so the reader leaves it.
                    if (r.name() == QLatin1String("ElementType")) a.elementType = attr(r, "DataType");
                    r.skipCurrentElement();
                }
                m.arrays.push_back(std::move(a));
            }
        } else if (n == QLatin1String("Enums")) {
            while (r.readNextStartElement()) {
                // Enums are only counted; their contents are skipped.
                ++m.enumCount;
                r.skipCurrentElement();
            }
        } else {
            r.skipCurrentElement();
        }
    }
    // A reading error ends every readNextStartElement() loop early, so a document that breaks part
    // way through is refused here rather than returned half read.
    if (r.hasError())
        throw kesta::Exception(QStringLiteral("Invalid service definition: %1").arg(r.errorString()),
                               QStringLiteral("EROException"));
    return m;
}

const RodlService *LibraryModel::findService(const QString &n) const {
    // The match is case-insensitive and the first one wins, searching services only, not event
    // sinks. The returned pointer stays valid only while the model's vectors are left unchanged.
    for (const auto &s : services)
        if (s.name.compare(n, Qt::CaseInsensitive) == 0) return &s;
    return nullptr;
}
const RodlStruct *LibraryModel::findStruct(const QString &n) const {
    for (const auto &s : structs)
        if (s.name.compare(n, Qt::CaseInsensitive) == 0) return &s;
    return nullptr;
}
const RodlArray *LibraryModel::findArray(const QString &n) const {
    for (const auto &a : arrays)
        if (a.name.compare(n, Qt::CaseInsensitive) == 0) return &a;
    return nullptr;
}

} // namespace remoting
