#pragma once
// The in-memory model of a service definition (RODL document): library,
// services with their operations, event sinks, structures and arrays.
#include <QByteArray>
#include <QString>
#include <QUuid>

#include <vector>

namespace remoting {

struct RodlParam {
    QString name, dataType, flag; // flag: In, Out, InOut, Result
};

struct RodlOperation {
    QString name;
    QUuid uid;
    bool forceAsyncResponse = false;
    std::vector<RodlParam> params;
};

struct RodlInterface {
    QString name; // "Default"
    QUuid uid;
    QString documentation;
    std::vector<RodlOperation> operations;
};

struct RodlService {
    QString name;
    QUuid uid;
    std::vector<RodlInterface> interfaces;
};

struct RodlStruct {
    QString name;
    QUuid uid;
    bool autoCreateParams = false;
    std::vector<RodlParam> elements; // flag unused
};

struct RodlArray {
    QString name;
    QUuid uid;
    QString elementType;
};

class LibraryModel {
public:
    // Raises on a document that is not a well-formed definition.
    static LibraryModel parse(const QByteArray &xml);

    QString name;
    QUuid uid;
    QString version;
    std::vector<RodlService> services;
    std::vector<RodlService> eventSinks;
    std::vector<RodlStruct> structs;
    std::vector<RodlArray> arrays;
    int enumCount = 0;

    const RodlService *findService(const QString &name) const;
    const RodlStruct *findStruct(const QString &name) const;
    const RodlArray *findArray(const QString &name) const;
};

} // namespace remoting
